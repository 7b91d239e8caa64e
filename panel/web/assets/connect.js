// The connect flow of the settings panel: enrol this computer with a provider's service, by
// signing in at one of the brand's home services or by pasting an enrolment link or code. The
// page asks the panel program to write the request for the agent and follows its status:
// closed → form → asking → (signing-in → asking) → done, or back to the form with a problem, or
// withdrawn when the agent never took the request.
import { choiceGroup } from "./choice.js";
import { failureText } from "./commands.js";
import { h } from "./dom.js";
import { icon } from "./icons.js";
import { askingView, escapeTo, focusOnShow, notTaken, PolledFlow } from "./polled.js";

// A bare code rather than a link needs the server it came with.
export function serverNeeded(entry) {
  const text = entry.trim();
  return text !== "" && !text.includes("://") && !text.includes("/e/");
}

// The page's time zone name, "" when it cannot be read.
export function timeZoneName(intl = globalThis.Intl) {
  try {
    const zone = intl.DateTimeFormat().resolvedOptions().timeZone;
    return typeof zone === "string" ? zone : "";
  } catch {
    return "";
  }
}

// A zone ending in "/" covers every time zone under it; any other names one exactly.
function zoneMatches(zone, name) {
  return zone.endsWith("/") ? name.startsWith(zone) : zone === name;
}

// The home service to sign in at: the one picked while it is still offered, else the first whose
// zones match the time zone `zone`, else the first; "" with no home services.
export function chosenService(services, picked, zone) {
  if (picked !== null && services.some((s) => s.url === picked)) return picked;
  const local = services.find((s) => Array.isArray(s.zones) && s.zones.some((z) => zoneMatches(String(z), zone)));
  return (local ?? services[0])?.url ?? "";
}

// The form, the asking and the signing-in states keep the panel open.
const openStates = new Set(["form", "asking", "signing-in"]);

export class ConnectFlow extends PolledFlow {
  // options: as for PolledFlow; inForm: start with the form shown; zone: the page's time zone.
  constructor({ inForm = false, zone = "", ...options }) {
    const first = inForm ? { name: "form", problem: null } : { name: "closed" };
    super(options, { status: "connect_status", cancel: "connect_cancel" }, first);
    this.zone = zone;
    this.entry = "";
    this.server = "";
    this.picked = null;
    this.opened = null; // the last request whose sign-in page was opened
    this.mode = null; // the open flag the panel program was last told
    this.changed();
  }

  changed() {
    const open = openStates.has(this.state.name);
    if (open === this.mode) return;
    this.mode = open;
    this.invoke("connect_mode", { open }).catch(() => {});
  }

  dispose() {
    this.stop();
    this.invoke("connect_mode", { open: false }).catch(() => {});
  }

  fail(problem) {
    this.end({ name: "form", problem });
  }

  openForm() {
    this.end({ name: "form", problem: null });
  }

  close() {
    this.end({ name: "closed" });
  }

  signIn(services) {
    const service = chosenService(services, this.picked, this.zone);
    if (service !== "") this.ask("connect_sign_in", { service });
  }

  submit() {
    if (this.entry.trim() === "") return;
    this.ask("connect_request", { entry: this.entry, server: serverNeeded(this.entry) ? this.server : "" });
  }

  // Asks the agent to stop the sign-in; a failure is of no matter, the flow closes either way.
  stopSignIn() {
    this.invoke("connect_stop", { id: this.state.id }).catch(() => {});
    this.close();
  }

  openPage(id) {
    this.invoke("connect_open", { id }).catch((e) => {
      if (this.state.name !== "signing-in" || this.state.id !== id) return;
      this.set({ ...this.state, problem: failureText(e) });
    });
  }

  answer(mine, id, status) {
    const word = status.state;
    const outcome = status.outcome ?? null;
    if (word === "done" && outcome !== null) {
      if (outcome.state === "connected") this.end({ name: "done", outcome });
      else if (outcome.state === "cancelled") this.end({ name: "closed" });
      else this.end({ name: "form", problem: String(outcome.message ?? "") });
      return;
    }
    if (word === "signing-in" && outcome !== null) {
      if (this.state.name !== "signing-in") {
        this.set({ name: "signing-in", id, message: String(outcome.message ?? ""), problem: null });
      }
      if (this.opened !== id) {
        this.opened = id;
        this.openPage(id);
      }
    } else if (word === "connecting" && this.state.name === "signing-in") {
      this.set({ name: "asking", id, taken: true, slow: false });
    }
    this.carryOn(mine, id, word);
  }
}

// ---- drawing ----

