import assert from "node:assert/strict";
import test from "node:test";

import {
  drawsStrip,
  gridColumns,
  legSeries,
  msBand,
  signalReadings,
  signalZone,
  sparkGeometry,
  sparkScale,
  stripGeometry,
  stripLabel,
} from "../assets/spark.js";

// Points 5 seconds apart ending at t = 1000, each made by `make(i)`.
const points = (n, make) => Array.from({ length: n }, (_, i) => ({ t: 1000 - (n - 1 - i) * 5, ...make(i) }));

test("a run that crosses 15 ms splits into two segments sharing the point halfway between", () => {
  // Three entries across a 110-pixel box: x at 5.5, 55, 104.5; plot height 25 under a 50 ms top.
  const g = sparkGeometry([10, 20, 30], 110, 38, 50);
  assert.equal(g.segments.length, 2);
  const [ok, warn] = g.segments;
  assert.equal(ok.band, "ok");
  assert.equal(warn.band, "warn");
  // y(10) = 5.5 + 25 − 5 = 25.5, y(20) = 20.5; halfway: (30.25, 23).
  assert.equal(ok.line, "M5.50 25.50 L30.25 23.00");
  assert.equal(warn.line, "M30.25 23.00 L55.00 20.50 L104.50 15.50");
  assert.equal(ok.area, "M5.50 30.50 L5.50 25.50 L30.25 23.00 L30.25 30.50 Z");
  assert.deepEqual(g.marker, { x: 104.5, y: 15.5, band: "warn", down: false });
  assert.deepEqual(g.dots, []);
});

test("runs, dots, down spans and the marker", () => {
  // 5 entries over 46 pixels: a step of 8.75.
  const g = sparkGeometry([60, null, "down", "down", 5], 46, 38, 50);
  // A lone value is a dot, drawn at the top when above the scale.
  assert.deepEqual(g.dots, [
    { x: 5.5, y: 5.5, band: "bad" },
    { x: 40.5, y: 28, band: "ok" },
  ]);
  assert.deepEqual(g.downs, [{ x: 22, y: 31, width: 10.75, height: 3 }]);
  assert.equal(g.segments.length, 0);
  assert.deepEqual(g.marker, { x: 40.5, y: 28, band: "ok", down: false });
  // A down mark last is a "bad" marker on the down line.
  assert.deepEqual(sparkGeometry([1, "down"], 20, 38, 50).marker, { x: 14.5, y: 32.5, band: "bad", down: true });
  assert.equal(sparkGeometry([1, 2, null], 20, 38, 50).marker, null);
  // Nothing until the width is known.
  assert.equal(sparkGeometry([1, 2], 0, 38, 50), null);
  assert.equal(sparkGeometry([], 100, 38, 50), null);
});

test("the bands of latency and of the signal", () => {
  const ms = [[15, "ok"], [15.01, "warn"], [50, "warn"], [50.1, "bad"], [0, "ok"]];
  for (const [v, band] of ms) assert.equal(msBand(v), band, String(v));
  const dbm = [[-67, "ok"], [-68, "warn"], [-75, "warn"], [-76, "bad"], [-30, "ok"]];
  for (const [v, zone] of dbm) assert.equal(signalZone(v), zone, String(v));
});

test("a leg's series from the spark points", () => {
  const local = { t: 1, local: 2, total: 20, wan: 18, isp: 6, beyond: 12, loss: 0 };
  const cases = [
    // [point, series, entry]
    [local, "local", 2],
    [local, "wan", 18],
    [local, "beyond", 12],
    [local, "isp", 6],
    [local, "tunnel", null],
    // On a VPN the tunnel series counts the point and the others leave it out.
    [{ ...local, vpn: true }, "tunnel", 18],
    [{ ...local, vpn: true }, "isp", null],
    [{ ...local, vpn: true }, "wan", null],
    [{ ...local, vpn: true }, "beyond", null],
    // Measured but nothing answered: a down mark; not measured: nothing.
    [{ t: 1, local: null, total: null, loss: 1 }, "local", "down"],
    [{ t: 1, local: 2, total: null, loss: 1 }, "wan", "down"],
    [{ t: 1, local: 2, total: 20, loss: null }, "wan", null],
    [{ t: 1, local: 2, total: 20, wan: null, loss: 0 }, "wan", null],
    // Per-leg losses, when the point has them, decide what was measured.
    [{ t: 1, local: null, total: 20, wan: 18, loss: 0, local_loss: null, total_loss: 0 }, "local", null],
    [{ t: 1, local: 2, total: null, loss: 0, local_loss: 0, total_loss: null }, "wan", null],
    [{ t: 1, local: 2, total: null, loss: null, local_loss: 0, total_loss: 1 }, "wan", "down"],
  ];
  for (const [p, series, entry] of cases) {
    const entries = legSeries([p], series);
    assert.equal(entries === null ? null : entries[35], entry, `${series} ${JSON.stringify(p)}`);
  }
  // 36 entries from the newest points, filled at the front.
  const long = legSeries(points(40, (i) => ({ local: i, loss: 0 })), "local");
  assert.equal(long.length, 36);
  assert.equal(long[0], 4);
  const short = legSeries(points(2, () => ({ local: 3, loss: 0 })), "local");
  assert.deepEqual(short.slice(33), [null, 3, 3]);
  // All 36 entries empty: no series, and the leg draws its dotted line.
  assert.equal(legSeries(points(36, () => ({ local: 3, loss: null })), "local"), null);
});

