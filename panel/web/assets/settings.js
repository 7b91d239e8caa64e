// The settings panel: the desktop notification switches the agent applies, the service this
// computer reports to (with the leave and connect flows), what the measurement keeps on this
// computer, and the About block. It reads the view for the switches and the enrolment, and the
// `about` command, asked once per opening, for the rest.
import { ConnectFlow, connectView, timeZoneName } from "./connect.js";
import { h } from "./dom.js";
import { flowPanel, windowHeight } from "./flows.js";
import { icon } from "./icons.js";
import { LeaveFlow, leaveView } from "./leave.js";
import { brandOf } from "./support.js";

// ---- the words ----

const units = ["bytes", "KB", "MB", "GB", "TB"];

// A size in steps of 1000: whole bytes, else one decimal below 10 of the unit.
export function bytesText(bytes) {
  let value = Math.max(Number(bytes) || 0, 0);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} bytes`;
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// The whole days from `from` to `at`, in words.
export function ageText(from, at) {
  const days = Math.floor(Math.max(at - from, 0) / 86400);
  if (days < 1) return "under a day";
  return days === 1 ? "1 day" : `${days} days`;
}

// ---- the notification switches ----

export const saveMostMs = 10000;

const switches = [
  ["outages", "Outages"],
  ["wifi", "Wi-Fi problems"],
  ["quality", "Internet quality"],
];

function sameSwitches(a, b) {
  return a !== null && typeof a === "object" && b !== null && switches.every(([key]) => a[key] === b[key]);
}

// A change of the switches is saved once a later view shows it: the agent is the judge. When no
// view shows it within 10 seconds, or the command fails, the change is not saved.
export class NoticeSaver {
  // invoke, timers and onChange as for the flows (polled.js).
  constructor({ invoke, timers, onChange }) {
    this.invoke = invoke;
    this.timers = timers;
    this.onChange = onChange ?? (() => {});
    this.saving = null; // the switches being saved
    this.failed = null; // the switches that were not saved
    this.timer = null;
  }

  // The switches to show, with the view's notices `notices`.
  shown(notices) {
    return this.saving ?? notices;
  }

  toggle(view, key) {
    const now = this.shown(view.notices);
    this.save({ outages: now.outages, wifi: now.wifi, quality: now.quality, [key]: !now[key] });
  }

  retry() {
    if (this.failed !== null) this.save(this.failed);
  }

  save(next) {
    this.clearTimer();
    Object.assign(this, { failed: null, saving: next });
    this.timer = this.timers.setTimeout(() => this.notSaved(next), saveMostMs);
    this.onChange();
    this.invoke("set_notices", next).catch(() => this.notSaved(next));
  }

  notSaved(next) {
    if (this.saving !== next) return;
    this.clearTimer();
    Object.assign(this, { failed: next, saving: null });
    this.onChange();
  }

  // The view as it is now: a save is done once it shows the switches being saved, and a failure
  // is forgotten once it shows the failed ones.
  see(view) {
    const notices = view?.notices ?? null;
    let changed = false;
    if (this.saving !== null && sameSwitches(notices, this.saving)) {
      this.clearTimer();
      this.saving = null;
      changed = true;
    }
    if (this.failed !== null && sameSwitches(notices, this.failed)) {
      this.failed = null;
      changed = true;
    }
    if (changed) this.onChange();
  }

  clearTimer() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

// ---- the panel's own state, one per opening ----

export class Settings {
  // invoke, timers: as for the flows; redraw(); view: the view when the panel opened;
  // connectIntent: open straight into the connect form; intent: the leave intent's { spent };
  // zone: the page's time zone name.
  constructor({ invoke, timers, redraw, view, connectIntent, intent, zone = timeZoneName() }) {
    const options = { invoke, timers, onChange: redraw, onBusy: redraw };
    this.about = null;
    this.open = true;
    this.saver = new NoticeSaver(options);
    this.connect = new ConnectFlow({ ...options, zone, inForm: connectIntent === true && view?.enrolled !== true });
    this.leave = new LeaveFlow({ ...options, intent });
    invoke("about").then(
      (about) => {
        if (!this.open) return;
        this.about = about;
        redraw();
      },
      () => {},
    );
  }

  // A request is under way in either flow.
  get busy() {
    return this.connect.busy || this.leave.busy;
  }

  // Escape: closes the connect form or the leave question when one is shown, else the panel
  // (`close`) unless a request is under way.
  escape(view, close) {
    if (this.connect.state.name === "form" && view?.enrolled !== true) this.connect.close();
    else if (this.leave.state.name === "confirm") this.leave.close();
    else if (!this.busy) close();
  }

  // The view or the intents changed.
  see(view, leaveIntent) {
    this.leave.see({ enrolled: view?.enrolled === true, provider: view?.provider, leaveIntent });
    this.saver.see(view);
  }

  close() {
    this.open = false;
    this.connect.dispose();
    this.leave.dispose();
    this.saver.clearTimer();
  }
}

// ---- drawing ----

function section(label, props, ...body) {
  const id = `settings-${label.toLowerCase().replace(/[^a-z]+/g, "-")}`;
  return h(
    "section",
    { class: "settings-section", "aria-labelledby": id, ...props },
    h("div", { class: "settings-label", id }, label),
    ...body,
  );
}

function noticesSection(view, saver, stale) {
  const notices = view.notices;
  if (notices === null || typeof notices !== "object") return null;
  const shown = saver.shown(notices);
  const pending = saver.saving !== null;
  return h(
    "section",
    { class: "settings-section", "aria-labelledby": "settings-notifications" },
    h(
      "div",
      { class: "settings-label-row" },
      h("div", { class: "settings-label", id: "settings-notifications" }, "Notifications"),
      pending
        ? h("span", { class: "settings-saving", role: "status", "aria-label": "Saving" }, icon("loader", 11, 2, "spin"))
        : null,
    ),
    h(
      "div",
      { class: "settings-switches" },
      switches.map(([key, text]) =>
        h(
          "label",
          { class: "settings-switch", key },
          h("input", {
            type: "checkbox",
            role: "switch",
            "data-notice": key,
            checked: shown[key] === true,
            disabled: stale || pending,
            onchange: () => saver.toggle(view, key),
          }),
          h("span", null, text),
        ),
      ),
    ),
    saver.failed !== null
      ? h(
          "div",
          { class: "settings-failed", role: "alert" },
          h("span", null, "Not saved"),
          h("button", { type: "button", onclick: () => saver.retry() }, "Retry"),
        )
      : null,
  );
}

function serviceSection(view, settings) {
  const enrolled = view.enrolled === true;
  const stale = view.stale === true;
  const provider = typeof view.provider === "string" && view.provider !== "" ? view.provider : null;
  const about = settings.about;
  const services = Array.isArray(about?.home_services) ? about.home_services : [];
  return section(
    "Service",
    {},
    h(
      "p",
      { class: "settings-note" },
      enrolled
        ? `This computer sends its measurements to ${provider ?? "a service"}.`
        : "This computer is not enrolled with a service; its measurements stay on it.",
    ),
    leaveView(settings.leave, { enrolled, stale }),
    connectView(settings.connect, { enrolled, stale, services, hasSite: typeof about?.site === "string" }),
  );
}

function footprintSection(footprint, at) {
  if (footprint === null || typeof footprint !== "object") return null;
  const history = [];
  if (typeof footprint.history_from === "number" && typeof at === "number") {
    history.push(ageText(footprint.history_from, at));
  }
  history.push(bytesText(footprint.history_bytes));
  const checks =
    footprint.checks_week === 0
      ? "none this week"
      : `${footprint.checks_week} this week · ${bytesText(footprint.check_bytes_week)}`;
  return section(
    "On this computer",
    { "data-footprint": "" },
    h(
      "dl",
      { class: "footprint" },
      h("dt", null, icon("disk", 13, 2), "History"),
      h("dd", { "data-footprint-history": "" }, history.join(" · ")),
      h("dt", null, icon("gauge", 13, 2), "Speed checks"),
      h("dd", { "data-footprint-checks": "" }, checks),
    ),
  );
}

function siteLink(invoke, page, iconName, words) {
  return h(
    "button",
    { type: "button", class: "link", "data-site": page, onclick: () => invoke("open_site", { page }).catch(() => {}) },
    icon(iconName, 12, 2),
    words,
  );
}

function aboutSection(view, about, invoke) {
  const brand = brandOf({ view });
  const version = typeof view.agent_version === "string" && view.agent_version !== "" ? view.agent_version : null;
  const site = typeof about?.site === "string" ? about.site : null;
  return h(
    "section",
    { class: "settings-section about", "aria-label": `About ${brand}`, "data-about": "" },
    h("img", { class: "mark", src: "./assets/mark.png", width: 36, height: 36, alt: "" }),
    h(
      "div",
      { class: "about-text" },
      h(
        "div",
        { class: "about-name" },
        h("b", null, brand),
        version !== null ? h("span", { class: "about-version" }, version) : null,
      ),
      typeof about?.tagline === "string" ? h("div", { class: "about-tagline" }, about.tagline) : null,
      site !== null
        ? h(
            "div",
            { class: "about-links" },
            siteLink(invoke, "/", "globe", site),
            siteLink(invoke, "/ai-agents", "robot", "Use with an AI assistant"),
          )
        : null,
    ),
  );
}

export function settingsView(state, actions) {
  const view = state.view;
  const settings = state.settings;
  return flowPanel(
    {
      key: "settings",
      title: "Settings",
      onClose: actions.closeSettings,
      backDisabled: settings.busy,
      escape: () => settings.escape(state.view, actions.closeSettings),
      floor: windowHeight,
      panelClass: "settings-panel",
      contentClass: "settings",
      titleClass: "settings-title",
    },
    actions,
    noticesSection(view, settings.saver, view.stale === true),
    serviceSection(view, settings),
    footprintSection(settings.about?.footprint ?? null, view.at),
    aboutSection(view, settings.about, actions.invoke),
  );
}
