// The page's entry: fonts and styles, then the start of the page.
import "./styles/fonts.css";
import "./styles/base.css";
import "./styles/shell.css";
import { startPage } from "./shell/start";

void startPage(document.getElementById("root")!);
