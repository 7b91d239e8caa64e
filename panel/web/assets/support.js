// The report and support views. The report view saves a report file of the last 1, 6 or 24 hours
// into the Downloads folder and offers a message to send with it. The support view prepares a
// support report, shows it for review, then sends it (with the person's consent) or saves it
// inside a report file: form → review → sent, "Edit description" going back to the form.
//
// Each opening starts from a fresh flow object (newReportFlow, newSupportFlow) that the view
// changes and then redraws. Every command call takes a new call sequence number; its answer is
// applied only while the number is unchanged, so an answer that arrives after the view was left
// or after a newer step began is ignored.
import { choiceGroup } from "./choice.js";
import { failureText } from "./commands.js";
import { h } from "./dom.js";
import { flowPanel, windowHeight } from "./flows.js";
import { icon } from "./icons.js";
import {
  categoryChoices,
  dateText,
  describes,
  descriptionLeast,
  descriptionMost,
  downloadNote,
  readyMessage,
  sizeLine,
  windowChoices,
} from "./report-text.js";
import { reportPage } from "./site.js";

export function newReportFlow() {
  return { seq: 0, hours: 1, busy: false, saved: null, failure: null, copy: null };
}

export function newSupportFlow() {
  return {
    seq: 0,
    step: "form", // then "review", then "sent"
    word: null, // the running step's word: "Preparing", "Sending", "Downloading"
    failure: null,
    description: "",
    category: "connection",
    hours: 1,
    prepared: null,
    consent: false,
    saved: null,
    sent: null,
    copy: null, // "copied" or "failed" once the saved report's message was copied
  };
}

// The brand the words name: the view's, while there is one.
export function brandOf(state) {
  const brand = state.view?.brand;
  return typeof brand === "string" && brand !== "" ? brand : "Tolvaran";
}

// ---- the saved report ----

// Copies `text` to the clipboard; when the clipboard refuses, selects the text area's whole text
// and runs the document's copy command. Answers whether it was copied.
export async function copyText(text, area, doc = globalThis.document, nav = globalThis.navigator) {
  try {
    await nav.clipboard.writeText(text);
    return true;
  } catch {
    try {
      if (!area) return false;
      area.focus();
      area.select();
      return doc.execCommand("copy") === true;
    } catch {
      return false;
    }
  }
}

// Fits a text area's height to its text.
function fitArea(el) {
  el.style.height = "auto";
  el.style.height = `${el.scrollHeight + 2}px`;
}

function savedReportBlock(flow, brand, actions) {
  const message = readyMessage(flow.saved, brand);
  const copy = (e) =>
    copyText(message, e.currentTarget.closest(".saved-report")?.querySelector("textarea")).then((done) => {
      flow.copy = done ? "copied" : "failed";
      actions.redraw();
    });
  return h(
    "div",
    { class: "saved-report" },
    h("p", { role: "status" }, "Saved locally: " + flow.saved.path),
    h(
      "label",
      null,
      "Message for your provider",
      h("textarea", {
        key: message,
        rows: 4,
        readonly: true,
        value: message,
        ref: (el) => el !== null && fitArea(el),
      }),
    ),
    h(
      "div",
      { class: "support-buttons" },
      h("button", { type: "button", onclick: copy }, icon("copy", 13, 2), "Copy message"),
      flow.copy === "copied" ? h("span", { class: "copied", role: "status" }, icon("check", 13, 2.2), "Copied") : null,
    ),
    flow.copy === "failed" ? h("p", { role: "alert" }, "Select the message and copy it.") : null,
  );
}

// ---- the report view ----

