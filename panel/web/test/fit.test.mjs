import assert from "node:assert/strict";
import test from "node:test";

import { Fitter, chartDefault, chartLeast, settledHeight } from "../assets/fit.js";

// A window whose timers and frames the test runs.
function fakeWindow(innerHeight) {
  const win = { innerHeight, listeners: new Set(), timers: new Map(), next: 1, frames: [] };
  win.addEventListener = (_, fn) => win.listeners.add(fn);
  win.removeEventListener = (_, fn) => win.listeners.delete(fn);
  win.setTimeout = (fn, ms) => (win.timers.set(win.next, { fn, ms }), win.next++);
  win.clearTimeout = (id) => win.timers.delete(id);
  win.requestAnimationFrame = (fn) => win.frames.push(fn);
  win.fire = (ms) => {
    for (const [id, t] of [...win.timers]) if (t.ms === ms) (win.timers.delete(id), t.fn());
  };
  return win;
}

const settle = () => new Promise((r) => setImmediate(r));

test("a window that stays short shrinks the chart by each shortfall, never below its least, then turns tight", async () => {
  for (const short of [15, 100]) {
    const win = fakeWindow(520);
    const asked = [];
    const heights = [];
    let content = 400;
    const fitter = new Fitter({
      invoke: async (cmd, args) => (asked.push(args.height), args.height - short),
      win,
      onChange: () => heights.push(fitter.tight ? "tight" : fitter.chartHeight),
      remeasure: () => {},
    });
    // The content shrinks with the chart, as the page's does.
    for (let i = 0; i < 10 && !fitter.tight; i += 1) {
      await fitter.measure(content - (chartDefault - fitter.chartHeight));
      await settle();
    }
    const expected = short === 15 ? [69, 54, 44, "tight"] : [44, "tight"];
    assert.deepEqual(heights, expected, `${short} short`);
    assert.ok(heights.every((hgt) => hgt === "tight" || hgt >= chartLeast));
    assert.equal(asked[0], 402);
  }
});

test("an unchanged or empty content block asks nothing; the chrome is measured once and added", async () => {
  const win = fakeWindow(300);
  const asked = [];
  let remeasured = 0;
  const fitter = new Fitter({
    invoke: async (cmd, args) => (asked.push(args.height), args.height),
    win,
    onChange: () => assert.fail("the window was tall enough"),
    remeasure: () => remeasured++,
  });
  const first = fitter.measure(349.2);
  assert.equal(fitter.measure(349.6), null); // the same 352 pixels
  assert.equal(fitter.measure(0), null);
  assert.equal(fitter.lastAsked, 0);
  await settle();
  // The window grew to 352 but the page inside it only to 324: 28 pixels of chrome.
  win.innerHeight = 324;
  for (const fn of win.listeners) fn();
  win.fire(150);
  await first;
  assert.equal(fitter.chrome, 28);
  assert.equal(remeasured, 1);
  await fitter.measure(349.2);
  assert.deepEqual(asked, [352, 380]);
});

test("settling: a window at the height already reads at the next frame; one that never resizes ends after the limit", async () => {
  const still = fakeWindow(300);
  const atOnce = settledHeight(still, 300.5, 300);
  still.innerHeight = 301;
  still.frames.forEach((f) => f());
  assert.equal(await atOnce, 301);

  const stuck = fakeWindow(300);
  const late = settledHeight(stuck, 420, 300);
  stuck.fire(1500);
  assert.equal(await late, 420);
  assert.equal(stuck.listeners.size, 0);
  assert.equal(stuck.timers.size, 0);

  const moved = fakeWindow(300);
  const grown = settledHeight(moved, 420, 280); // already changed when the wait begins
  moved.fire(150);
  assert.equal(await grown, 300);
});
