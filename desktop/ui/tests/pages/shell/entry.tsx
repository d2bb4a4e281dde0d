// The real page's start, with its modules reachable from the test and a second root where the
// test mounts single kit pieces.
import "../../../src/styles/fonts.css";
import "../../../src/styles/base.css";
import "../../../src/styles/shell.css";
import { createRoot } from "react-dom/client";
import { createElement, useEffect, useState } from "react";
import { Button } from "../../../src/kit/button";
import { Checkbox } from "../../../src/kit/checkbox";
import { SegmentedControl } from "../../../src/kit/segmented-control";
import { TextField } from "../../../src/kit/text-field";
import * as router from "../../../src/shell/router";
import * as store from "../../../src/store";
import { startPage } from "../../../src/shell/start";
import { Countdown } from "../../../src/kit/countdown";
import { useDelayedFlag } from "../../../src/kit/hooks";
import { Thumbnail } from "../../../src/kit/thumbnail";
import { layerScene, layerState } from "./layers";

function Delayed({ ms }: { ms: number }) {
  const [busy, setBusy] = useState(true);
  const late = useDelayedFlag(busy);
  useEffect(() => {
    const t = setTimeout(() => setBusy(false), ms);
    return () => clearTimeout(t);
  }, [ms]);
  useEffect(() => {
    if (late) (window as unknown as { raised: boolean }).raised = true;
  }, [late]);
  return <span id="delayed">{String(late)}</span>;
}

let renders = 0;
function Counter() {
  const n = store.useStore((s) => s.libraryCount);
  renders++;
  return <span id="count">{n}</span>;
}

const kit = createRoot(document.getElementById("kit")!);
Object.assign(window, {
  ui: {
    router,
    store,
    renders: () => renders,
    layers: layerState,
    h: createElement,
    kit: { Button, Checkbox, SegmentedControl, TextField },
    render: (node: React.ReactNode) => kit.render(node),
    mount(what: string, arg?: unknown) {
      if (what === "countdown") kit.render(<Countdown end={Date.now() + Number(arg)}>{(s) => <b id="left">{s}</b>}</Countdown>);
      if (what === "delayed") kit.render(<Delayed key={Number(arg)} ms={Number(arg)} />);
      if (what === "thumb") kit.render(<Thumbnail src="" site={String(arg)} />);
      if (what === "counter") kit.render(<Counter />);
      const scene = layerScene(what, arg === undefined ? undefined : String(arg));
      if (scene) kit.render(scene);
    },
  },
});
void startPage(document.getElementById("root")!);
