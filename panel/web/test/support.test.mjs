import assert from "node:assert/strict";
import test from "node:test";

import { choiceGroup } from "../assets/choice.js";
import { dateText, readyMessage, sizeLine, spanText } from "../assets/report-text.js";
import { copyText, newReportFlow, newSupportFlow, reportView, supportView } from "../assets/support.js";
import { all, button, settle, textOf } from "./tree.mjs";

// Actions that record the commands and answer each from `answers` (a function of the arguments,
// or a promise to hand out as it is).
function fakeActions(answers = {}) {
  const calls = [];
  return {
    calls,
    redraws: 0,
    invoke(cmd, args) {
      calls.push([cmd, args]);
      const answer = answers[cmd];
      if (answer === undefined) return Promise.resolve(null);
      return typeof answer === "function" ? answer(args) : answer;
    },
    redraw() {
      this.redraws += 1;
    },
    closeReport() {
      this.closed = "report";
    },
    closeSupport() {
      this.closed = "support";
    },
  };
}

// ---- the words ----

test("a span names its day once, or both days when it crosses midnight", () => {
  // 2026-03-07 09:00 and 10:00 UTC.
  const nine = 1772874000;
  assert.equal(spanText(nine, nine + 3600, 0), "09:00 to 10:00 on 7 March");
  // 23:30 to 00:30 in a zone 5 h 30 min east of UTC: 18:00 to 19:00 UTC on 31 December.
  const evening = Date.UTC(2025, 11, 31, 18, 0) / 1000;
  assert.equal(spanText(evening, evening + 3600, 19800), "23:30 on 31 December to 00:30 on 1 January");
  // The same moments read in UTC stay on one day.
  assert.equal(spanText(evening, evening + 3600, 0), "18:00 to 19:00 on 31 December");
});

test("the message for the provider names the brand, the file, the span and where to read it", () => {
  const saved = {
    path: "/home/a/Downloads/r.json.gz",
    name: "r.json.gz",
    from: 1772874000,
    to: 1772877600,
    tz_offset_s: -3600,
    headline: "Your connection was steady.",
    read_at: "https://tolvaran.example/report",
  };
  assert.equal(
    readyMessage(saved, "Acme"),
    "Hello,\n\n" +
      "I have attached a Acme report on my internet connection (r.json.gz). It covers 08:00 to 09:00 on 7 March, " +
      "measured from my computer through the router and out to the internet.\n\n" +
      "Acme's summary: Your connection was steady.\n\n" +
      "To read it, open https://tolvaran.example/report and choose the file. It opens in your browser; nothing is " +
      "uploaded.",
  );
});

test("the size line rounds up to whole KiB and counts the event summaries", () => {
  const cases = [
    [{ bytes: 1025, report: {} }, "2 KiB · 0 diagnostic event summaries"],
    [{ bytes: 1024, report: { agent: { events: [{}, {}, {}] } } }, "1 KiB · 3 diagnostic event summaries"],
    [{ bytes: 0, report: { agent: { events: "not a list" } } }, "0 KiB · 0 diagnostic event summaries"],
  ];
  for (const [prepared, line] of cases) assert.equal(sizeLine(prepared), line);
});

test("an expiry that is not a date is shown as it came", () => {
  assert.equal(dateText("soon"), "soon");
  assert.equal(dateText("2026-03-14T08:00:00Z", "en-GB"), "14/03/2026");
});

// ---- the choice group ----

test("the choice group labels its radio group and checks the chosen value", () => {
  const chosen = [];
  const tree = choiceGroup({
    label: "When?",
    name: "hours",
    choices: [
      [1, "Last hour"],
      [6, "Last 6 hours"],
    ],
    chosen: 6,
    onChange: (v) => chosen.push(v),
    pairs: true,
  });
  assert.equal(tree.props.class, "support-choice");
  const [label] = all(tree, (n) => n.props.id === "hours-label");
  assert.equal(textOf(label), "When?");
  const [group] = all(tree, (n) => n.props.role === "radiogroup");
  assert.equal(group.props.class, "choice-control pairs");
  assert.equal(group.props["aria-labelledby"], "hours-label");
  const radios = all(tree, (n) => n.tag === "input");
  assert.deepEqual(
    radios.map((r) => [r.props.name, r.props.value, r.props.checked, r.props.disabled]),
    [
      ["hours", "1", false, false],
      ["hours", "6", true, false],
    ],
  );
  radios[0].props.onchange();
  assert.deepEqual(chosen, [1]);
});

