import assert from "node:assert/strict";
import test from "node:test";

import { chosenService, ConnectFlow, connectView, serverNeeded } from "../assets/connect.js";
import { LeaveFlow, leaveView } from "../assets/leave.js";
import { notTaken } from "../assets/polled.js";
import { fakeClock, fakePanel } from "./fakes.mjs";
import { all, button, settle, textOf } from "./tree.mjs";

const services = [
  { region: "Americas", url: "https://us.example", zones: ["America/New_York"] },
  { region: "Europe", url: "https://eu.example", zones: ["Europe/"] },
];

const notEnrolled = { enrolled: false, stale: false, services: [], hasSite: false };

function connectFlow(panel, clock, more = {}) {
  const busy = [];
  const flow = new ConnectFlow({ invoke: panel.invoke, timers: clock, onBusy: (b) => busy.push(b), ...more });
  flow.busyReports = busy;
  return flow;
}

function typeEntry(flow, inputs, words) {
  const [field] = all(connectView(flow, inputs), (n) => n.tag === "input" && n.props.placeholder !== undefined);
  field.props.oninput({ target: { value: words } });
}

function submit(flow, inputs) {
  all(connectView(flow, inputs), (n) => n.tag === "form")[0].props.onsubmit({ preventDefault() {} });
}

// A connect by link, asked and answered with the id "r1".
async function connecting(answers) {
  const panel = fakePanel({ connect_request: "r1", ...answers });
  const clock = fakeClock();
  const flow = connectFlow(panel, clock, { inForm: true });
  typeEntry(flow, notEnrolled, "https://sink.example/e/abc");
  submit(flow, notEnrolled);
  await settle();
  return { panel, clock, flow };
}

// ---- the home service and the server field ----

test("the home service is the one picked, else the first whose zone matches, else the first", () => {
  const cases = [
    [services, null, "Europe/Oslo", "https://eu.example"],
    [services, null, "America/Chicago", "https://us.example"],
    [services, null, "America/New_York", "https://us.example"],
    [services, null, "Europe", "https://us.example"],
    [services, null, "", "https://us.example"],
    [services, "https://us.example", "Europe/Oslo", "https://us.example"],
    [services, "https://gone.example", "Europe/Oslo", "https://eu.example"],
    [[], null, "Europe/Oslo", ""],
  ];
  for (const [list, picked, zone, url] of cases) assert.equal(chosenService(list, picked, zone), url, `${picked} ${zone}`);
});

test("only a bare code needs the server field, and Connect waits for it", () => {
  const cases = [
    ["ABCD-1234", true],
    ["  ABCD-1234  ", true],
    ["https://sink.example/e/abc", false],
    ["sink.example/e/abc", false],
    ["tolvaran://enrol", false],
    ["   ", false],
    ["", false],
  ];
  for (const [entry, needed] of cases) assert.equal(serverNeeded(entry), needed, entry);

  const panel = fakePanel({ connect_request: "r1" });
  const flow = connectFlow(panel, fakeClock(), { inForm: true });
  typeEntry(flow, notEnrolled, "ABCD-1234");
  let tree = connectView(flow, notEnrolled);
  assert.ok(textOf(tree).includes("Server (it came with the code)"));
  assert.equal(button(tree, "Connect").props.disabled, true);
  const server = all(tree, (n) => n.tag === "input" && n.props.placeholder === undefined)[0];
  server.props.oninput({ target: { value: "sink.example" } });
  tree = connectView(flow, notEnrolled);
  assert.equal(button(tree, "Connect").props.disabled, false);
  assert.equal(button(connectView(flow, { ...notEnrolled, stale: true }), "Connect").props.disabled, true);
  submit(flow, notEnrolled);
  assert.deepEqual(panel.named("connect_request"), [{ entry: "ABCD-1234", server: "sink.example" }]);

  // A link sends no server, whatever the field held before.
  flow.openForm();
  typeEntry(flow, notEnrolled, "https://sink.example/e/abc");
  assert.ok(!textOf(connectView(flow, notEnrolled)).includes("Server"));
  submit(flow, notEnrolled);
  assert.deepEqual(panel.named("connect_request")[1], { entry: "https://sink.example/e/abc", server: "" });
});

// ---- following a request ----

test("a connect still waiting after 31 s is withdrawn; when the agent took it just then, polling goes on", async () => {
  for (const withdrawn of [true, false]) {
    const { panel, clock, flow } = await connecting({
      connect_status: { state: "waiting", outcome: null },
      connect_cancel: withdrawn,
    });
    await clock.advance(30000);
    assert.equal(panel.named("connect_cancel").length, 0, "nothing withdrawn in the first 30 s");
    assert.equal(flow.state.slow, false);
    await clock.advance(1000);
    assert.deepEqual(panel.named("connect_cancel"), [{ id: "r1" }]);
    const polls = panel.named("connect_status").length;
    assert.equal(polls, 31);
    await clock.advance(3000);
    const tree = connectView(flow, notEnrolled);
    if (withdrawn) {
      assert.equal(flow.state.name, "withdrawn");
      assert.equal(panel.named("connect_status").length, polls, "no poll after the withdrawal");
      assert.equal(textOf(all(tree, (n) => n.props.class === "connect-problem")[0]), notTaken);
      assert.equal(all(tree, (n) => n.props.role === "alert").length, 1);
      button(tree, "Back").props.onclick();
      assert.equal(flow.state.name, "form");
    } else {
      assert.equal(panel.named("connect_status").length, polls + 3);
      assert.equal(textOf(tree), "Connecting: asking the agent… Still waiting for the agent.");
    }
    // Busy exactly while asking.
    assert.deepEqual(flow.busyReports, withdrawn ? [true, false] : [true]);
  }
});

