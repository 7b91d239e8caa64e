// The latency chart's geometry and words, apart from its drawing: the inputs with their
// defaults, the scale, each point's bar, the grid, shading and loss ticks, the point under the
// pointer and the read-out of a point.
import { clockText, msText } from "./format.js";

export const chartTop = 3;
export const scaleFloorMs = 10;
const headroom = 1.08;
export const initialWidth = 340;
export const leastWidth = 120;

const given = (v) => v !== null && v !== undefined;
const above0 = (v) => given(v) && v > 0;

// What the chart draws from the view, each input with its default.
export function chartInputs(view) {
  const at = given(view?.at) ? view.at : null;
  const legend = Array.isArray(view?.chart_legend) ? view.chart_legend : [];
  return {
    points: Array.isArray(view?.chart) ? view.chart.filter((p) => p !== null && typeof p === "object") : [],
    from: given(view?.chart_from) ? view.chart_from : (at ?? 0) - 3600,
    to: given(view?.chart_to) ? view.chart_to : (at ?? 0),
    live: view?.chart_live === true,
    label: given(view?.history_label) ? view.history_label : "last hour",
    legend: [legend[0] ?? "local", legend[1] ?? "past router", legend[2] ?? ""],
    now: given(view?.now_latency) ? view.now_latency : null,
    offset: view?.tz_offset_s ?? 0,
    bucket: given(view?.bucket_seconds) ? view.bucket_seconds : 60,
  };
}

// The chart's top in milliseconds: the tallest bar or 10 ms, with some headroom.
export function chartScale(points) {
  let top = scaleFloorMs;
  for (const p of points) {
    const local = p.local ?? 0;
    top = Math.max(top, p.total ?? 0, local + (p.wan ?? 0), local);
  }
  return top * headroom;
}

export function scaleText(scale) {
  return `${Math.round(scale)} ms`;
}

// The two parts of a point's bar, or null when it has none: { local, past, tunnel }.
export function barOf(p) {
  const tunnel = p.vpn === true;
  if (!given(p.total)) return given(p.local) ? { local: p.local, past: 0, tunnel } : null;
  if (!given(p.local)) return { local: 0, past: p.total, tunnel };
  return { local: p.local, past: p.wan ?? 0, tunnel };
}

// Everything drawn in a chart `width` × `height`: { width, height, base, grid: [y], shades,
// bars, ticks } and `x(t)`. Shades and ticks are rectangles; a bar is { index, parts: [{ seg, x,
// y, width, height }] }.
export function chartGeometry(input, width, height) {
  const base = height - 1;
  const span = Math.max(1, input.to - input.from);
  const scale = chartScale(input.points);
  const x = (t) => ((t - input.from) / span) * (width - 1);
  const y = (v) => base - ((base - chartTop) * Math.max(v, 0)) / scale;
  const bucket = Math.max(1, (input.bucket / span) * (width - 1));
  const barWidth = Math.max(1, bucket > 3 ? bucket - 1 : bucket);

  const grid = [0.25, 0.5, 0.75].map((k) => Math.round(base - (base - chartTop) * k) + 0.5);
  const shades = [];
  const bars = [];
  const ticks = [];
  input.points.forEach((p, index) => {
    const px = x(p.t);
    if (!given(p.total) && above0(p.loss)) {
      shades.push({ x: px, y: chartTop, width: bucket, height: base - chartTop });
    }
    const bar = barOf(p);
    if (bar !== null) {
      const parts = [];
      const both = bar.local > 0 && bar.past > 0;
      if (bar.local > 0) {
        const top = y(bar.local);
        parts.push({ seg: "local", x: px, y: top, width: barWidth, height: Math.max(1, base - top) });
      }
      if (bar.past > 0) {
        const top = y(bar.local + bar.past);
        const bottom = y(bar.local) - (both ? 1 : 0);
        parts.push({
          seg: bar.tunnel ? "tunnel" : "past",
          x: px,
          y: top,
          width: barWidth,
          height: Math.max(1, bottom - top),
        });
      }
      bars.push({ index, parts });
    }
    if (given(p.total) && above0(p.loss)) ticks.push({ x: px - 1, y: base - 8, width: 2, height: 8 });
  });
  return { width, height, base, scale, grid, shades, bars, ticks, x };
}

// The index of the point under the pointer at time `t`, or null: the point whose bucket centre
// is nearest (the earlier one on a tie), when it is at most one and a half buckets away.
export function pointAt(points, t, bucket) {
  let best = null;
  let bestDistance = Infinity;
  points.forEach((p, i) => {
    const distance = Math.abs(p.t + bucket / 2 - t);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  });
  return best !== null && bestDistance <= 1.5 * bucket ? best : null;
}

// The time under a pointer at `offsetX` pixels into an SVG `width` wide.
export function timeAt(input, offsetX, width) {
  const span = Math.max(1, input.to - input.from);
  return input.from + (offsetX / Math.max(1, width)) * span;
}

// The read-out of a point.
export function readoutText(p, live, offset) {
  const time = clockText(p.t, offset, live);
  if (!given(p.total) && !given(p.local)) {
    return `${time} · ${above0(p.loss) ? "nothing answered" : "no measurement"}`;
  }
  const parts = [time];
  if (given(p.total) && given(p.local) && !given(p.wan)) {
    parts.push("past router not separable: the router answered slower");
  } else if (given(p.total)) {
    parts.push(`${p.vpn === true ? "tunnel" : "past router"} ${msText(p.wan)}`);
  } else {
    parts.push("past router nothing answered");
  }
  parts.push(`local ${msText(p.local)}`);
  if (above0(p.loss)) parts.push(`loss ${Math.round(p.loss * 100)}%`);
  return parts.join(" · ");
}

// The current figures of the internet leg over the chart.
export function nowText(now) {
  const jitter = given(now.jitter) && Number.isFinite(now.jitter) ? `${now.jitter.toFixed(1)} ms` : "—";
  return `now p50 ${msText(now.p50)} · p95 ${msText(now.p95)} · jitter ${jitter}`;
}

export function legendTitle(live) {
  return (
    (live ? "A point every 5 seconds." : "A point per recorded minute.") +
    " A gap is no measurement, or on the past-router line a moment the router answered more slowly than the" +
    " internet behind it."
  );
}