// ---- the report view ----

test("a download shows the saved report; a new window hides it; an answer after Back is ignored", async () => {
  const saved = { path: "/d/r.json.gz", name: "r.json.gz", from: 0, to: 3600, tz_offset_s: 0, headline: "h", read_at: "u" };
  const actions = fakeActions({ report_download: () => Promise.resolve(saved) });
  const state = { view: { brand: "Acme" }, reportFlow: newReportFlow(), reportFirst: false };
  button(reportView(state, actions), "Download").props.onclick();
  assert.equal(textOf(button(reportView(state, actions), "Downloading…")), "Downloading…");
  await settle();
  assert.deepEqual(actions.calls, [["report_download", { hours: 1 }]]);
  let tree = reportView(state, actions);
  const [block] = all(tree, (n) => n.props.class === "saved-report");
  assert.ok(textOf(block).includes("Saved locally: /d/r.json.gz"));
  assert.ok(all(block, (n) => n.tag === "textarea")[0].props.value.startsWith("Hello,\n\nI have attached a Acme"));

  // Another window: the saved report goes.
  all(tree, (n) => n.tag === "input" && n.props.value === "24")[0].props.onchange();
  tree = reportView(state, actions);
  assert.equal(all(tree, (n) => n.props.class === "saved-report").length, 0);

  // Back before the answer: the view closes and the answer changes nothing.
  let answer;
  actions.calls.length = 0;
  const late = fakeActions({ report_download: () => new Promise((resolve) => (answer = resolve)) });
  button(reportView(state, late), "Download").props.onclick();
  button(reportView(state, late), "Back").props.onclick();
  answer(saved);
  await settle();
  assert.equal(late.closed, "report");
  assert.deepEqual(late.calls.at(-1), ["support_mode", { enabled: false }]);
  assert.equal(state.reportFlow.saved, null);
});

test("a failed download shows its sentence as an alert", async () => {
  const actions = fakeActions({ report_download: () => Promise.reject("Choose 1, 6 or 24 hours.") });
  const state = { view: null, reportFlow: newReportFlow() };
  button(reportView(state, actions), "Download").props.onclick();
  await settle();
  const [alert] = all(reportView(state, actions), (n) => n.props.role === "alert");
  assert.equal(textOf(alert), "Choose 1, 6 or 24 hours.");
});

// ---- the support view ----

function reviewing(prepared) {
  const flow = newSupportFlow();
  Object.assign(flow, { step: "review", prepared });
  return { view: { brand: "Acme" }, supportFlow: flow };
}

const prepared = (destination) => ({
  report: { id: "sr_1", agent: { events: [], files: [{ name: "agent.log", status: "included" }] } },
  destination,
  bytes: 1025,
});

test("Send report needs the consent, a destination and no running step", () => {
  const actions = fakeActions();
  const cases = [
    { destination: null, consent: true, word: null, enabled: false },
    { destination: "https://sink.example", consent: false, word: null, enabled: false },
    { destination: "https://sink.example", consent: true, word: "Downloading", enabled: false },
    { destination: "https://sink.example", consent: true, word: null, enabled: true },
  ];
  for (const c of cases) {
    const state = reviewing(prepared(c.destination));
    Object.assign(state.supportFlow, { consent: c.consent, word: c.word });
    const tree = supportView(state, actions);
    assert.equal(button(tree, "Send report").props.disabled, !c.enabled, JSON.stringify(c));
    const words = textOf(tree);
    if (c.destination === null) {
      assert.ok(words.includes("This device has no assigned sink. Save the report and attach it in your home dashboard."));
      assert.equal(all(tree, (n) => n.props.type === "checkbox").length, 0);
    } else {
      assert.ok(words.includes("Destination: https://sink.example. Reports expire after seven days."));
    }
    assert.ok(words.includes("2 KiB · 0 diagnostic event summaries"));
    assert.ok(words.includes("agent.log: included"));
    assert.ok(words.includes("Your provider can open it at tolvaran.example/report. Downloading sends nothing."));
  }
});