export function reportView(state, actions) {
  const flow = state.reportFlow;
  const download = () => {
    const mine = ++flow.seq;
    Object.assign(flow, { busy: true, failure: null, saved: null, copy: null });
    actions.redraw();
    actions.invoke("report_download", { hours: flow.hours }).then(
      (saved) => mine === flow.seq && Object.assign(flow, { busy: false, saved }),
      (e) => mine === flow.seq && Object.assign(flow, { busy: false, failure: failureText(e) }),
    ).then(() => actions.redraw());
  };
  const back = () => {
    flow.seq += 1;
    actions.invoke("support_mode", { enabled: false }).catch(() => {});
    actions.closeReport();
  };
  return flowPanel(
    {
      key: "report-view",
      title: "Download a report",
      onClose: back,
      floor: state.reportFirst ? () => 0 : windowHeight,
      panelClass: "support-panel report-view",
      contentClass: "support-editor",
    },
    actions,
    h(
      "p",
      null,
      "A file for your provider: what this computer measured, with the networks it used and their public " +
        "addresses. Downloading sends nothing.",
    ),
    choiceGroup({
      label: "How far back?",
      name: "hours",
      choices: windowChoices,
      chosen: flow.hours,
      disabled: flow.busy,
      onChange: (hours) => {
        Object.assign(flow, { hours, saved: null, copy: null });
        actions.redraw();
      },
    }),
    h("button", { type: "button", disabled: flow.busy, onclick: download }, flow.busy ? "Downloading…" : "Download"),
    flow.saved !== null ? savedReportBlock(flow, brandOf(state), actions) : null,
    flow.failure !== null ? h("p", { role: "alert" }, flow.failure) : null,
  );
}

// ---- the support view ----

// Runs one step of the support view: `word` shows while `command` runs; `done` takes its answer.
function runStep(flow, actions, word, command, args, done) {
  const mine = ++flow.seq;
  Object.assign(flow, { word, failure: null });
  actions.redraw();
  actions
    .invoke(command, args)
    .then(
      (answer) => mine === flow.seq && done(answer),
      (e) => {
        if (mine === flow.seq) flow.failure = failureText(e);
      },
    )
    .then(() => {
      if (mine !== flow.seq) return;
      flow.word = null;
      actions.redraw();
    });
}

function sentStep(flow) {
  return h(
    "div",
    { class: "support-sent", role: "status" },
    h("h2", null, "Report received"),
    h("p", null, "Reference: ", h("b", null, flow.sent.id)),
    h("p", null, "Available to your provider’s support team until " + dateText(flow.sent.expires_at) + "."),
  );
}

function reviewStep(flow, brand, actions) {
  const prepared = flow.prepared;
  const report = prepared.report ?? {};
  const agent = report.agent ?? {};
  const files = Array.isArray(agent.files) ? agent.files : [];
  const busy = flow.word !== null;
  const destination = typeof prepared.destination === "string" ? prepared.destination : null;
  const edit = () => {
    Object.assign(flow, { step: "form", consent: false, saved: null, copy: null, failure: null });
    actions.redraw();
  };
  const send = () =>
    runStep(flow, actions, "Sending", "support_send", { id: report.id, consent: flow.consent }, (sent) => {
      Object.assign(flow, { step: "sent", sent });
    });
  const save = () =>
    runStep(flow, actions, "Downloading", "support_save", { id: report.id }, (saved) => {
      Object.assign(flow, { saved, copy: null });
    });
  return [
    h("h2", null, "Review your report"),
    h("p", { "data-size": "" }, sizeLine(prepared)),
    h(
      "p",
      null,
      "Send report sends this report: your description, app version and OS family, available status and " +
        "diagnostic event categories. It excludes raw log messages, keys, network names, addresses, browsing " +
        "history and memory dumps.",
    ),
    h("p", null, downloadNote(brand, reportPage)),
    h(
      "ul",
      { class: "support-files" },
      files.map((f) => h("li", null, `${f.name}: ${f.status}`)),
    ),
    h(
      "p",
      null,
      agent.panic
        ? "A minimal panic record is included: where the app last stopped unexpectedly. It is not a native crash dump."
        : "No panic record is attached. That does not rule out a crash.",
    ),
    h("details", null, h("summary", null, "View exact report"), h("pre", null, JSON.stringify(report, null, 2))),
    h("button", { type: "button", disabled: busy, onclick: edit }, "Edit description"),
    destination !== null
      ? [
          h(
            "p",
            null,
            `Destination: ${destination}. Reports expire after seven days. You can delete a sent report from your ` +
              "dashboard.",
          ),
          h(
            "label",
            { class: "support-consent" },
            h("input", {
              type: "checkbox",
              checked: flow.consent,
              disabled: busy,
              onchange: (e) => {
                flow.consent = e.target.checked === true;
                actions.redraw();
              },
            }),
            "I reviewed this report and agree to send it to my provider’s support team.",
          ),
        ]
      : h("p", null, "This device has no assigned sink. Save the report and attach it in your home dashboard."),
    h(
      "div",
      { class: "support-buttons" },
      h(
        "button",
        { type: "button", "data-send": "", disabled: busy || !flow.consent || destination === null, onclick: send },
        "Send report",
      ),
      h(
        "button",
        { type: "button", "data-save": "", disabled: busy || flow.saved !== null, onclick: save },
        "Download report",
      ),
    ),
    flow.saved !== null ? savedReportBlock(flow, brand, actions) : null,
  ];
}

