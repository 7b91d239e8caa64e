// The path block of the status view: the stops from this computer to the internet with the legs
// between them, each leg's figure and three-minute sparkline; below them the Wi-Fi link facts
// with the signal strip, this computer's own traffic and the note on the path. The sparklines
// and the strip measure their own width and draw again when it changes.
import { h, render } from "./dom.js";
import { msText, signedText } from "./format.js";
import { icon } from "./icons.js";
import { measured } from "./measured.js";
import {
  drawsStrip,
  gridColumns,
  legSeries,
  signalReadings,
  sparkGeometry,
  sparkHeight,
  sparkScale,
  stripGeometry,
  stripHeight,
  stripLabel,
} from "./spark.js";

const stopIcons = { machine: "laptop", router: "router", phone: "phone", vpn: "lock", edge: "server" };
const signalIcons = { good: "wifi", fair: "wifiFair", weak: "wifiWeak" };
const signalLevels = { good: "ok", fair: "warn", weak: "bad" };

function sparkline(el, leg, entries, scale, live, width) {
  const g = sparkGeometry(entries, width, sparkHeight, scale);
  if (g === null) return render(el, []);
  const tunnel = leg.series === "tunnel";
  const band = (b) => (tunnel ? leg.band : b);
  const m = g.marker;
  render(
    el,
    h(
      "svg",
      {
        width,
        height: sparkHeight,
        viewBox: `0 0 ${width} ${sparkHeight}`,
        role: "img",
        "aria-label": `${leg.label}, the last three minutes`,
      },
      g.downs.map((r) => h("rect", { class: "bad", rx: 1, "data-spark-down": "", ...r })),
      g.segments.map((s) => h("path", { class: `area ${band(s.band)}`, "data-spark-area": "", d: s.area })),
      g.dots.map((d) =>
        h("rect", { class: band(d.band), x: d.x - 0.75, y: d.y - 0.75, width: 1.5, height: 1.5, "data-spark-dot": "" }),
      ),
      g.segments.map((s) => h("path", { class: band(s.band), "data-spark-line": "", d: s.line })),
      m === null
        ? null
        : h(
            "g",
            { class: m.down ? "bad" : band(m.band), "data-spark-last": m.down ? "down" : "measured" },
            live ? h("circle", { class: "ring", cx: m.x, cy: m.y, r: 4.5, "stroke-width": 1.2, "data-spark-ring": "" }) : null,
            h("circle", { class: "dot", cx: m.x, cy: m.y, r: 2 }),
          ),
    ),
  );
}

function stop(s) {
  const kind = s?.kind ?? "";
  return h(
    "div",
    { class: kind === "vpn" ? "stop vpn" : "stop", "data-stop": kind },
    h("div", { class: "ic", "data-route-icon": kind }, icon(stopIcons[kind] ?? "globe", 16, 1.8)),
    h("div", { class: "nm", title: s?.name ?? "" }, s?.name ?? ""),
    h("div", { class: "sub", title: s?.detail ? s.detail : null }, s?.detail ?? ""),
  );
}

function leg(hop, entries, scale, live) {
  const shown = hop.down ? "bad" : hop.band;
  let figure = null;
  if (hop.down) figure = h("span", { class: "down" }, "down");
  else if (hop.band !== "exit") {
    const title = hop.title ?? null;
    figure = h("span", { class: `ms ${shown}`, title, "data-leg-loss": title !== null ? "" : null }, msText(hop.ms));
  }
  const dotted = hop.band === "exit" ? "exit" : "none";
  return h(
    "div",
    { class: hop.down ? "hop down" : "hop", "data-leg": hop.label },
    h("div", { class: "fig" }, figure),
    entries !== null
      ? measured("div", { class: "spark", key: "spark" }, (el, width) => sparkline(el, hop, entries, scale, live, width))
      : h("div", { class: `dotted ${dotted}`, "data-route-dotted": dotted, "aria-hidden": "true" }),
    h("div", { class: hop.band === "vpn" ? "lg vpn" : "lg" }, hop.label),
  );
}

