// The frame of the views the panel opens over the status view (the report download, the support
// request and the settings panel): a title row with its "Back", closed by that button or by
// Escape (the settings panel first closes its open form or question), and a content block that
// asks the window for its height whenever it changes, never shrinking it below where it opened
// (the report view opened for a download may also shrink it).
import { h } from "./dom.js";
import { watchPanelHeight } from "./fit.js";

// frame: { key, title, onClose, backDisabled, escape (what Escape does in the view; when not
// given, what "Back" does while it is enabled), floor: () => pixels, panelClass, contentClass,
// titleClass (the title row's class, "support-title" when not given) }.
//
// One Escape does one thing: a press inside the view is handled here and goes no further, so the
// panel's own Escape (which closes the panel) never sees it; a press elsewhere in the page reaches
// the panel, which hands it to the view through `actions.setEscape`.
export function flowPanel(frame, actions, ...body) {
  const escape =
    frame.escape ??
    (() => {
      if (!frame.backDisabled) frame.onClose();
    });
  actions.setEscape?.(escape);
  return h(
    "div",
    { class: frame.panelClass ? `panel ${frame.panelClass}` : "panel" },
    h(
      "div",
      {
        class: "scroll",
        key: frame.key,
        tabindex: "-1",
        onkeydown: (e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          e.stopPropagation();
          escape();
        },
        ref: (el) => el?.focus(),
      },
      h(
        "div",
        {
          class: frame.contentClass,
          ref: (el, gone) => {
            if (el === null) return gone.__stopWatching?.();
            el.__stopWatching = watchPanelHeight(el, frame.floor(), actions.invoke);
          },
        },
        h(
          "div",
          { class: frame.titleClass ?? "support-title" },
          h("h1", null, frame.title),
          h("button", { onclick: frame.onClose, disabled: frame.backDisabled === true }, "Back"),
        ),
        ...body,
      ),
    ),
  );
}

export const windowHeight = () => window.innerHeight;
