// Which presses in the header move the window: the primary button, not the second press of a
// double click, and not on anything the user can press, type in or focus.

const interactive =
  'button, a, input, select, textarea, label, summary, [role="button"], [role="link"], [role="tab"], ' +
  '[contenteditable]:not([contenteditable="false"]), [tabindex]:not([tabindex="-1"])';

export function startsDrag(event) {
  if (event.button !== 0 || event.detail > 1) return false;
  const target = event.target;
  if (target == null || typeof target.closest !== "function") return false;
  return target.closest(interactive) === null;
}
