// What the details panel offers the layers and tools it opens, in a module of its own so that
// they reach the panel without importing it.
import type { Asset } from "../../bridge";

export type DetailsApi = {
  openItem: (id: number, notify?: boolean) => void;
  chooseTool: (id: number, tool: "convert" | "subtitle" | "trim") => void;
  askTrash: (item: Asset) => void;
  askRemove: (item: Asset) => void;
  tool: "convert" | "subtitle" | "trim";
  toolsOpen: number;
};
