// The panel page's entry: draws the panel into the element "root".
import { mountPanel } from "./panel.js";

const root = document.getElementById("root");
if (!root) throw new Error("no root element");
mountPanel(root);
