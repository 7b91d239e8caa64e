// The page's own stroke icons, drawn inline: each a 24 × 24 drawing in the current colour,
// shown at the size and stroke width its place asks for.
import { h } from "./dom.js";

const shapes = {
  x: [["path", { d: "M18 6 6 18M6 6l12 12" }]],
  more: [
    ["circle", { cx: 5, cy: 12, r: 1 }],
    ["circle", { cx: 12, cy: 12, r: 1 }],
    ["circle", { cx: 19, cy: 12, r: 1 }],
  ],
  gear: [
    ["circle", { cx: 12, cy: 12, r: 3 }],
    [
      "path",
      {
        d:
          "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 " +
          "1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 " +
          "1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1" +
          "-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 " +
          "1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21" +
          "a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z",
      },
    ],
  ],
  loader: [["path", { d: "M21 12a9 9 0 1 1-6.2-8.6" }]],
  info: [
    ["circle", { cx: 12, cy: 12, r: 10 }],
    ["path", { d: "M12 16v-4M12 8h.01" }],
  ],
  copy: [
    ["rect", { x: 9, y: 9, width: 13, height: 13, rx: 2 }],
    ["path", { d: "M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" }],
  ],
  check: [["path", { d: "M20 6 9 17l-5-5" }]],
};

// The icon `name` at `size` pixels with `stroke` width; `cls` adds classes.
export function icon(name, size, stroke, cls) {
  return h(
    "svg",
    {
      class: cls,
      width: size,
      height: size,
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": stroke,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
    },
    (shapes[name] ?? []).map(([tag, props]) => h(tag, props)),
  );
}