test("a final outcome ends the flow: connected shows its message, cancelled closes silently, failed returns to the form", async () => {
  const cases = [
    ["connected", "done", "Connected to Example Fibre."],
    ["cancelled", "closed", "Connect"],
    ["failed", "form", "The code has expired."],
  ];
  for (const [outcome, state, words] of cases) {
    const message = outcome === "cancelled" ? "Cancelled." : words;
    const { panel, clock, flow } = await connecting({
      connect_status: { state: "done", outcome: { id: "r1", state: outcome, message } },
    });
    await clock.advance(1000);
    assert.equal(flow.state.name, state, outcome);
    const tree = connectView(flow, notEnrolled);
    assert.ok(textOf(tree).includes(words), textOf(tree));
    if (outcome === "cancelled") assert.ok(!textOf(tree).includes("Cancelled."));
    if (outcome === "failed") assert.equal(textOf(all(tree, (n) => n.props.class === "connect-problem")[0]), words);
    await clock.advance(5000);
    assert.equal(panel.named("connect_status").length, 1, "polling stopped");
  }
});

test("signing in opens the agent's page once, follows it back to connecting, and Cancel stops it", async () => {
  let status = { state: "waiting", outcome: null };
  const panel = fakePanel({
    connect_sign_in: "s1",
    connect_status: () => status,
    connect_open: () => {
      throw "the launcher failed (spawn)";
    },
  });
  const clock = fakeClock();
  const flow = connectFlow(panel, clock, { inForm: true, zone: "Europe/Oslo" });
  const inputs = { ...notEnrolled, services };
  const form = connectView(flow, inputs);
  const radios = all(form, (n) => n.tag === "input" && n.props.name === "connect-region");
  assert.deepEqual(radios.map((r) => [r.props.value, r.props.checked]), [["https://us.example", false], ["https://eu.example", true]]);
  button(form, "Sign in to connect").props.onclick();
  await settle();
  assert.deepEqual(panel.named("connect_sign_in"), [{ service: "https://eu.example" }]);

  status = { state: "signing-in", outcome: { id: "s1", state: "signing-in", message: "Finish signing in in your browser." } };
  await clock.advance(2000);
  assert.equal(flow.state.name, "signing-in");
  assert.deepEqual(panel.named("connect_open"), [{ id: "s1" }], "opened once over two polls");
  let tree = connectView(flow, inputs);
  assert.equal(flow.state.message, "Finish signing in in your browser.");
  assert.equal(textOf(all(tree, (n) => n.props.class === "connect-problem")[0]), "the launcher failed (spawn)");
  button(tree, "Open the page again").props.onclick();
  await settle();
  assert.equal(panel.named("connect_open").length, 2);

  status = { state: "connecting", outcome: null };
  await clock.advance(1000);
  assert.deepEqual([flow.state.name, flow.state.taken], ["asking", true]);
  assert.equal(textOf(connectView(flow, inputs)), "Connecting: asking the server…");

  status = { state: "signing-in", outcome: { id: "s1", state: "signing-in", message: "Again." } };
  await clock.advance(1000);
  tree = connectView(flow, inputs);
  button(tree, "Cancel").props.onclick();
  assert.deepEqual(panel.named("connect_stop"), [{ id: "s1" }]);
  assert.equal(flow.state.name, "closed");
  await clock.advance(5000);
  assert.equal(panel.named("connect_status").length, 4);
  // The panel program was told when the flow opened and closed.
  assert.deepEqual(panel.named("connect_mode"), [{ open: true }, { open: false }]);
});

test("a failing command returns to the form with its sentence; an answer after the flow went is ignored", async () => {
  const refused = fakePanel({
    connect_request: () => {
      throw "The agent's state could not be found, so it cannot be asked.";
    },
  });
  const flow = connectFlow(refused, fakeClock(), { inForm: true });
  typeEntry(flow, notEnrolled, "ABCD-1234");
  flow.server = "sink.example";
  submit(flow, notEnrolled);
  await settle();
  assert.deepEqual(flow.state, { name: "form", problem: "The agent's state could not be found, so it cannot be asked." });

  let answer;
  const { panel, clock, flow: going } = await connecting({ connect_status: () => new Promise((r) => (answer = r)) });
  await clock.advance(1000);
  going.dispose();
  answer({ state: "done", outcome: { id: "r1", state: "connected", message: "Connected." } });
  await clock.advance(5000);
  assert.equal(going.state.name, "asking");
  assert.equal(panel.named("connect_status").length, 1);
  assert.deepEqual(panel.named("connect_mode").at(-1), { open: false });
});