// An information button (class "i") that opens and closes a tip, marked with `mark` = `value`.
export function infoButton(label, mark, value, open, toggle, size) {
  return h(
    "button",
    { class: "i", "aria-label": label, "aria-expanded": open ? "true" : "false", [mark]: value, onclick: toggle },
    icon("info", size, 2),
  );
}

// An open tip: one line per entry.
export function tipLines(cls, mark, lines) {
  return h(
    "div",
    { class: cls, [mark]: "" },
    lines.map((line) => h("div", null, line)),
  );
}

function fact(cls, key, value, props = {}) {
  return h("div", { class: cls, ...props }, h("span", { class: "k" }, key), h("span", { class: "v" }, value));
}

function signalFact(link) {
  const word = link.signal ?? null;
  const level = signalLevels[word] ?? "none";
  const text = link.rssi_dbm !== null && link.rssi_dbm !== undefined ? `${signedText(link.rssi_dbm)} dBm` : "—";
  return h(
    "div",
    { class: `fact signal ${level}`, "data-link-signal": word ?? "none" },
    h("span", { class: "k" }, word ? `Signal · ${word}` : "Signal"),
    h("span", { class: "v" }, icon(signalIcons[word] ?? "dot", 13, 2.2), text),
  );
}

function bandFact(flag, text, title) {
  return fact(flag ? "fact warn" : "fact", flag ? `Band · ${flag.since}` : "Band", text, {
    title: title || null,
    "data-band-flag": flag ? "" : null,
  });
}

function restFacts(link) {
  return [
    link.tx_rate_mbps !== null && link.tx_rate_mbps !== undefined
      ? fact("fact", "Rate", `${link.tx_rate_mbps} Mbps`)
      : null,
    typeof link.generation === "string" && link.generation !== "" ? fact("fact", "Standard", link.generation) : null,
  ];
}

function strip(el, readings, marks, lastT, live, width) {
  const g = stripGeometry(readings, marks, lastT, width, live);
  if (g === null) return render(el, []);
  const label = stripLabel(readings, g.marks);
  render(
    el,
    h(
      "svg",
      { width, height: stripHeight, viewBox: `0 0 ${width} ${stripHeight}`, role: "img", "aria-label": label },
      h("title", null, label),
      h("line", { class: "rail", x1: g.rail.x1, x2: g.rail.x2, y1: g.rail.y, y2: g.rail.y }),
      g.bars.map((b) =>
        h("rect", {
          class: b.now ? `${b.zone} now` : b.zone,
          x: b.x,
          y: b.y,
          width: b.width,
          height: b.height,
          rx: b.rx,
          "data-signal-bar": b.dbm,
        }),
      ),
      g.marks.map((m) =>
        h(
          "g",
          { class: "mark", "data-signal-mark": m.kind },
          h("title", null, m.text),
          h("rect", { class: "hit", x: m.hitX, y: 0, width: m.hitWidth, height: stripHeight }),
          h("line", { x1: m.x, x2: m.x, y1: 0, y2: stripHeight }),
        ),
      ),
    ),
  );
}

function linkFacts(view, columns, live) {
  const link = view.link;
  const flag = view.band_flag ?? null;
  const word = link.signal ?? "none";
  const bandText = [link.band, link.channel !== null && link.channel !== undefined ? `ch ${link.channel}` : null]
    .filter((t) => t !== null && t !== undefined && t !== "")
    .join(" · ");
  const fullText = [bandText, link.width_mhz !== null && link.width_mhz !== undefined ? `${link.width_mhz} MHz` : null]
    .filter((t) => t !== null && t !== "")
    .join(" · ");
  if (!drawsStrip(view)) {
    return h(
      "div",
      { class: "link", "data-path-link": word },
      signalFact(link),
      fullText !== "" ? bandFact(flag, fullText, flag?.title) : null,
      restFacts(link),
    );
  }
  const readings = signalReadings(view.spark);
  const marks = Array.isArray(view.spark_marks) ? view.spark_marks : [];
  const lastT = view.spark[view.spark.length - 1].t;
  const tip = [flag?.title, fullText !== bandText ? fullText : null].filter((t) => t).join("\n");
  return h(
    "div",
    { class: "link on-path", "data-path-link": word, style: { "grid-template-columns": columns } },
    signalFact(link),
    h(
      "div",
      { class: "strip-cell" },
      measured("div", { class: "sigstrip", key: "strip" }, (el, width) => strip(el, readings, marks, lastT, live, width)),
    ),
    h("div", { class: "rest" }, bandText !== "" ? bandFact(flag, bandText, tip) : null, restFacts(link)),
  );
}

