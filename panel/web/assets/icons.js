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
  // The path row, the network line and the link facts.
  wifi: [["path", { d: "M2 8.8a15 15 0 0 1 20 0M5 12.6a10 10 0 0 1 14 0M8.5 16.4a5 5 0 0 1 7 0M12 20h.01" }]],
  wifiFair: [["path", { d: "M5 12.6a10 10 0 0 1 14 0M8.5 16.4a5 5 0 0 1 7 0M12 20h.01" }]],
  wifiWeak: [["path", { d: "M8.5 16.4a5 5 0 0 1 7 0M12 20h.01" }]],
  dot: [["path", { d: "M12 20h.01" }]],
  wifiOff: [["path", { d: "M2 8.8a15 15 0 0 1 20 0M5 12.6a10 10 0 0 1 14 0M8.5 16.4a5 5 0 0 1 7 0M12 20h.01M3 3l18 18" }]],
  ethernet: [["path", { d: "M4 8h16v11H4zM9 8V5h6v3M8 19v-3M12 19v-3M16 19v-3" }]],
  phone: [
    ["rect", { x: 6, y: 2, width: 12, height: 20, rx: 2 }],
    ["path", { d: "M12 18h.01" }],
  ],
  lock: [
    ["rect", { x: 4, y: 11, width: 16, height: 10, rx: 2 }],
    ["path", { d: "M8 11V7a4 4 0 0 1 8 0v4M12 15v2" }],
  ],
  laptop: [
    ["rect", { x: 4, y: 5, width: 16, height: 11, rx: 1 }],
    ["path", { d: "M2 19h20" }],
  ],
  router: [
    ["rect", { x: 2, y: 13, width: 20, height: 7, rx: 2 }],
    ["path", { d: "M6 16.5h.01M10 16.5h.01M17 13V7M14.5 5.5a3.5 3.5 0 0 1 5 0" }],
  ],
  server: [
    ["rect", { x: 3, y: 3, width: 18, height: 7, rx: 1 }],
    ["rect", { x: 3, y: 14, width: 18, height: 7, rx: 1 }],
    ["path", { d: "M7 6.5h.01M7 17.5h.01" }],
  ],
  globe: [
    ["circle", { cx: 12, cy: 12, r: 10 }],
    ["path", { d: "M2 12h20M12 2a15 15 0 0 1 0 20 15 15 0 0 1 0-20" }],
  ],
  down: [["path", { d: "M12 5v14M19 12l-7 7-7-7" }]],
  up: [["path", { d: "M12 19V5M5 12l7-7 7 7" }]],
  copy: [
    ["rect", { x: 9, y: 9, width: 13, height: 13, rx: 2 }],
    ["path", { d: "M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" }],
  ],
  check: [["path", { d: "M20 6 9 17l-5-5" }]],
  // The settings panel: connecting, signing in, the footprint and the about links.
  chain: [["path", { d: "M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7" }]],
  logIn: [["path", { d: "M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4M10 17l5-5-5-5M15 12H3" }]],
  disk: [
    ["path", { d: "M22 12H2M5.5 5.1 2 12v6a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-6l-3.5-6.9A2 2 0 0 0 16.8 4H7.2a2 2 0 0 0-1.7 1.1z" }],
    ["path", { d: "M6 16h.01M10 16h.01" }],
  ],
  gauge: [["path", { d: "m12 14 4-4M3.3 19a10 10 0 1 1 17.4 0" }]],
  robot: [
    ["rect", { x: 4, y: 8, width: 16, height: 12, rx: 2 }],
    ["path", { d: "M12 8V4H8M2 14h2M20 14h2M9 13v2M15 13v2" }],
  ],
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
