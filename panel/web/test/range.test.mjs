import assert from "node:assert/strict";
import test from "node:test";

import { narrowedRange, rangeKey, rangeLabels, storedRange, storeRange } from "../assets/range.js";

function storage(initial) {
  const items = new Map(initial === undefined ? [] : [[rangeKey, initial]]);
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
}

test("the stored range: the old 1m reads as 5m and stays stored as it was", () => {
  const s = storage("1m");
  const start = storedRange(s);
  assert.deepEqual(start, { range: "5m", stored: true });
  assert.equal(rangeLabels[start.range], "5 min");
  assert.equal(s.items.get(rangeKey), "1m");
});

test("what else a store may hold", () => {
  const cases = [
    [undefined, "30m", false],
    ["24h", "24h", true],
    ["5m", "5m", true],
    ["2h", "30m", false],
    ["", "30m", false],
  ];
  for (const [held, range, stored] of cases) assert.deepEqual(storedRange(storage(held)), { range, stored }, String(held));
  const broken = { getItem: () => { throw new Error("private mode"); }, setItem: () => { throw new Error("full"); } };
  assert.deepEqual(storedRange(broken), { range: "30m", stored: false });
  assert.doesNotThrow(() => storeRange(broken, "1h"));
  assert.deepEqual(storedRange(null), { range: "30m", stored: false });
});

test("the first view narrows to 5m while its measured points cover less than five minutes", () => {
  const points = (n, extra = []) => [...Array.from({ length: n }, (_, i) => ({ t: i * 60, loss: 0 })), ...extra];
  const unmeasured = [{ t: 1, loss: null }, { t: 2 }];
  const cases = [
    [{ bucket_seconds: 60, chart: points(4, unmeasured) }, "5m"],
    [{ bucket_seconds: 60, chart: points(5) }, null],
    [{ chart: points(4) }, "5m"], // no bucket length: 60 s
    [{ chart: points(5) }, null],
    [{ bucket_seconds: 5, chart: points(59) }, "5m"],
    [{ bucket_seconds: 5, chart: points(60) }, null],
    [{ bucket_seconds: 60 }, "5m"],
  ];
  for (const [view, expected] of cases) assert.equal(narrowedRange(view), expected, JSON.stringify(view).slice(0, 60));
});
