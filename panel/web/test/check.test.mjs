import assert from "node:assert/strict";
import test from "node:test";

import { answered, checkState } from "../assets/check.js";

const now = 1700000000;

test("the check's text and busy state follow its stage, the asked time and the clock", () => {
  const none = { stage: "idle", since: null, asked: null };
  const cases = [
    [{ stage: "running", phase: "upload", since: now - 12 }, null, "Uploading… 12 s", true],
    [{ stage: "running", phase: "download", since: now - 3.9 }, null, "Downloading… 3 s", true],
    [{ stage: "running", phase: "finishing", since: now + 5 }, null, "Finishing… 0 s", true], // never below 0
    [{ stage: "running", phase: null, since: null }, null, "Checking speed… 0 s", true],
    // Phases and stages of a newer agent: a check under way, or nothing the page can name.
    [{ stage: "running", phase: "warming-up", since: now - 2 }, null, "Checking speed… 2 s", true],
    [{ stage: "running", phase: "constructor", since: now - 2 }, null, "Checking speed… 2 s", true],
    [{ stage: "running", phase: "__proto__", since: now - 2 }, null, "Checking speed… 2 s", true],
    [{ stage: "a-tea-break" }, null, "Run a speed check", false],
    [{ stage: "toString" }, null, "Run a speed check", false],
    [{ stage: "settling" }, null, "Waiting for a quiet moment on the connection…", true],
    [{ stage: "no-network" }, null, "Waiting for a network…", true],
    [{ stage: "metered" }, null, "Not run: this connection is metered", false],
    [{ stage: "disabled" }, null, "Checks are turned off by your provider", false],
    [{ stage: "ok", down_mbps: 123.4, up_mbps: 9.87, ping_idle_ms: null, ping_loaded_ms: null }, null,
      "Checked: 123 Mbps down · 9.9 up", false],
    [{ stage: "ok", down_mbps: null, up_mbps: 99.94, ping_idle_ms: 12.34, ping_loaded_ms: 140 }, null,
      "Checked: — Mbps down · 99.9 up · 12.3 ms idle, 140 ms under load", false],
    [{ stage: "ok", down_mbps: 50, up_mbps: 5, ping_idle_ms: 12, ping_loaded_ms: null }, null,
      "Checked: 50.0 Mbps down · 5.0 up", false],
    // An asked check the agent has not reported: a wait of 20 seconds, then the question.
    [none, now - 19, "Starting a check…", true],
    [none, now - 21, "The agent did not answer. Is it running?", false],
    [{ stage: "some-later-word" }, now - 1, "Starting a check…", true],
    [none, null, "Run a speed check", false],
    [undefined, null, "Run a speed check", false],
  ];
  for (const [check, asked, text, busy] of cases) {
    const state = checkState(check, asked, now);
    assert.equal(state.text, text, JSON.stringify(check));
    assert.equal(state.busy, busy, JSON.stringify(check));
  }
});

test("progress is drawn only while a check runs", () => {
  const cases = [
    ["download", { down: "now", up: "todo" }],
    ["upload", { down: "done", up: "now" }],
    ["finishing", { down: "done", up: "done" }],
    [null, { down: "todo", up: "todo" }],
    ["warming-up", { down: "todo", up: "todo" }],
  ];
  for (const [phase, progress] of cases) {
    assert.deepEqual(checkState({ stage: "running", phase, since: now }, null, now).progress, progress, String(phase));
  }
  assert.equal(checkState({ stage: "starting" }, null, now).progress, null);
  assert.equal(checkState({ stage: "ok", down_mbps: 1, up_mbps: 1 }, null, now).progress, null);
});

test("a check counts as answered only when the view reports the time the page asked at", () => {
  assert.equal(answered({ asked: now - 3 }, now - 3), true);
  assert.equal(answered({ asked: now - 9 }, now - 3), false);
  assert.equal(answered({ asked: null }, null), false);
  assert.equal(answered(undefined, now), false);
});