test("the form is sent for preparing only with 5 to 4000 characters, then the review shows", async () => {
  const actions = fakeActions({ support_prepare: () => Promise.resolve(prepared(null)) });
  const state = { view: { brand: "Acme" }, supportFlow: newSupportFlow() };
  const type = (text) => all(supportView(state, actions), (n) => n.tag === "textarea")[0].props.oninput({ target: { value: text } });
  const submit = () => all(supportView(state, actions), (n) => n.tag === "form")[0].props.onsubmit({ preventDefault() {} });

  for (const text of ["abcd", "x".repeat(4001)]) {
    type(text);
    assert.equal(button(supportView(state, actions), "Prepare report").props.disabled, true);
    submit();
    assert.equal(actions.calls.length, 0);
  }
  type("It drops.");
  all(supportView(state, actions), (n) => n.tag === "input" && n.props.value === "app")[0].props.onchange();
  assert.equal(button(supportView(state, actions), "Prepare report").props.disabled, false);
  submit();
  const busy = supportView(state, actions);
  assert.ok(textOf(busy).includes("Preparing report…"));
  assert.ok(all(busy, (n) => n.tag === "input" || n.tag === "textarea").every((n) => n.props.disabled === true));
  await settle();
  assert.deepEqual(actions.calls, [["support_prepare", { description: "It drops.", category: "app", hours: 1 }]]);
  assert.equal(state.supportFlow.step, "review");
  assert.ok(textOf(supportView(state, actions)).includes("Review your report"));

  // Edit description goes back to the form with its words kept.
  button(supportView(state, actions), "Edit description").props.onclick();
  assert.equal(all(supportView(state, actions), (n) => n.tag === "textarea")[0].props.value, "It drops.");
});

test("sending shows the reference; Back waits for the panel program and stays on its failure", async () => {
  const actions = fakeActions({
    support_send: () => Promise.resolve({ id: "sr_1", expires_at: "2026-03-14T08:00:00Z" }),
    support_mode: () => Promise.reject("no"),
  });
  const state = reviewing(prepared("https://sink.example"));
  state.supportFlow.consent = true;
  button(supportView(state, actions), "Send report").props.onclick();
  const sending = supportView(state, actions);
  assert.ok(textOf(sending).includes("Sending report… This may take up to 15 seconds."));
  assert.equal(button(sending, "Back").props.disabled, true);
  await settle();
  assert.deepEqual(actions.calls[0], ["support_send", { id: "sr_1", consent: true }]);
  const sent = supportView(state, actions);
  assert.ok(textOf(sent).includes("Report received"));
  assert.ok(textOf(sent).includes("Reference: sr_1"));

  button(sent, "Back").props.onclick();
  await settle();
  assert.equal(actions.closed, undefined);
  actions.invoke = (cmd, args) => (actions.calls.push([cmd, args]), Promise.resolve(null));
  button(supportView(state, actions), "Back").props.onclick();
  await settle();
  assert.equal(actions.closed, "support");
});

test("copying falls back to selecting the text, and says so when that fails too", async () => {
  const area = { focused: false, focus() { this.focused = true; }, select() { this.selected = true; } };
  const refusing = { clipboard: { writeText: () => Promise.reject(new Error("denied")) } };
  assert.equal(await copyText("m", area, { execCommand: () => true }, refusing), true);
  assert.ok(area.focused && area.selected);
  assert.equal(await copyText("m", area, { execCommand: () => false }, refusing), false);
  assert.equal(await copyText("m", null, {}, refusing), false);
  assert.equal(await copyText("m", area, {}, { clipboard: { writeText: () => Promise.resolve() } }), true);
});
