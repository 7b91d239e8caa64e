import assert from "node:assert/strict";
import test from "node:test";

import { Poller, pollMs } from "../assets/poll.js";

// A command whose answers the test gives, one per call, in any order.
function pending() {
  const calls = [];
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject }));
  return { calls, invoke };
}

function fakeTimers() {
  const timers = { next: 1, live: new Map() };
  timers.setInterval = (fn, ms) => (timers.live.set(timers.next, { fn, ms }), timers.next++);
  timers.clearInterval = (id) => timers.live.delete(id);
  timers.tick = () => [...timers.live.values()].forEach((t) => t.fn());
  return timers;
}

const settle = () => new Promise((r) => setImmediate(r));

test("an answer for the range the user has left is dropped", async () => {
  const { calls, invoke } = pending();
  const timers = fakeTimers();
  const views = [];
  const poller = new Poller({ invoke, timers, onView: (v) => views.push(v), onError: () => assert.fail() });
  poller.start("30m");
  poller.start("1h");
  assert.deepEqual(calls.map((c) => c.args.range), ["30m", "1h"]);
  calls[1].resolve({ history_range: "1h" });
  calls[0].resolve({ history_range: "30m" });
  await settle();
  assert.deepEqual(views, [{ history_range: "1h" }]);
  assert.equal(timers.live.size, 1);
  assert.equal([...timers.live.values()][0].ms, pollMs);
});

test("polls do not wait for each other and only the newest answer or failure counts", async () => {
  const { calls, invoke } = pending();
  const timers = fakeTimers();
  const seen = [];
  const poller = new Poller({
    invoke,
    timers,
    onView: (v) => seen.push(["view", v]),
    onError: (t) => seen.push(["error", t]),
  });
  poller.start("5m");
  timers.tick();
  assert.equal(calls.length, 2);
  calls[1].reject(new Error("the agent's state could not be read"));
  calls[0].resolve({ n: 0 });
  await settle();
  timers.tick();
  calls[2].resolve({ n: 2 });
  await settle();
  assert.deepEqual(seen, [["error", "the agent's state could not be read"], ["view", { n: 2 }]]);

  poller.stop();
  assert.equal(timers.live.size, 0);
});
