// The latency chart of the history block: the caption, the scale and the current figures, the
// bars with outage shading and loss ticks in a box as wide as the panel, the read-out of the point
// under the pointer, and the legend. The box keeps the selected point's index across redraws.
import { h, render } from "./dom.js";
import { measured } from "./measured.js";
import {
  chartGeometry,
  chartInputs,
  chartScale,
  initialWidth,
  leastWidth,
  legendTitle,
  nowText,
  pointAt,
  readoutText,
  scaleText,
  timeAt,
} from "./chart.js";

const localFill = "var(--bar-local, var(--ink-4))";
const segFills = { local: localFill, past: "var(--sig-beyond)", tunnel: "var(--sig-vpn)" };

function drawBox(el, input, height, measuredWidth) {
  const width = measuredWidth > 0 ? Math.max(leastWidth, measuredWidth) : Math.max(leastWidth, initialWidth);
  const g = chartGeometry(input, width, height);
  const selected = el.__selected ?? null;
  const point = selected !== null ? (input.points[selected] ?? null) : null;
  const lastIndex = input.points.length - 1;
  const select = (index) => {
    if (index === (el.__selected ?? null)) return;
    el.__selected = index;
    el.__draw(el, el.__width);
  };
  el.__width = measuredWidth;
  render(el, [
    h(
      "svg",
      {
        width,
        height,
        viewBox: `0 0 ${width} ${height}`,
        role: "img",
        "aria-label": `Latency past the router and to the router over the ${input.label}`,
        "data-chart-live": input.live ? "true" : "false",
        onpointermove: (e) => {
          const box = e.currentTarget.getBoundingClientRect();
          select(pointAt(input.points, timeAt(input, e.clientX - box.left, box.width), input.bucket));
        },
        onpointerleave: () => select(null),
      },
      g.grid.map((y) => h("line", { x1: 0, x2: width, y1: y, y2: y, style: { stroke: "var(--track)", "stroke-width": 1 } })),
      h("line", { x1: 0, x2: width, y1: g.base + 0.5, y2: g.base + 0.5, style: { stroke: "var(--rail)", "stroke-width": 1 } }),
      g.shades.map((r) => h("rect", { ...r, style: { fill: "var(--sig-bad)", "fill-opacity": 0.18 }, "data-chart-down": "" })),
      g.bars.map((bar) =>
        h(
          "g",
          { "data-chart-bar": "", class: input.live && bar.index === lastIndex ? "bar-new" : null },
          bar.parts.map(({ seg, ...r }) => h("rect", { ...r, style: { fill: segFills[seg] }, "data-chart-seg": seg })),
        ),
      ),
      g.ticks.map((r) => h("rect", { ...r, style: { fill: "var(--sig-bad)" }, "data-chart-loss": "" })),
      point !== null
        ? h("line", {
            x1: g.x(point.t) + 0.5,
            x2: g.x(point.t) + 0.5,
            y1: 0,
            y2: g.base,
            style: { stroke: "var(--ink-3)", "stroke-width": 1, opacity: 0.6 },
            "data-chart-hover": "",
          })
        : null,
    ),
    point !== null
      ? h(
          "div",
          {
            class: g.x(point.t) > width / 2 ? "chart-readout left" : "chart-readout",
            role: "status",
            "data-chart-readout": "",
          },
          readoutText(point, input.live, input.offset),
        )
      : null,
  ]);
}

function swatch(colour, name, cls) {
  return h("span", null, h("i", { class: cls, style: { background: colour } }), name);
}

// The chart of `view`, `height` pixels high.
export function latencyChart(view, height) {
  const input = chartInputs(view);
  const [first, second, third] = input.legend;
  return h(
    "div",
    { class: "chart" },
    h("div", { class: "cap" }, `Latency · ${input.label}`),
    h(
      "div",
      { class: "chart-head" },
      h("span", { class: "chart-scale", "data-chart-scale": "" }, scaleText(chartScale(input.points))),
      input.now !== null
        ? h(
            "span",
            { class: "chart-now", "data-chart-now": "", title: "The internet leg over the last 30 seconds" },
            nowText(input.now),
          )
        : null,
    ),
    measured("div", { class: "chart-box", "data-chart": "", style: { height: `${height}px` } }, (el, width) =>
      drawBox(el, input, height, width),
    ),
    h(
      "div",
      { class: "legend", title: legendTitle(input.live) },
      swatch(localFill, first || "local"),
      second !== "" ? swatch("var(--sig-beyond)", second) : null,
      third !== "" ? swatch("var(--sig-vpn)", third) : null,
      swatch("var(--sig-bad)", "packet loss", "tick"),
    ),
  );
}
