// The path row's geometry, apart from its drawing: each leg's three-minute point series, the
// sparkline's runs, segments and down spans, the grid of stops and legs, and the Wi-Fi signal
// strip with its marks. Entries of a series are a number (milliseconds), "down" (the leg was
// measured and nothing answered) or null (nothing to draw).
import { signedText } from "./format.js";

// Three minutes at one point every 5 seconds.
export const sparkPoints = 36;
export const sparkHeight = 38;
export const stripHeight = 14;
// The marker ring's radius 4.5, half its stroke 1.2, and 0.4: nothing is cut at the edges.
export const edge = 5.5;
export const sparkFloorMs = 50;
const pointSeconds = 5;

const given = (v) => v !== null && v !== undefined;

// The last `sparkPoints` entries of `list`, filled at the front with null.
export function lastPoints(list) {
  const tail = (Array.isArray(list) ? list : []).slice(-sparkPoints);
  return [...Array(sparkPoints - tail.length).fill(null), ...tail];
}

// The band of a latency figure.
export function msBand(ms) {
  if (ms <= 15) return "ok";
  if (ms <= 50) return "warn";
  return "bad";
}

function entryOf(p, series) {
  if (p === null || typeof p !== "object") return null;
  const perLeg = given(p.local_loss) || given(p.total_loss);
  if (series === "local") {
    const measured = given(perLeg ? p.local_loss : p.loss);
    if (!measured) return null;
    return given(p.local) ? p.local : "down";
  }
  if ((p.vpn === true) !== (series === "tunnel")) return null;
  if (series === "isp") return given(p.isp) ? p.isp : null;
  if (!given(perLeg ? p.total_loss : p.loss)) return null;
  if (!given(p.total)) return "down";
  const value = series === "beyond" ? p.beyond : p.wan;
  return given(value) ? value : null;
}

// The leg's entries from the view's spark points, or null when every entry is empty.
export function legSeries(spark, series) {
  const entries = lastPoints(spark).map((p) => entryOf(p, series));
  return entries.some((e) => e !== null) ? entries : null;
}

// The one scale of every sparkline of the row: their largest value, never below 50 ms.
export function sparkScale(seriesList) {
  let top = sparkFloorMs;
  for (const entries of seriesList) {
    for (const e of entries ?? []) if (typeof e === "number" && e > top) top = e;
  }
  return top;
}

// The row's grid columns: each stop's column, followed by a flexible one where a leg follows it.
export function gridColumns(stopCount, legCount) {
  const width = stopCount >= 4 ? 72 : 84;
  const columns = [];
  for (let i = 0; i < stopCount; i += 1) columns.push(i < legCount ? `${width}px minmax(0, 1fr)` : `${width}px`);
  return columns.join(" ");
}

const fixed = (n) => n.toFixed(2);

// A sparkline of `entries` in a box `width` × `height` on the scale `top` (milliseconds):
// { downs: [{x, y, width, height}], segments: [{band, line, area}], dots: [{x, y, band}],
//   marker: {x, y, band, down} | null }, or null when there is nothing to draw.
export function sparkGeometry(entries, width, height, top) {
  const n = entries.length;
  if (n === 0 || !(width > 0) || !(height > 0)) return null;
  const left = edge;
  const right = width - edge;
  const downY = height - edge;
  const plot = Math.max(1, height - edge - 2 - edge);
  const base = edge + plot;
  const step = n > 1 ? (right - left) / (n - 1) : 0;
  const y = (v) => edge + plot - (Math.min(Math.max(v, 0), top) / top) * plot;

  const out = { downs: [], segments: [], dots: [], marker: null };
  let run = [];
  let down = null;

  const endRun = () => {
    if (run.length === 1) out.dots.push({ x: run[0].x, y: run[0].y, band: run[0].band });
    else if (run.length > 1) out.segments.push(...segmentsOf(run, base));
    run = [];
  };
  const endDown = () => {
    if (down !== null) out.downs.push({ x: down.x0 - 1, y: downY - 1.5, width: down.x1 - down.x0 + 2, height: 3 });
    down = null;
  };

  entries.forEach((e, i) => {
    const x = left + i * step;
    if (typeof e === "number") {
      endDown();
      run.push({ x, y: y(e), band: msBand(e) });
    } else if (e === "down") {
      endRun();
      if (down === null) down = { x0: x, x1: x };
      else down.x1 = x;
    } else {
      endRun();
      endDown();
    }
  });
  endRun();
  endDown();

  const last = entries[n - 1];
  const x = left + (n - 1) * step;
  if (last === "down") out.marker = { x, y: downY, band: "bad", down: true };
  else if (typeof last === "number") out.marker = { x, y: y(last), band: msBand(last), down: false };
  return out;
}