function formStep(flow, actions) {
  const busy = flow.word !== null;
  const submit = (e) => {
    e?.preventDefault?.();
    if (busy || !describes(flow.description)) return;
    const { description, category, hours } = flow;
    runStep(flow, actions, "Preparing", "support_prepare", { description, category, hours }, (prepared) => {
      Object.assign(flow, { step: "review", prepared, consent: false, saved: null, copy: null });
    });
  };
  return h(
    "form",
    { class: "support-form", onsubmit: submit },
    h("p", null, "Prepare a local report to review. Nothing is sent until you choose Send report."),
    choiceGroup({
      label: "What went wrong?",
      name: "category",
      choices: categoryChoices,
      chosen: flow.category,
      disabled: busy,
      pairs: true,
      onChange: (category) => {
        flow.category = category;
        actions.redraw();
      },
    }),
    choiceGroup({
      label: "When?",
      name: "hours",
      choices: windowChoices,
      chosen: flow.hours,
      disabled: busy,
      onChange: (hours) => {
        flow.hours = hours;
        actions.redraw();
      },
    }),
    h(
      "label",
      null,
      "Describe the problem",
      h("textarea", {
        rows: 4,
        required: true,
        minlength: descriptionLeast,
        maxlength: descriptionMost,
        placeholder: "What happened, when, and what were you expecting?",
        disabled: busy,
        value: flow.description,
        oninput: (e) => {
          flow.description = e.target.value;
          actions.redraw();
        },
      }),
    ),
    h("p", null, "Do not include passwords or enrollment codes in your description."),
    h(
      "button",
      { type: "submit", disabled: busy || !describes(flow.description) },
      busy ? "Preparing report…" : "Prepare report",
    ),
  );
}

export function supportView(state, actions) {
  const flow = state.supportFlow;
  const sending = flow.word === "Sending";
  const back = () => {
    flow.seq += 1;
    actions.invoke("support_mode", { enabled: false }).then(
      () => actions.closeSupport(),
      () => {},
    );
  };
  let step;
  if (flow.step === "sent") step = sentStep(flow);
  else if (flow.step === "review") step = reviewStep(flow, brandOf(state), actions);
  else step = formStep(flow, actions);
  return flowPanel(
    {
      key: "support-view",
      title: "Report a problem",
      onClose: back,
      backDisabled: sending,
      floor: windowHeight,
      panelClass: "support-panel support-view",
      contentClass: "support-editor",
    },
    actions,
    step,
    flow.word !== null
      ? h("p", { role: "status" }, `${flow.word} report…` + (sending ? " This may take up to 15 seconds." : ""))
      : null,
    flow.failure !== null ? h("p", { role: "alert" }, flow.failure) : null,
  );
}
