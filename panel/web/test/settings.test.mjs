import assert from "node:assert/strict";
import test from "node:test";

import { ageText, bytesText, saveMostMs, Settings, settingsView } from "../assets/settings.js";
import { fakeClock, fakePanel } from "./fakes.mjs";
import { all, button, settle, textOf } from "./tree.mjs";

const at = 1700000000;

function viewWith(change = {}) {
  return {
    brand: "Acme",
    agent_version: "0.1.81",
    at,
    enrolled: true,
    provider: "Example Fibre",
    stale: false,
    notices: { outages: true, wifi: true, quality: false },
    ...change,
  };
}

const about = (change = {}) => ({
  tagline: "Your connection, measured.",
  site: "acme.example",
  footprint: { history_bytes: 999, history_from: at - 36 * 3600, checks_week: 0, check_bytes_week: 0 },
  home_services: [],
  ...change,
});

// An open settings panel over `view`, with the panel program answering from `answers`.
async function opened(view, answers = {}, more = {}) {
  const panel = fakePanel({ about: about(), ...answers });
  const clock = fakeClock();
  const state = { view, settings: null };
  state.settings = new Settings({ invoke: panel.invoke, timers: clock, redraw: () => {}, view, intent: { spent: false }, zone: "", ...more });
  state.settings.see(view, false);
  const actions = { invoke: panel.invoke, closeSettings: () => (actions.closed = true) };
  await settle();
  const draw = () => settingsView(state, actions);
  const show = (next) => {
    state.view = next;
    state.settings.see(next, false);
  };
  return { panel, clock, state, draw, show, actions };
}

const marked = (tree, mark) => all(tree, (n) => n.props[mark] !== undefined);
const switchOf = (tree, key) => all(tree, (n) => n.props["data-notice"] === key)[0];

// ---- the words ----

test("sizes go up in steps of 1000 with one decimal below 10", () => {
  const cases = [
    [999, "999 bytes"],
    [1000, "1.0 KB"],
    [12345678, "12 MB"],
    [9500000, "9.5 MB"],
    [10000, "10 KB"],
    [0, "0 bytes"],
    [-5, "0 bytes"],
    [1e12, "1.0 TB"],
    [2.5e16, "25000 TB"],
  ];
  for (const [bytes, text] of cases) assert.equal(bytesText(bytes), text, String(bytes));
});

test("the history's age is counted in whole days", () => {
  const cases = [
    [36 * 3600, "1 day"],
    [23 * 3600, "under a day"],
    [72 * 3600, "3 days"],
    [-3600, "under a day"],
  ];
  for (const [age, text] of cases) assert.equal(ageText(at - age, at), text, String(age));
});

// ---- the switches ----

test("a switch saved but not seen in a view within 10 s shows Not saved; Retry saves it again until a view shows it", async () => {
  const { panel, clock, draw, show } = await opened(viewWith());
  switchOf(draw(), "outages").props.onchange();
  const saved = { outages: false, wifi: true, quality: false };
  assert.deepEqual(panel.named("set_notices"), [saved]);
  let tree = draw();
  assert.equal(marked(tree, "aria-label").filter((n) => n.props.class === "settings-saving").length, 1);
  assert.equal(switchOf(tree, "outages").props.checked, false, "the switch shows the change being saved");
  assert.ok(["outages", "wifi", "quality"].every((key) => switchOf(tree, key).props.disabled === true));

  // A view that still shows the old switches does not settle it.
  await clock.advance(saveMostMs - 1);
  show(viewWith());
  assert.ok(!textOf(draw()).includes("Not saved"));
  await clock.advance(1);
  tree = draw();
  const [failed] = all(tree, (n) => n.props.class === "settings-failed");
  assert.equal(failed.props.role, "alert");
  assert.equal(textOf(failed), "Not savedRetry");
  assert.equal(switchOf(tree, "outages").props.checked, true, "back to what the agent shows");
  assert.equal(all(tree, (n) => n.props.class === "settings-saving").length, 0);

  button(tree, "Retry").props.onclick();
  assert.deepEqual(panel.named("set_notices"), [saved, saved]);
  assert.ok(!textOf(draw()).includes("Not saved"));
  show(viewWith({ notices: saved }));
  await clock.advance(saveMostMs);
  tree = draw();
  assert.ok(!textOf(tree).includes("Not saved"));
  assert.equal(all(tree, (n) => n.props.class === "settings-saving").length, 0);
  assert.equal(switchOf(tree, "outages").props.checked, false);
  assert.equal(switchOf(tree, "outages").props.disabled, false);
});

test("a failing save is not saved at once, and a view that shows its switches clears the failure", async () => {
  const { draw, show } = await opened(viewWith(), {
    set_notices: () => {
      throw "the request could not be written";
    },
  });
  switchOf(draw(), "quality").props.onchange();
  await settle();
  assert.ok(textOf(draw()).includes("Not saved"));
  show(viewWith({ notices: { outages: true, wifi: true, quality: true } }));
  assert.ok(!textOf(draw()).includes("Not saved"));
});

