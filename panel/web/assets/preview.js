// The preview page's entry: the real panel page drawn from a view file named by the address's
// `view` (default "view.json"), in the theme its `theme` names. A file that cannot be fetched
// or read leaves the page empty.
import { mountPanel } from "./panel.js";
import { previewAnswers, previewTheme } from "./preview-file.js";

const query = new URLSearchParams(location.search);
const theme = previewTheme(location.search);
if (theme !== null) document.documentElement.dataset.theme = theme;
const response = await fetch(new URL(query.get("view") ?? "view.json", location.href));
if (!response.ok) throw new Error("the view file could not be fetched");
const file = await response.json();
window.__TOLVARAN_PREVIEW__ = previewAnswers(file, document.documentElement);
const root = document.getElementById("root");
if (!root) throw new Error("no root element");
mountPanel(root);
