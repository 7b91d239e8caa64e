// A small element description and the one routine that makes the page's elements match it, so
// that a redraw every two seconds keeps the elements (and with them focus, hover and the size
// watchers) that did not change.
//
// h(tag, props, ...children): props are attributes (false, null and undefined leave one out,
// true sets it empty), `on<event>` handlers, `style` as an object of CSS properties (custom
// properties included), `key` to tell siblings apart, and `ref`, called with the element when
// it is made and with null and the element when it goes. Children are descriptions, texts,
// numbers or arrays; null, false and true are skipped. An element with `paint` draws its own
// content: it is called with the element after every render that keeps or makes it, and the
// element's children are left to it.

const svgSpace = "http://www.w3.org/2000/svg";

export function h(tag, props, ...children) {
  return { tag, props: props ?? {}, children: flatten(children, []) };
}

function flatten(list, out) {
  for (const c of list) {
    if (c === null || c === undefined || c === false || c === true) continue;
    if (Array.isArray(c)) flatten(c, out);
    else out.push(typeof c === "object" ? c : String(c));
  }
  return out;
}

// Makes the children of `parent` match `tree` (one description, a text or an array).
export function render(parent, tree) {
  const refs = [];
  const next = flatten([tree], []);
  patchChildren(parent, parent.__described ?? [], next, parent.namespaceURI === svgSpace, refs);
  parent.__described = next;
  for (const [ref, el, gone] of refs) ref(el, gone);
}

function same(a, b) {
  if (typeof a === "string" || typeof b === "string") return typeof a === typeof b;
  return a.tag === b.tag && a.props.key === b.props.key;
}

function patchChildren(parent, before, after, svg, refs) {
  const nodes = Array.from(parent.childNodes);
  for (let i = 0; i < after.length; i += 1) {
    const old = before[i];
    const now = after[i];
    const node = nodes[i];
    if (old === undefined || node === undefined) {
      parent.appendChild(create(now, svg, refs));
    } else if (!same(old, now)) {
      released(old, node, refs);
      parent.replaceChild(create(now, svg, refs), node);
    } else if (typeof now === "string") {
      if (old !== now) node.nodeValue = now;
    } else {
      const inSvg = svg || now.tag === "svg";
      setProps(node, old.props, now.props);
      if (typeof now.props.paint === "function") refs.push([now.props.paint, node]);
      else patchChildren(node, old.children, now.children, inSvg, refs);
    }
  }
  for (let i = nodes.length - 1; i >= after.length; i -= 1) {
    if (before[i] !== undefined) released(before[i], nodes[i], refs);
    parent.removeChild(nodes[i]);
  }
}

function create(d, svg, refs) {
  if (typeof d === "string") return document.createTextNode(d);
  const inSvg = svg || d.tag === "svg";
  const el = inSvg ? document.createElementNS(svgSpace, d.tag) : document.createElement(d.tag);
  setProps(el, {}, d.props);
  for (const c of d.children) el.appendChild(create(c, inSvg, refs));
  if (typeof d.props.ref === "function") refs.push([d.props.ref, el]);
  if (typeof d.props.paint === "function") refs.push([d.props.paint, el]);
  return el;
}

function released(d, node, refs) {
  if (typeof d === "string") return;
  if (typeof d.props.paint !== "function") d.children.forEach((c, i) => released(c, node.childNodes[i], refs));
  if (typeof d.props.ref === "function") refs.push([d.props.ref, null, node]);
}

function setProps(el, before, after) {
  for (const name of Object.keys(before)) {
    if (name in after) continue;
    if (name.startsWith("on")) setHandler(el, name, null);
    else if (name === "style") el.removeAttribute("style");
    else if (name !== "key" && name !== "ref" && name !== "paint") el.removeAttribute(name);
  }
  for (const [name, value] of Object.entries(after)) {
    if (name === "key" || name === "ref" || name === "paint") continue;
    if (name.startsWith("on")) setHandler(el, name, value);
    else if (name === "style") setStyle(el, before.style, value);
    else if (name === "value" || name === "checked") {
      if (el[name] !== value) el[name] = value;
    } else if (value === false || value === null || value === undefined) el.removeAttribute(name);
    else {
      const text = value === true ? "" : String(value);
      if (el.getAttribute(name) !== text) el.setAttribute(name, text);
    }
  }
}

function setStyle(el, before, after) {
  const old = before && typeof before === "object" ? before : {};
  if (typeof after === "string") {
    el.setAttribute("style", after);
    return;
  }
  for (const prop of Object.keys(old)) if (!(prop in (after ?? {}))) el.style.removeProperty(prop);
  for (const [prop, value] of Object.entries(after ?? {})) {
    if (value === null || value === undefined) el.style.removeProperty(prop);
    else if (el.style.getPropertyValue(prop) !== String(value)) el.style.setProperty(prop, String(value));
  }
}

// One listener per event kind on an element, calling whatever handler the latest draw gave.
function setHandler(el, name, fn) {
  const type = name.slice(2).toLowerCase();
  el.__handlers ??= {};
  if (!(type in el.__handlers)) el.addEventListener(type, (e) => el.__handlers[type]?.(e));
  el.__handlers[type] = fn ?? null;
}
