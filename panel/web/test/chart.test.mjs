import assert from "node:assert/strict";
import test from "node:test";

import {
  barOf,
  chartGeometry,
  chartInputs,
  chartScale,
  nowText,
  pointAt,
  readoutText,
  scaleText,
} from "../assets/chart.js";

test("an empty chart keeps its grid, base line and a scale of 11 ms", () => {
  const input = chartInputs({ at: 7200 });
  assert.equal(scaleText(chartScale(input.points)), "11 ms");
  const g = chartGeometry(input, 340, 84);
  // Base line at 83; grid lines at a quarter, half and three quarters of 80 pixels.
  assert.deepEqual(g.grid, [63.5, 43.5, 23.5]);
  assert.equal(g.base, 83);
  assert.deepEqual([g.bars, g.shades, g.ticks], [[], [], []]);
  // Defaults: the hour before `at`, one point a minute, the legend's own names.
  assert.deepEqual([input.from, input.to, input.bucket, input.label], [3600, 7200, 60, "last hour"]);
  assert.deepEqual(input.legend, ["local", "past router", ""]);
});

test("the scale is the tallest bar with headroom", () => {
  const cases = [
    [[{ t: 0, total: 40, local: 5, wan: 35 }], 40],
    [[{ t: 0, total: 20, local: 5, wan: 30 }], 35], // local + wan above total
    [[{ t: 0, local: 25 }], 25],
    [[{ t: 0, local: 2, total: 4, wan: 2 }], 10],
  ];
  for (const [points, top] of cases) assert.equal(chartScale(points), top * 1.08, JSON.stringify(points));
});

test("each point's bar, shading and loss tick", () => {
  const cases = [
    [{ t: 0, local: 5, total: 40 }, { local: 5, past: 0, tunnel: false }], // past not separable
    [{ t: 0, local: null, total: 30 }, { local: 0, past: 30, tunnel: false }],
    [{ t: 0, local: 4, total: null }, { local: 4, past: 0, tunnel: false }],
    [{ t: 0, local: 4, total: 20, wan: 16, vpn: true }, { local: 4, past: 16, tunnel: true }],
    [{ t: 0, local: null, total: null, loss: 0.2 }, null],
  ];
  for (const [p, bar] of cases) assert.deepEqual(barOf(p), bar, JSON.stringify(p));

  // Four points a minute apart over 240 s in a 241-pixel box: a bucket of 60 pixels.
  const input = chartInputs({
    chart_from: 0,
    chart_to: 240,
    bucket_seconds: 60,
    chart: [
      { t: 0, local: null, total: null, loss: 0.2 },
      { t: 60, local: 5, total: 40, wan: null, loss: 0 },
      { t: 120, local: null, total: 30, wan: null, loss: 0.5 },
      { t: 180, local: 4, total: 20, wan: 16, vpn: true, loss: 0 },
    ],
  });
  const g = chartGeometry(input, 241, 84);
  const y = (v) => 83 - (80 * v) / (40 * 1.08);
  // Nothing answered: shaded over its bucket, no bar.
  assert.deepEqual(g.shades, [{ x: 0, y: 3, width: 60, height: 80 }]);
  assert.deepEqual(g.bars.map((b) => b.index), [1, 2, 3]);
  // Total without a separable past: only the local part, from the base line.
  assert.deepEqual(g.bars[0].parts, [{ seg: "local", x: 60, y: y(5), width: 59, height: 83 - y(5) }]);
  // Total without local: the whole total as the past part, standing on the base line.
  assert.deepEqual(g.bars[1].parts, [{ seg: "past", x: 120, y: y(30), width: 59, height: 83 - y(30) }]);
  // Both parts, on a tunnel: a 1-pixel gap between them.
  assert.deepEqual(g.bars[2].parts[1], { seg: "tunnel", x: 180, y: y(20), width: 59, height: y(4) - 1 - y(20) });
  // A loss tick only where a total was measured.
  assert.deepEqual(g.ticks, [{ x: 119, y: 75, width: 2, height: 8 }]);
});

test("the pointer selects the point whose bucket centre is nearest, within one and a half buckets", () => {
  const points = [{ t: 0 }, { t: 60 }, { t: 300 }];
  const cases = [
    [30, 0],
    [60, 0], // a tie between 0 and 60: the earlier point
    [61, 1],
    [180, 1],
    [181, null], // nearest is still the second, 91 s from its centre
    [240, 2],
    [420, 2],
    [421, null],
    [-60, 0],
    [-61, null],
  ];
  for (const [t, index] of cases) assert.equal(pointAt(points, t, 60), index, String(t));
  assert.equal(pointAt([], 0, 60), null);
});

test("the read-out of a point", () => {
  const t = 1700000045; // 22:14:05 UTC
  const cases = [
    [{ t, local: null, total: null, loss: 0.2 }, false, 3600, "23:14 · nothing answered"],
    [{ t, local: null, total: null, loss: 0 }, true, 0, "22:14:05 · no measurement"],
    [{ t, local: 5, total: 40, wan: null, loss: 0 }, false, 0,
      "22:14 · past router not separable: the router answered slower · local 5.0 ms"],
    [{ t, local: 2.04, total: 120, wan: 118, loss: 0.034 }, false, 0,
      "22:14 · past router 118 ms · local 2.0 ms · loss 3%"],
    [{ t, local: 3, total: 20, wan: 17, vpn: true }, false, -3600, "21:14 · tunnel 17.0 ms · local 3.0 ms"],
    [{ t, local: 3, total: null, loss: 1 }, true, 0, "22:14:05 · past router nothing answered · local 3.0 ms · loss 100%"],
  ];
  for (const [p, live, offset, text] of cases) assert.equal(readoutText(p, live, offset), text);
});

test("the current figures over the chart", () => {
  assert.equal(nowText({ p50: 18.46, p95: 130.2, jitter: 2 }), "now p50 18.5 ms · p95 130 ms · jitter 2.0 ms");
  assert.equal(nowText({ p50: null, p95: null, jitter: null }), "now p50 — · p95 — · jitter —");
});