test("the common scale and the grid of stops and legs", () => {
  assert.equal(sparkScale([[1, 2, "down", null], null]), 50);
  assert.equal(sparkScale([[1, 80], [120, null]]), 120);
  assert.equal(gridColumns(2, 1), "84px minmax(0, 1fr) 84px");
  assert.equal(gridColumns(4, 3), "72px minmax(0, 1fr) 72px minmax(0, 1fr) 72px minmax(0, 1fr) 72px");
  assert.equal(gridColumns(3, 1), "84px minmax(0, 1fr) 84px 84px");
});

test("the signal strip: bars, the newest bar, marks inside its three minutes, the label", () => {
  const spark = points(36, (i) => ({ sig: i === 0 ? -95 : i === 35 ? -60 : i === 20 ? -67 : null }));
  const readings = signalReadings(spark);
  // 361 pixels: a step of 10, bars 3 wide (0.66 × step, at most 3).
  const marks = [
    { ts: 1000 - 175 - 20, kind: "roam", text: "older" },
    { ts: 1000 - 175 + 0.5, kind: "band", text: "Moved to 5 GHz" }, // step −0.4
    { ts: 1000 + 4.5, kind: "drop", text: "Dropped" }, // step 35.4
  ];
  const g = stripGeometry(readings, marks, 1000, 361, true);
  assert.deepEqual(g.rail, { x1: 4, x2: 357, y: 13.75 });
  assert.deepEqual(
    g.bars.map((b) => [b.x, b.height, b.zone, b.now]),
    [
      [4, 2, "bad", false], // −95 dBm still draws 2 pixels
      [204, 14 * (23 / 60), "ok", false],
      [354, 14 * (30 / 60), "ok", true],
    ],
  );
  assert.equal(g.bars[0].rx, 0.8);
  // The older mark is left out; the others sit on their steps, clamped to the rail.
  assert.deepEqual(
    g.marks.map((m) => [m.kind, m.x, m.hitX, m.hitWidth]),
    [
      ["band", 4, 1, 6],
      ["drop", 357, 354, 6],
    ],
  );
  assert.equal(stripGeometry(readings, marks, 1000, 361, false).bars[2].now, false);
  assert.equal(stripGeometry(readings, [], 1000, 0, true), null);
  // A narrow strip: bars as wide as a step, never under half a pixel.
  assert.equal(stripGeometry(readings, [], 1000, 46, true).bars[0].width, 35 / 35);
  assert.equal(stripGeometry(readings, [], 1000, 20, true).bars[0].width, 0.5);

  assert.equal(
    stripLabel(readings, g.marks),
    "Wi-Fi signal, the last three minutes: −95 to −60 dBm · now −60 dBm · Moved to 5 GHz · Dropped",
  );
  const older = signalReadings(points(36, (i) => ({ sig: i === 3 ? -70.4 : null })));
  assert.equal(stripLabel(older, []), "Wi-Fi signal, the last three minutes: −70 dBm · no reading now");
  assert.equal(stripLabel(signalReadings([]), []), "Wi-Fi signal, the last three minutes: no reading");
});

test("the strip is drawn only beside a local first leg, on a route of three stops, with a reading", () => {
  const route = [{ kind: "machine" }, { kind: "router" }, { kind: "internet" }];
  const hops = [{ series: "local" }, { series: "wan" }];
  const spark = points(40, (i) => ({ sig: i === 2 ? -50 : null }));
  const recent = points(40, (i) => ({ sig: i === 39 ? -50 : null }));
  assert.equal(drawsStrip({ route, hops, spark: recent }), true);
  assert.equal(drawsStrip({ route, hops, spark }), false); // the reading is older than 36 points
  assert.equal(drawsStrip({ route: route.slice(1), hops, spark: recent }), false);
  assert.equal(drawsStrip({ route, hops: [{ series: "tunnel" }], spark: recent }), false);
});