function signUp(flow) {
  return h(
    "button",
    {
      type: "button",
      class: "link connect-signup",
      "data-site": "/start",
      onclick: () => flow.invoke("open_site", { page: "/start" }).catch(() => {}),
    },
    "No account? Get one free",
  );
}

const plainField = { spellcheck: "false", autocomplete: "off", autocorrect: "off", autocapitalize: "off" };

function form(flow, { stale, services, hasSite }) {
  const state = flow.state;
  const needsServer = serverNeeded(flow.entry);
  const blocked = flow.entry.trim() === "" || (needsServer && flow.server.trim() === "") || stale;
  const redraw = () => flow.onChange();
  const chosen = chosenService(services, flow.picked, flow.zone);
  return h(
    "form",
    {
      class: "connect connect-form",
      "aria-label": "Connect to a service",
      onkeydown: escapeTo(() => flow.close()),
      onsubmit: (e) => {
        e?.preventDefault?.();
        if (!blocked) flow.submit();
      },
    },
    services.length > 0
      ? h(
          "div",
          { class: "connect-sign-in" },
          services.length > 1
            ? choiceGroup({
                label: "Region",
                name: "connect-region",
                choices: services.map((s) => [s.url, s.region]),
                chosen,
                disabled: stale,
                pairs: services.length % 2 === 0,
                onChange: (url) => {
                  flow.picked = url;
                  redraw();
                },
              })
            : null,
          h(
            "button",
            { type: "button", class: "connect-go", disabled: stale, onclick: () => flow.signIn(services) },
            icon("logIn", 13, 2),
            "Sign in to connect",
          ),
          h("p", { class: "connect-or" }, "Or paste a link or code:"),
        )
      : null,
    h(
      "label",
      null,
      "Link or code",
      h("input", {
        type: "text",
        placeholder: "The whole link, or XXXX-XXXX",
        ...plainField,
        value: flow.entry,
        ref: focusOnShow,
        oninput: (e) => {
          flow.entry = e.target.value;
          redraw();
        },
      }),
    ),
    needsServer
      ? h(
          "label",
          null,
          "Server (it came with the code)",
          h("input", {
            type: "text",
            ...plainField,
            value: flow.server,
            oninput: (e) => {
              flow.server = e.target.value;
              redraw();
            },
          }),
        )
      : null,
    state.problem !== null ? h("p", { class: "connect-problem", role: "alert" }, state.problem) : null,
    h(
      "div",
      { class: "connect-buttons" },
      h("button", { type: "submit", class: services.length === 0 ? "connect-go" : null, disabled: blocked }, "Connect"),
      h("button", { type: "button", onclick: () => flow.close() }, "Cancel"),
    ),
    hasSite && services.length === 0 ? signUp(flow) : null,
  );
}

// inputs: { enrolled, stale, services: the home services, hasSite: the brand has a website }.
export function connectView(flow, inputs) {
  const state = flow.state;
  const { enrolled, stale, services, hasSite } = inputs;
  switch (state.name) {
    case "closed":
      if (enrolled) return null;
      return h(
        "div",
        { class: "connect" },
        h(
          "div",
          { class: "connect-row" },
          h(
            "button",
            {
              type: "button",
              class: "connect-action",
              disabled: stale,
              title: stale ? "The agent is not running, so it cannot be asked to connect" : null,
              onclick: () => flow.openForm(),
            },
            icon("chain", 13, 2),
            "Connect",
          ),
          hasSite && services.length === 0 ? signUp(flow) : null,
        ),
      );
    case "form":
      return enrolled ? null : form(flow, inputs);
    case "asking":
      return askingView(
        "connect",
        state,
        state.taken ? "Connecting: asking the server…" : "Connecting: asking the agent…",
      );
    case "signing-in":
      return h(
        "div",
        { class: "connect connect-signing-in" },
        h("p", { role: "status" }, state.message),
        state.problem !== null ? h("p", { class: "connect-problem", role: "alert" }, state.problem) : null,
        h(
          "div",
          { class: "connect-buttons" },
          h("button", { type: "button", onclick: () => flow.openPage(state.id) }, "Open the page again"),
          h("button", { type: "button", onclick: () => flow.stopSignIn() }, "Cancel"),
        ),
      );
    case "done":
      return h(
        "div",
        { class: "connect connect-done", role: "status" },
        h("p", null, String(state.outcome.message ?? "")),
      );
    case "withdrawn":
      return h(
        "div",
        { class: "connect", role: "alert" },
        h("p", { class: "connect-problem" }, notTaken),
        h("button", { type: "button", onclick: () => flow.openForm() }, "Back"),
      );
    default:
      return null;
  }
}
