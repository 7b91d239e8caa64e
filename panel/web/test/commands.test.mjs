import assert from "node:assert/strict";
import test from "node:test";

import { commandCaller, failureText } from "../assets/commands.js";
import { previewAnswers, previewTheme } from "../assets/preview-file.js";

test("a preview answers from its table: a function with the arguments, a value as it is, a missing entry rejects", async () => {
  const seen = [];
  const win = {
    __TOLVARAN_PREVIEW__: { panel_view: (args) => (seen.push(args), { headline: "hi" }), leave_intent: false },
  };
  const invoke = commandCaller(win);
  assert.deepEqual(await invoke("panel_view", { range: "1h" }), { headline: "hi" });
  assert.deepEqual(seen, [{ range: "1h" }]);
  assert.equal(await invoke("leave_intent"), false);
  await assert.rejects(invoke("about"), { message: "no preview value for about" });
});

test("without a preview the call goes over the bridge as one JSON text and its answer is parsed", async () => {
  const posted = [];
  const win = {
    webkit: { messageHandlers: { tolvaran: { postMessage: async (text) => (posted.push(text), '{"a":1}') } } },
  };
  const invoke = commandCaller(win);
  assert.deepEqual(await invoke("fit_height", { height: 300 }), { a: 1 });
  await invoke("dismiss");
  assert.deepEqual(posted, ['{"cmd":"fit_height","args":{"height":300}}', '{"cmd":"dismiss","args":{}}']);

  const failing = { webkit: { messageHandlers: { tolvaran: { postMessage: () => Promise.reject("Invalid panel height") } } } };
  const error = await commandCaller(failing)("fit_height", { height: NaN }).catch((e) => e);
  assert.equal(failureText(error), "Invalid panel height");
});

test("the preview's view by range and its window height", () => {
  const style = new Map();
  const root = { style: { setProperty: (k, v) => style.set(k, v) } };
  const ranged = previewAnswers({ views: { "5m": { n: 5 }, "30m": { n: 30 } } }, root);
  assert.deepEqual(ranged.panel_view({ range: "5m" }), { n: 5 });
  assert.deepEqual(ranged.panel_view(undefined), { n: 30 });
  const whole = { headline: "x" };
  assert.equal(previewAnswers(whole, root).panel_view({ range: "24h" }), whole);
  assert.equal(previewAnswers({ views: {} }, root).panel_view({ range: "1h" }).views !== undefined, true);

  for (const bad of [0, -5, "tall", undefined]) ranged.fit_height({ height: bad });
  assert.equal(style.size, 0);
  assert.equal(ranged.fit_height({ height: 312 }), null);
  assert.equal(style.get("--panel-h"), "312px");

  assert.equal(previewTheme("?view=healthy.json&theme=light"), "light");
  assert.equal(previewTheme("?theme=dark"), "dark");
  assert.equal(previewTheme("?theme=ligth"), null);
  assert.equal(previewTheme(""), null);
});
