import assert from "node:assert/strict";
import test from "node:test";

import { startsDrag } from "../assets/drag.js";

// An element known by the selector parts it matches, inside its parents.
function element(matches, parent = null) {
  return {
    closest(selector) {
      const wanted = selector.split(",").map((s) => s.trim());
      for (let e = this; e !== null; e = e.parent) if (e.matches.some((m) => wanted.includes(m))) return e;
      return null;
    },
    matches,
    parent,
  };
}

test("which presses in the header start a drag", () => {
  const header = element(["[data-drag-region]"]);
  const brand = element(["b"], element(["span"], header));
  const button = element(["button"], header);
  const icon = element(["svg"], button);
  const focusable = element(['[tabindex]:not([tabindex="-1"])'], header);
  const cases = [
    [{ button: 0, detail: 1, target: brand }, true],
    [{ button: 0, detail: 0, target: header }, true],
    [{ button: 0, detail: 2, target: brand }, false],
    [{ button: 2, detail: 1, target: brand }, false],
    [{ button: 0, detail: 1, target: button }, false],
    [{ button: 0, detail: 1, target: icon }, false],
    [{ button: 0, detail: 1, target: focusable }, false],
  ];
  for (const [event, drags] of cases) assert.equal(startsDrag(event), drags, JSON.stringify({ ...event, target: event.target.matches }));
});