// A run split where its band changes: the point halfway between the two neighbours of a change
// ends one segment and starts the next.
function segmentsOf(run, base) {
  const segments = [];
  let current = { band: run[0].band, points: [run[0]] };
  for (let i = 1; i < run.length; i += 1) {
    const p = run[i];
    if (p.band !== current.band) {
      const before = run[i - 1];
      const middle = { x: (before.x + p.x) / 2, y: (before.y + p.y) / 2 };
      current.points.push(middle);
      segments.push(current);
      current = { band: p.band, points: [middle] };
    }
    current.points.push(p);
  }
  segments.push(current);
  return segments.map(({ band, points }) => {
    const line = points.map((p, i) => `${i === 0 ? "M" : "L"}${fixed(p.x)} ${fixed(p.y)}`).join(" ");
    const first = points[0];
    const last = points[points.length - 1];
    const area = [
      `M${fixed(first.x)} ${fixed(base)}`,
      ...points.map((p) => `L${fixed(p.x)} ${fixed(p.y)}`),
      `L${fixed(last.x)} ${fixed(base)}`,
      "Z",
    ].join(" ");
    return { band, line, area };
  });
}

// The zone of a signal reading in dBm.
export function signalZone(dbm) {
  if (dbm >= -67) return "ok";
  if (dbm >= -75) return "warn";
  return "bad";
}

// The signal readings (dBm or null) of the last 36 spark points.
export function signalReadings(spark) {
  return lastPoints(spark).map((p) => (p !== null && typeof p === "object" && given(p.sig) ? p.sig : null));
}

// Whether the path row draws the signal strip: three stops or more, a first leg on the "local"
// series, and a signal reading among the last 36 points.
export function drawsStrip(view) {
  const route = Array.isArray(view?.route) ? view.route : [];
  const hops = Array.isArray(view?.hops) ? view.hops : [];
  return route.length >= 3 && hops[0]?.series === "local" && signalReadings(view.spark).some((s) => s !== null);
}

// The strip in a box `width` wide: { rail: {x1, x2, y}, bars: [{x, y, width, height, rx, zone,
// now, dbm}], marks: [{x, hitX, hitWidth, kind, text}] }, or null when the width is unknown.
// `lastT` is the newest spark point's time, `live` whether the view is fresh.
export function stripGeometry(readings, marks, lastT, width, live) {
  if (!(width > 0)) return null;
  const left = edge;
  const right = width - edge;
  const step = (right - left) / (sparkPoints - 1);
  const bar = step >= 2.4 ? Math.min(0.66 * step, 3) : Math.max(step, 0.5);
  const rail = { x1: left - bar / 2, x2: right + bar / 2, y: stripHeight - 0.25 };
  const bars = [];
  readings.forEach((dbm, i) => {
    if (dbm === null) return;
    const share = Math.min(Math.max((dbm + 90) / 60, 0), 1);
    const height = Math.max(2, share * stripHeight);
    bars.push({
      x: left + i * step - bar / 2,
      y: stripHeight - height,
      width: bar,
      height,
      rx: Math.min(0.8, bar / 3),
      zone: signalZone(dbm),
      now: live && i === readings.length - 1,
      dbm,
    });
  });
  const origin = lastT - (sparkPoints - 1) * pointSeconds;
  const drawn = [];
  for (const m of marks ?? []) {
    const position = (m.ts - origin - pointSeconds / 2) / pointSeconds;
    if (!(position >= -0.5 && position <= sparkPoints - 0.5)) continue;
    const x = Math.min(Math.max(left + position * step, rail.x1), rail.x2);
    const hitX = Math.max(0, x - 3);
    drawn.push({ x, hitX, hitWidth: Math.min(width, x + 3) - hitX, kind: m.kind, text: m.text });
  }
  return { rail, bars, marks: drawn };
}

// The strip's label: the range of readings, the newest, and the marks' texts.
export function stripLabel(readings, marks) {
  const lead = "Wi-Fi signal, the last three minutes: ";
  const present = readings.filter((r) => r !== null);
  if (present.length === 0) return lead + "no reading";
  const low = Math.round(Math.min(...present));
  const high = Math.round(Math.max(...present));
  const span = low === high ? signedText(low) : `${signedText(low)} to ${signedText(high)}`;
  const newest = readings[readings.length - 1];
  const parts = [`${span} dBm`, newest === null ? "no reading now" : `now ${signedText(newest)} dBm`];
  for (const m of marks) parts.push(m.text);
  return lead + parts.join(" · ");
}
