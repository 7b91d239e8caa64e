// The status view: the header (brand, network line, the corner buttons and the drag region), the
// gauge, score and round trip, the headline, the state of an asked speed check, the path, the
// pillars, the history heading with its range control, the latency chart and the events, notes,
// the enrolment line and the more menu. Also the error view.
import { checkState } from "./check.js";
import { h } from "./dom.js";
import { startsDrag } from "./drag.js";
import { clockText, levelOf, msText, wholeText } from "./format.js";
import { icon } from "./icons.js";
import { latencyChart } from "./latency.js";
import { infoButton, pathBlock, tipLines } from "./path.js";
import { rangeLabels, ranges } from "./range.js";

export { clockText, levelOf, msText, wholeText };

export function closeButton(actions) {
  return h(
    "button",
    { class: "close", "data-close": "", "aria-label": "Close", title: "Close (Esc)", onclick: () => actions.dismiss() },
    icon("x", 15, 2),
  );
}

function freshness(view) {
  if (view.stale) return "not updating";
  if (view.age_s === null || view.age_s === undefined) return null;
  if (view.age_s < 5) return "measured just now";
  return `measured ${Math.round(view.age_s)} s ago`;
}

const kindIcons = { wifi: "wifi", wired: "ethernet", tether: "phone", vpn: "lock", none: "wifiOff" };

function networkLine(view) {
  const fresh = freshness(view);
  if (!("enrolment" in view)) {
    const name = view.network ?? (view.enrolled === false ? "Local only" : (view.provider ?? "Not enrolled"));
    return h("span", { class: "where", "data-network": "" }, [name, fresh].filter((t) => t).join(" · "));
  }
  const named = typeof view.network === "string" && view.network !== "";
  const kind = view.network_kind;
  return h(
    "span",
    { class: "where", "data-network": "" },
    Object.hasOwn(kindIcons, kind ?? "")
      ? h("span", { "data-link-icon": kind }, icon(kindIcons[kind], 13, 2))
      : null,
    named ? h("span", { class: "name", "data-network-name": "" }, view.network) : null,
    fresh !== null ? h("span", { class: "fresh" }, (named ? " · " : "") + fresh) : null,
  );
}

const ring = 2 * Math.PI * 19;

// The score as a ring filled to the index; empty while the view is stale or has no index.
export function gaugeFraction(view) {
  if (view.stale === true || typeof view.index !== "number" || !Number.isFinite(view.index)) return 0;
  return Math.min(Math.max(view.index, 0), 100) / 100;
}

function gauge(view) {
  const fraction = gaugeFraction(view);
  return h(
    "svg",
    {
      class: `gauge ${levelOf(view.band)}`,
      width: 46,
      height: 46,
      viewBox: "0 0 46 46",
      "aria-hidden": "true",
    },
    h("circle", { cx: 23, cy: 23, r: 19, fill: "none", "stroke-width": 5, style: { stroke: "var(--track)" } }),
    fraction > 0
      ? h("circle", {
          cx: 23,
          cy: 23,
          r: 19,
          fill: "none",
          stroke: "currentColor",
          "stroke-width": 5,
          "stroke-linecap": "round",
          "stroke-dasharray": `${(fraction * ring).toFixed(1)} ${ring.toFixed(1)}`,
          transform: "rotate(-90 23 23)",
          "data-gauge-arc": "",
        })
      : null,
  );
}

// The line under the headline while a check is busy or has progress.
function checkStatus(check) {
  if (!check.busy && check.progress === null) return null;
  return h(
    "div",
    { class: "check-status" },
    h(
      "div",
      { class: "check-line" },
      check.busy ? icon("loader", 12, 2.2, "spin") : null,
      h("span", { "aria-live": "polite" }, check.text),
    ),
    check.progress !== null
      ? h(
          "div",
          { class: "check-progress", "aria-hidden": "true" },
          h("div", { class: `seg ${check.progress.down}`, "data-seg": "down" }),
          h("div", { class: `seg ${check.progress.up}`, "data-seg": "up" }),
        )
      : null,
  );
}

const periods = { Reliability: "24 h", Speed: "Last check" };

function pillars(view, state, actions) {
  const list = Array.isArray(view.pillars) ? view.pillars : [];
  if (list.length === 0) return null;
  const open = list.find((p) => p.name === state.tip) ?? null;
  const openTip = Array.isArray(open?.tip) ? open.tip : [];
  return h(
    "div",
    { class: "pillars" },
    list.map((p) => {
      const tip = Array.isArray(p.tip) ? p.tip : [];
      const expanded = state.tip === p.name;
      return h(
        "div",
        { class: "pillar" },
        h(
          "div",
          { class: "k" },
          p.name,
          tip.length > 0
            ? infoButton(`What ${p.name} was scored from`, "data-pillar-info", p.name, expanded, () =>
                actions.setTip(expanded ? null : p.name),
              11)
            : null,
        ),
        h("div", { class: `v ${p.band}` }, wholeText(p.value)),
        h("div", { class: "period" }, p.period ?? periods[p.name] ?? "now"),
        p.absent !== null && p.absent !== undefined ? h("div", { class: "why" }, p.absent) : null,
      );
    }),
    openTip.length > 0 ? tipLines("pillar-tip", "data-pillar-tip", openTip) : null,
  );
}

