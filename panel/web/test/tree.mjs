// Reading the page's drawn element descriptions in the tests: find nodes, their words and buttons,
// and let answered promises settle.
import assert from "node:assert/strict";

// Every node of `tree` (a description, a text or an array) for which `pred` holds.
export function all(tree, pred, out = []) {
  if (tree === null || typeof tree !== "object") return out;
  if (Array.isArray(tree)) {
    for (const t of tree) all(t, pred, out);
    return out;
  }
  if (pred(tree)) out.push(tree);
  for (const c of tree.children) all(c, pred, out);
  return out;
}

export function textOf(node) {
  if (node === null) return "";
  if (typeof node === "string") return node;
  return node.children.map(textOf).join("");
}

// The one button whose words include `words`.
export function button(tree, words) {
  const found = all(tree, (n) => n.tag === "button" && textOf(n).includes(words));
  assert.equal(found.length, 1, `one button "${words}"`);
  return found[0];
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