test("Escape in the connect form closes only the form", () => {
  const flow = connectFlow(fakePanel(), fakeClock(), { inForm: true });
  const [form] = all(connectView(flow, notEnrolled), (n) => n.tag === "form");
  const key = { key: "Escape", prevented: false, stopped: false, preventDefault() { this.prevented = true; }, stopPropagation() { this.stopped = true; } };
  form.props.onkeydown(key);
  assert.equal(flow.state.name, "closed");
  assert.ok(key.prevented && key.stopped);
  // Closed and not enrolled: the Connect button, disabled with its reason while the view is stale.
  const stale = button(connectView(flow, { ...notEnrolled, stale: true }), "Connect");
  assert.equal(stale.props.disabled, true);
  assert.equal(stale.props.title, "The agent is not running, so it cannot be asked to connect");
  assert.equal(connectView(flow, { ...notEnrolled, enrolled: true }), null);
});

// ---- the leave flow ----

function leaveFlow(panel, clock, intent = { spent: false }) {
  return new LeaveFlow({ invoke: panel.invoke, timers: clock, intent });
}

const enrolled = { enrolled: true, stale: false };

test("the leave intent asks for confirmation once in a page's life", () => {
  const intent = { spent: false };
  const flow = leaveFlow(fakePanel(), fakeClock(), intent);
  flow.see({ enrolled: true, provider: "Example Fibre", leaveIntent: true });
  const tree = leaveView(flow, enrolled);
  assert.equal(textOf(all(tree, (n) => n.props.class === "leave-title")[0]), "Leave Example Fibre?");
  button(tree, "Cancel").props.onclick();
  flow.see({ enrolled: true, provider: "Example Fibre", leaveIntent: true });
  assert.equal(flow.state.name, "closed");
  // The settings opened again: a new flow, the same page.
  const again = leaveFlow(fakePanel(), fakeClock(), intent);
  again.see({ enrolled: true, provider: "Example Fibre", leaveIntent: true });
  assert.equal(again.state.name, "closed");
  assert.equal(textOf(leaveView(again, enrolled)), "Leave this service");
});

test("a leave keeps the service's name while it runs and shows each line of the outcome", async () => {
  let status = { state: "waiting", outcome: null };
  const panel = fakePanel({ leave_request: "l1", leave_status: () => status });
  const clock = fakeClock();
  const flow = leaveFlow(panel, clock);
  flow.see({ enrolled: true, provider: "Example Fibre", leaveIntent: false });
  button(leaveView(flow, enrolled), "Leave this service").props.onclick();
  button(leaveView(flow, enrolled), "Leave").props.onclick();
  await settle();
  assert.deepEqual(panel.calls[0], ["leave_request", undefined]);
  status = { state: "leaving", outcome: null };
  flow.see({ enrolled: true, provider: null, leaveIntent: false });
  await clock.advance(1000);
  assert.equal(textOf(leaveView(flow, enrolled)), "Leaving Example Fibre: telling the service…");

  status = {
    state: "done",
    outcome: { id: "l1", state: "left", message: "Left Example Fibre.\n\nThe identity was set aside.\n  \nLocal history stays." },
  };
  await clock.advance(1000);
  const tree = leaveView(flow, { enrolled: false, stale: false });
  assert.equal(tree.props.class, "leave leave-outcome left");
  assert.equal(tree.props.role, "status");
  assert.deepEqual(
    all(tree, (n) => n.tag === "p").map(textOf),
    ["Left Example Fibre.", "The identity was set aside.", "Local history stays."],
  );
});

test("a leave not taken within 30 s is withdrawn; a failing command offers to try again", async () => {
  const panel = fakePanel({ leave_request: "l1", leave_status: { state: "waiting", outcome: null }, leave_cancel: true });
  const clock = fakeClock();
  const flow = leaveFlow(panel, clock);
  flow.confirm();
  flow.leave();
  await clock.advance(31000);
  assert.deepEqual(panel.named("leave_cancel"), [{ id: "l1" }]);
  let tree = leaveView(flow, enrolled);
  assert.equal(tree.props.class, "leave leave-outcome not-left");
  assert.equal(textOf(all(tree, (n) => n.tag === "p")[0]), notTaken);
  button(tree, "Back").props.onclick();
  assert.equal(flow.state.name, "closed");

  panel.answers.leave_status = () => {
    throw "the panel could not read the answer";
  };
  flow.confirm();
  flow.leave();
  await clock.advance(1000);
  tree = leaveView(flow, enrolled);
  assert.equal(textOf(all(tree, (n) => n.tag === "p")[0]), "Could not ask the agent to leave: the panel could not read the answer");
  button(tree, "Try again").props.onclick();
  assert.equal(flow.state.name, "confirm");
  assert.equal(button(leaveView(flow, { enrolled: true, stale: true }), "Leave").props.disabled, true);
});