function ownTraffic(own, open, setOpen) {
  const share = typeof own.share === "number" && Number.isFinite(own.share) ? Math.min(Math.max(own.share, 0), 1) : null;
  const pct = share === null ? null : Math.round(share * 100);
  const most = typeof own.most === "string" && own.most !== "" ? own.most : null;
  const direction = (which, figure) =>
    typeof figure === "string" && figure !== ""
      ? h("span", { class: "dir", "data-own-dir": which }, icon(which, 13, 2.4), figure)
      : null;
  return h(
    "div",
    { class: "own-wrap" },
    h(
      "div",
      { class: "own", title: own.tip ?? "", "data-own-traffic": most !== null ? "most" : "busy" },
      direction("down", own.down),
      direction("up", own.up),
      h(
        "span",
        {
          class: "meter",
          role: "meter",
          "aria-valuemin": 0,
          "aria-valuemax": 100,
          "aria-valuenow": pct ?? 0,
          "aria-label": `${pct ?? 0}% of the line`,
          "data-own-meter": "",
        },
        h("span", { class: "fill", style: { width: `${pct ?? 0}%` } }),
      ),
      most !== null ? h("span", { class: "most" }, most) : null,
      infoButton("The exact figures", "data-own-info", "", open, () => setOpen(!open), 12),
    ),
    open ? tipLines("own-tip", "data-own-tip", String(own.tip ?? "").split("\n")) : null,
  );
}

function pathNote(view, open, setOpen) {
  const tone = view.state === "tunnel-down" ? "tunnel" : "warn";
  const tip = Array.isArray(view.path_note_tip) ? view.path_note_tip : [];
  return [
    h(
      "div",
      { class: `path-note ${tone}`, "data-path-note": tone, role: "status" },
      view.path_note,
      tip.length > 0 ? " " : null,
      tip.length > 0 ? infoButton("The details", "data-path-note-info", "", open, () => setOpen(!open), 12) : null,
    ),
    open && tip.length > 0 ? tipLines("path-note-tip", "data-path-note-tip", tip) : null,
  ];
}

// The path block of `view`, or null when the route has no stops. `tips` holds which of the
// block's two tips are open ({ own, note }); `setTips` changes them.
export function pathBlock(view, tips, setTips) {
  const route = Array.isArray(view.route) ? view.route : [];
  if (route.length === 0) return null;
  const hops = Array.isArray(view.hops) ? view.hops : [];
  const spark = Array.isArray(view.spark) ? view.spark : [];
  const live = view.stale !== true;
  const series = hops.map((hop) =>
    typeof hop?.series === "string" && spark.length > 0 ? legSeries(spark, hop.series) : null,
  );
  const scale = sparkScale(series);
  const columns = gridColumns(route.length, Math.min(hops.length, route.length));
  const chain = [];
  route.forEach((s, i) => {
    chain.push(stop(s));
    if (i < hops.length && hops[i]) chain.push(leg(hops[i], series[i], scale, live));
  });
  const own = view.own ?? null;
  const note = typeof view.path_note === "string" && view.path_note !== "" ? view.path_note : null;
  return h(
    "div",
    { class: "route", "data-stops": route.length },
    h("div", { class: "cap" }, "Path"),
    h("div", { class: "chain", style: { "grid-template-columns": columns } }, chain),
    view.link ? linkFacts(view, columns, live) : null,
    own !== null ? ownTraffic(own, tips.own, (open) => setTips({ ...tips, own: open })) : null,
    note !== null ? pathNote(view, tips.note, (open) => setTips({ ...tips, note: open })) : null,
  );
}