test("a stale view disables the switches and the leave button; no notices, no switches", async () => {
  const stale = await opened(viewWith({ stale: true }));
  const tree = stale.draw();
  assert.ok(["outages", "wifi", "quality"].every((key) => switchOf(tree, key).props.disabled === true));
  assert.equal(button(tree, "Leave this service").props.disabled, true);
  const none = await opened(viewWith({ notices: null }));
  assert.ok(!textOf(none.draw()).includes("Notifications"));
});

// ---- the footprint, the service and about ----

test("the footprint shows the history's age and size and the week's checks", async () => {
  const cases = [
    [{}, "1 day · 999 bytes", "none this week"],
    [{ history_from: at - 23 * 3600, checks_week: 3, check_bytes_week: 12345678 }, "under a day · 999 bytes", "3 this week · 12 MB"],
    [{ history_from: null, history_bytes: 1000 }, "1.0 KB", "none this week"],
  ];
  for (const [change, history, checks] of cases) {
    const footprint = { ...about().footprint, ...change };
    const { draw } = await opened(viewWith(), { about: about({ footprint }) });
    const tree = draw();
    assert.equal(textOf(marked(tree, "data-footprint-history")[0]), history);
    assert.equal(textOf(marked(tree, "data-footprint-checks")[0]), checks);
  }
  // No view time: the size alone.
  const { draw } = await opened(viewWith({ at: null }));
  assert.equal(textOf(marked(draw(), "data-footprint-history")[0]), "999 bytes");
});

test("about names the brand, version and site; a failed about leaves the footprint and links out", async () => {
  const { panel, draw } = await opened(viewWith());
  const [block] = marked(draw(), "data-about");
  assert.equal(block.props["aria-label"], "About Acme");
  assert.equal(textOf(all(block, (n) => n.props.class === "about-name")[0]), "Acme0.1.81");
  assert.equal(textOf(all(block, (n) => n.props.class === "about-tagline")[0]), "Your connection, measured.");
  const links = marked(block, "data-site");
  assert.deepEqual(links.map((l) => [l.props["data-site"], textOf(l)]), [["/", "acme.example"], ["/ai-agents", "Use with an AI assistant"]]);
  links[1].props.onclick();
  assert.deepEqual(panel.named("open_site"), [{ page: "/ai-agents" }]);
  assert.deepEqual(panel.named("about"), [undefined]);

  const failing = await opened(viewWith({ enrolled: false }), {
    about: () => {
      throw "no";
    },
  });
  const tree = failing.draw();
  assert.equal(marked(tree, "data-footprint").length, 0);
  assert.equal(marked(tree, "data-site").length, 0);
  assert.ok(textOf(tree).includes("This computer is not enrolled with a service; its measurements stay on it."));
  assert.equal(button(tree, "Connect").props.class, "connect-action");
});

test("the panel names the provider and cannot be closed while a leave is under way", async () => {
  const { state, draw } = await opened(viewWith(), { leave_request: () => new Promise(() => {}) });
  assert.ok(textOf(draw()).includes("This computer sends its measurements to Example Fibre."));
  assert.equal(button(draw(), "Back").props.disabled, false);
  state.settings.leave.confirm();
  state.settings.leave.leave();
  assert.equal(state.settings.busy, true);
  assert.equal(button(draw(), "Back").props.disabled, true);
});

test("Escape closes the leave question, then the panel, and does nothing while a leave is under way", async () => {
  const { state, draw, actions } = await opened(viewWith(), { leave_request: () => new Promise(() => {}) });
  let handled = 0;
  const escape = () =>
    all(draw(), (n) => n.props.class === "scroll")[0].props.onkeydown({
      key: "Escape",
      preventDefault: () => (handled += 1),
      stopPropagation: () => {},
    });
  state.settings.leave.confirm();
  escape();
  assert.equal(state.settings.leave.state.name, "closed");
  assert.equal(actions.closed, undefined);
  escape();
  assert.equal(actions.closed, true);
  actions.closed = undefined;
  state.settings.leave.confirm();
  state.settings.leave.leave();
  escape();
  assert.equal(state.settings.leave.state.name, "asking");
  assert.equal(actions.closed, undefined);
  // Every press was the panel's to handle, none went on to close the window.
  assert.equal(handled, 3);
});

test("the connect intent opens the form with the home services; an about answer after closing is dropped", async () => {
  const services = [{ region: "Europe", url: "https://eu.example", zones: ["Europe/"] }];
  const { draw } = await opened(viewWith({ enrolled: false }), { about: about({ home_services: services }) }, { connectIntent: true });
  const tree = draw();
  assert.equal(all(tree, (n) => n.tag === "form")[0].props.class, "connect connect-form");
  assert.equal(button(tree, "Sign in to connect").props.class, "connect-go");
  assert.equal(all(tree, (n) => n.props.name === "connect-region").length, 0, "one service: no region choice");

  let answer;
  const panel = fakePanel({ about: () => new Promise((r) => (answer = r)) });
  const settings = new Settings({ invoke: panel.invoke, timers: fakeClock(), redraw: () => {}, view: viewWith(), intent: { spent: false } });
  settings.close();
  answer(about());
  await settle();
  assert.equal(settings.about, null);
  assert.deepEqual(panel.named("connect_mode"), [{ open: false }, { open: false }]);
});
