// The panel page's entry until the full front end lands: the bridge to the panel's commands and
// a frame that shows the page is up.
export function invoke(cmd, args = {}) {
  return window.webkit.messageHandlers.tolvaran
    .postMessage(JSON.stringify({ cmd, args }))
    .then((text) => JSON.parse(text));
}

const root = document.getElementById("root");
if (!root) throw new Error("no root element");
const header = document.createElement("header");
header.textContent = "Tolvaran";
// The borderless window moves by its header.
header.addEventListener("mousedown", (e) => {
  if (e.button === 0) invoke("start_drag").catch(() => {});
});
root.append(header);
document.documentElement.dataset.ready = "yes";