function header(view, state, actions) {
  return h(
    "header",
    {
      class: "drag-region",
      "data-drag-region": "",
      onmousedown: (e) => {
        if (!startsDrag(e)) return;
        e.preventDefault();
        actions.startDrag();
      },
    },
    h(
      "div",
      { class: "top" },
      h("div", { class: "who" }, h("span", { class: "brandline" }, h("b", null, view.brand)), networkLine(view)),
      h(
        "div",
        { class: "tools" },
        h(
          "button",
          {
            class: "more-open",
            "aria-label": "More",
            title: "More",
            "aria-haspopup": "menu",
            "aria-expanded": state.moreOpen ? "true" : "false",
            "data-more": "",
            onclick: () => actions.setMore(!state.moreOpen),
          },
          icon("more", 14, 1.8),
        ),
        h(
          "button",
          {
            class: "settings-open",
            "aria-label": "Settings",
            title: "Settings",
            "data-settings": "",
            onclick: () => actions.openSettings(),
          },
          icon("gear", 14, 1.8),
        ),
        closeButton(actions),
      ),
    ),
    h(
      "div",
      { class: "head" },
      gauge(view),
      h(
        "div",
        { class: "score-text" },
        h("span", { class: `idx ${levelOf(view.band)}` }, wholeText(view.index)),
        h(
          "div",
          { class: "band" },
          // Any band word the view passes on is shown as written; an empty one is no score.
          (view.band || "no score") + " · live score",
          view.stale ? h("span", { class: "stale-tag" }, " · stale") : null,
        ),
        typeof view.index_absent === "string" && view.index_absent !== ""
          ? h("div", { class: "why", "data-index-absent": "" }, view.index_absent)
          : null,
      ),
      h(
        "div",
        { class: "trip", "data-round-trip": "", title: "The internet leg over the last 30 seconds" },
        h("div", { class: "band" }, "Round trip"),
        h("div", { class: "v" }, msText(view.round_trip_ms)),
      ),
    ),
    h("div", { class: "headline" }, view.headline),
  );
}

function history(view, state, actions, layout) {
  const pending = view.history_range !== state.range;
  return [
    h(
      "div",
      { class: "history-heading" },
      h("span", null, "History"),
      h(
        "div",
        { class: "range-control", role: "group", "aria-label": "History range" },
        ranges.map((r) =>
          h(
            "button",
            { key: r, "aria-pressed": r === state.range ? "true" : "false", onclick: () => actions.chooseRange(r) },
            rangeLabels[r],
          ),
        ),
      ),
    ),
    h(
      "div",
      { class: pending ? "history history-pending" : "history", "aria-busy": pending ? "true" : "false" },
      latencyChart(view, layout.chartHeight),
      h(
        "div",
        { class: "events" },
        (view.events ?? []).map((e) =>
          h("div", { class: "e" }, h("span", { class: "t" }, clockText(e.ts, view.tz_offset_s)), h("span", null, e.text)),
        ),
      ),
    ),
  ];
}

function moreMenu(view, state, actions, check) {
  const dashboard = view.dashboard_url ?? null;
  return h(
    "div",
    {
      class: "more-menu",
      role: "menu",
      ref: (el) => el?.querySelector("button:not([disabled])")?.focus(),
    },
    h(
      "button",
      {
        role: "menuitem",
        class: check.busy ? "busy" : null,
        disabled: check.busy,
        "aria-busy": check.busy ? "true" : null,
        "data-check": "",
        onclick: () => {
          actions.setMore(false);
          actions.invoke("request_check").then((t) => actions.setAsked(t), () => {});
        },
      },
      check.busy ? icon("loader", 12, 2.2, "spin") : null,
      check.text,
    ),
    h(
      "button",
      {
        role: "menuitem",
        disabled: dashboard === null,
        title:
          dashboard === null ? "This device is not enrolled with a provider, so there is no dashboard" : dashboard,
        onclick: () => {
          actions.setMore(false);
          actions.invoke("open_dashboard", { url: dashboard }).catch(() => {});
        },
      },
      "Open dashboard",
    ),
    h("button", { role: "menuitem", onclick: () => actions.openReport() }, "Download a report"),
    h("button", { role: "menuitem", class: "support-action", onclick: () => actions.openSupport() }, "Report a problem"),
  );
}

export function statusView(state, actions, layout) {
  const view = state.view;
  const notes = view.notes ?? [];
  const check = checkState(view.check, state.asked, layout.now);
  return h(
    "div",
    { class: layout.tight ? "panel tight" : "panel" },
    h(
      "div",
      { class: "scroll" },
      h(
        "div",
        { class: "inner", ref: actions.content },
        header(view, state, actions),
        checkStatus(check),
        pathBlock(view, state.pathTips, actions.setPathTips),
        pillars(view, state, actions),
        history(view, state, actions, layout),
        notes.length > 0 ? h("div", { class: "notes" }, notes.map((n) => h("div", { class: "n" }, n))) : null,
        typeof view.enrolment === "string" && view.enrolment !== ""
          ? h(
              "div",
              { class: "foot", "data-enrolment-row": "" },
              h("span", { "data-enrolment": "" }, view.enrolment),
              view.enrolled === false && !view.stale
                ? h(
                    "button",
                    { class: "foot-connect", onclick: () => actions.openSettings({ connectIntent: true }) },
                    "Connect",
                  )
                : null,
            )
          : null,
      ),
    ),
    state.moreOpen ? moreMenu(view, state, actions, check) : null,
  );
}

export function errorView(state, actions) {
  return h(
    "div",
    { class: "panel" },
    closeButton(actions),
    h("div", { class: "headline" }, "The panel could not read this machine's state: " + state.error),
    h("button", { class: "support-action", onclick: () => actions.openSupport() }, "Report a problem"),
  );
}
