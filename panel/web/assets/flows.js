// The views the panel opens over the status view: the report download, the support request and
// the settings panel. Each closes with its own button or with Escape, and asks the window for
// its content's height, never shrinking it below where it opened (the report view opened for a
// download may also shrink it).
import { h } from "./dom.js";
import { watchPanelHeight } from "./fit.js";

function flowPanel(cls, title, onClose, floor, actions, ...body) {
  return h(
    "div",
    { class: "panel" },
    h(
      "div",
      {
        class: `scroll ${cls}`,
        key: cls,
        tabindex: "-1",
        onkeydown: (e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        },
        ref: (el, gone) => {
          if (el === null) return gone.__stopWatching?.();
          el.focus();
          el.__stopWatching = watchPanelHeight(el, floor(), actions.invoke);
        },
      },
      h("div", { class: "support-title" }, h("h1", null, title), h("button", { onclick: onClose }, "Back")),
      ...body,
    ),
  );
}

const windowHeight = () => window.innerHeight;

export function reportView(state, actions) {
  return flowPanel(
    "support-editor report-view",
    "Download a report",
    actions.closeReport,
    state.reportFirst ? () => 0 : windowHeight,
    actions,
  );
}

export function supportView(state, actions) {
  return flowPanel("support-editor support-view", "Report a problem", actions.closeSupport, windowHeight, actions);
}

export function settingsView(state, actions) {
  return flowPanel("settings", "Settings", actions.closeSettings, windowHeight, actions);
}
