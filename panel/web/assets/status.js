// The status view's frame: the header (brand, network line, the corner buttons and the drag
// region), the score line and headline, the history heading with its range control, the chart
// box the latency chart draws into, the events, notes and enrolment line, and the more menu.
// Also the error view.
import { h } from "./dom.js";
import { startsDrag } from "./drag.js";
import { icon } from "./icons.js";
import { rangeLabels, ranges } from "./range.js";

// The band colour class of a band word.
export function levelOf(band) {
  if (band === "excellent" || band === "good") return "ok";
  if (band === "okay" || band === "fair") return "warn";
  if (band === "poor") return "bad";
  return "none";
}

// "—" for no figure; whole milliseconds from 100 up, else one decimal.
export function msText(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  return ms >= 100 ? `${Math.round(ms)} ms` : `${ms.toFixed(1)} ms`;
}

export function wholeText(n) {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  return String(Math.round(n));
}

// Hours and minutes of a moment in the view's time zone.
export function clockText(seconds, offset) {
  const d = new Date((seconds + (offset ?? 0)) * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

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

function networkLine(view) {
  const fresh = freshness(view);
  if (!("enrolment" in view)) {
    const name = view.network ?? (view.enrolled === false ? "Local only" : (view.provider ?? "Not enrolled"));
    return h("span", { class: "where", "data-network": "" }, [name, fresh].filter((t) => t).join(" · "));
  }
  const named = typeof view.network === "string" && view.network !== "";
  return h(
    "span",
    { class: "where", "data-network": "" },
    named ? h("span", { class: "name", "data-network-name": "" }, view.network) : null,
    fresh !== null ? h("span", { class: "fresh" }, (named ? " · " : "") + fresh) : null,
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
      h(
        "div",
        { class: "score-text" },
        h("span", { class: `idx ${levelOf(view.band)}` }, wholeText(view.index)),
        h(
          "div",
          { class: "band" },
          (view.band ?? "no score") + " · live score",
          view.stale ? h("span", { class: "stale-tag" }, " · stale") : null,
        ),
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
      h(
        "div",
        { class: "chart" },
        h("div", { class: "chart-box", "data-chart": "", style: { height: `${layout.chartHeight}px` } }),
      ),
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

function moreMenu(view, state, actions) {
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
        onclick: () => {
          actions.setMore(false);
          actions.invoke("request_check").then((t) => actions.setAsked(t), () => {});
        },
      },
      "Run a speed check",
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
    state.moreOpen ? moreMenu(view, state, actions) : null,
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
