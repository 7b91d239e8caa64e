// The panel page's frame: its state, the start-up with the one-shot intents, the poll of the
// view object, the history range, fitting the window to the content, Escape and which view is
// shown. The views draw from the state and ask the frame for every change.
import { answered } from "./check.js";
import { commandCaller, failureText } from "./commands.js";
import { h, render } from "./dom.js";
import { Fitter } from "./fit.js";
import { narrowedRange, storedRange, storeRange } from "./range.js";
import { Poller } from "./poll.js";
import { errorView, statusView } from "./status.js";
import { windowTimers } from "./polled.js";
import { Settings, settingsView } from "./settings.js";
import { newReportFlow, newSupportFlow, reportView, supportView } from "./support.js";

export function mountPanel(root, win = window) {
  const invoke = commandCaller(win);
  const storage = (() => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  })();
  const start = storedRange(storage);

  const state = {
    view: null,
    error: null,
    range: start.range,
    autoNarrow: !start.stored,
    asked: null,
    supportOpen: false,
    supportFlow: null, // the open support view's own state
    reportOpen: false,
    reportFlow: null, // the open report view's own state
    reportFirst: false,
    settingsOpen: false,
    settings: null, // the open settings panel's own state
    moreOpen: false,
    tip: null,
    pathTips: { own: false, note: false },
    leaveIntent: false,
    connectIntent: false,
    startupWait: true,
    platform: "",
  };

  let inner = null; // the status view's content block, while it is shown
  let scheduled = false;
  let viewEscape = null; // what Escape does in the open support, report or settings view

  const fitter = new Fitter({
    invoke,
    win,
    onChange: () => redraw(),
    remeasure: () => measure(),
  });

  function measure() {
    if (inner !== null) fitter.measure(inner.getBoundingClientRect().height);
  }
  const watcher = new win.ResizeObserver(() => measure());

  // The settings panel's state lives while the panel is open; the leave intent asks for
  // confirmation once in the page's life, whichever opening of the panel it meets.
  const leaveIntent = { spent: false };
  const timers = windowTimers(win);
  function followSettings() {
    if (state.settingsOpen && state.settings === null && state.view !== null) {
      state.settings = new Settings({
        invoke,
        timers,
        redraw: () => redraw(),
        view: state.view,
        connectIntent: state.connectIntent,
        intent: leaveIntent,
      });
    } else if (!state.settingsOpen && state.settings !== null) {
      state.settings.close();
      state.settings = null;
    }
    state.settings?.see(state.view, state.leaveIntent);
  }

  function update(change) {
    Object.assign(state, change);
    followSettings();
    redraw();
  }

  function redraw() {
    if (scheduled) return;
    scheduled = true;
    win.queueMicrotask(() => {
      scheduled = false;
      render(root, draw());
      applyIntents();
      measure();
    });
  }

  const poller = new Poller({
    invoke,
    timers: win,
    errorText: failureText,
    onView: (view) => accept(view),
    onError: (text) => update({ error: text }),
  });

  function accept(view) {
    const change = { view, error: null };
    if (answered(view?.check, state.asked)) change.asked = null;
    const platform = typeof view?.platform === "string" ? view.platform : "";
    if (platform !== "" && platform !== state.platform) {
      change.platform = platform;
      win.document.documentElement.dataset.platform = platform;
    }
    if (state.autoNarrow) {
      change.autoNarrow = false;
      const narrow = narrowedRange(view);
      if (narrow !== null && narrow !== state.range) {
        update(change);
        return chooseRange(narrow, false);
      }
    }
    update(change);
  }

  function chooseRange(range, store) {
    if (store) storeRange(storage, range);
    if (range === state.range) return;
    update({ range });
    poller.start(range);
  }

  // The support and report views tell the panel program they are open before they show.
  function openFlow(change) {
    invoke("support_mode", { enabled: true }).then(
      () => update({ moreOpen: false, ...change }),
      (e) => update({ error: failureText(e) }),
    );
  }

  let leaveActed = false;
  function applyIntents() {
    const view = state.view;
    if (state.settingsOpen || view === null) return;
    if (state.leaveIntent && !leaveActed && view.enrolled === true) {
      leaveActed = true;
      update({ settingsOpen: true });
    } else if (state.connectIntent && view.enrolled === false) {
      update({ settingsOpen: true });
    }
  }

  const actions = {
    invoke,
    chooseRange: (range) => chooseRange(range, true),
    dismiss: () => invoke("dismiss").catch(() => {}),
    startDrag: () => invoke("start_drag").catch(() => {}),
    setMore: (open) => update({ moreOpen: open }),
    setTip: (tip) => update({ tip }),
    setPathTips: (pathTips) => update({ pathTips }),
    setAsked: (asked) => update({ asked }),
    openSettings: (change = {}) => update({ settingsOpen: true, moreOpen: false, ...change }),
    closeSettings: () => update({ settingsOpen: false, connectIntent: false }),
    openSupport: () => openFlow({ supportOpen: true, supportFlow: newSupportFlow() }),
    openReport: () => openFlow({ reportOpen: true, reportFirst: false, reportFlow: newReportFlow() }),
    // The views tell the panel program they closed themselves.
    closeSupport: () => update({ supportOpen: false, supportFlow: null }),
    closeReport: () => update({ reportOpen: false, reportFirst: false, reportFlow: null }),
    redraw: () => redraw(),
    setEscape: (escape) => {
      viewEscape = escape;
    },
    content: (el) => {
      if (inner !== null) watcher.unobserve(inner);
      inner = el;
      if (el === null) fitter.lastAsked = 0;
      else watcher.observe(el);
    },
  };

  function draw() {
    viewEscape = null; // the open view's frame sets it again as it is drawn
    if (state.startupWait) return h("div", { class: "panel" });
    if (state.supportOpen) return supportView(state, actions);
    if (state.reportOpen) return reportView(state, actions);
    if (state.settingsOpen && state.settings !== null) return settingsView(state, actions);
    if (state.error !== null) return errorView(state, actions);
    if (state.view === null) return h("div", { class: "panel" });
    return statusView(state, actions, { chartHeight: fitter.chartHeight, tight: fitter.tight, now: Date.now() / 1000 });
  }

  // Escape closes the panel unless a menu or a view is open. One press does one thing: a press
  // the open view already handled (its frame, form or question) goes no further than there, and
  // one pressed outside the open view (the focus on the page itself) is the view's.
  win.document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    e.preventDefault();
    if (state.moreOpen) {
      update({ moreOpen: false });
      return;
    }
    if (state.supportOpen || state.reportOpen || state.settingsOpen) {
      viewEscape?.();
      return;
    }
    actions.dismiss();
  });
  // A press outside the open more menu closes it; one on the more button toggles it instead.
  win.document.addEventListener("mousedown", (e) => {
    if (!state.moreOpen) return;
    const target = e.target;
    if (target?.closest?.(".more-menu") || target?.closest?.("[data-more]")) return;
    update({ moreOpen: false });
  });

  // Start-up: the intents, then the first poll, without waiting between them.
  invoke("leave_intent").then(
    (v) => v === true && update({ leaveIntent: true }),
    () => {},
  );
  invoke("connect_intent").then(
    (v) => v === true && update({ connectIntent: true }),
    () => {},
  );
  invoke("download_intent")
    .then(
      (v) => {
        if (v !== true) return { startupWait: false };
        return invoke("support_mode", { enabled: true }).then(
          () => ({ startupWait: false, reportOpen: true, reportFirst: true, reportFlow: newReportFlow() }),
          (e) => ({ startupWait: false, error: failureText(e) }),
        );
      },
      () => ({ startupWait: false }),
    )
    .then((change) => update(change));
  poller.start(state.range);
  redraw();

  win.addEventListener("pagehide", () => {
    poller.stop();
    state.settings?.close();
  });
  return { state, actions };
}
