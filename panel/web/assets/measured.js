// An element that draws its own content to its measured width: `draw(el, width)` runs whenever
// the page is drawn and again on every change of the element's size.
import { h } from "./dom.js";

const widthOf = (el) => Math.round(el.getBoundingClientRect().width);

export function measured(tag, props, draw) {
  return h(tag, {
    ...props,
    paint: (el) => {
      el.__draw = draw;
      if (el.__watch === undefined && typeof ResizeObserver === "function") {
        el.__watch = new ResizeObserver(() => el.__draw(el, widthOf(el)));
        el.__watch.observe(el);
      }
      draw(el, widthOf(el));
    },
    ref: (el, gone) => {
      if (el === null) gone.__watch?.disconnect();
    },
  });
}
