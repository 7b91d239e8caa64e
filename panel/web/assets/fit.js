// Keeps the window as tall as the page's content. The content block's height (plus its 2-pixel
// frame) and the window's own chrome are asked of `fit_height`; when the window cannot grow that
// far, the chart gives up the shortfall down to its least height, and after that the page turns
// tight. The chrome (the window's height above the page) is measured once, after the first fit.

export const chartDefault = 84;
export const chartLeast = 44;
const settleQuietMs = 150;
const settleLimitMs = 1500;
const chromeMost = 64;

// Waits until the window has settled at `applied` and answers its inner height. `before` is the
// inner height read before the fit was asked. win: { innerHeight, addEventListener,
// removeEventListener, requestAnimationFrame, setTimeout, clearTimeout }.
export function settledHeight(win, applied, before) {
  return new Promise((resolve) => {
    if (Math.abs(applied - before) <= 1) {
      win.requestAnimationFrame(() => resolve(win.innerHeight));
      return;
    }
    let quiet = null;
    let limit = null;
    const finish = (height) => {
      win.removeEventListener("resize", onResize);
      if (quiet !== null) win.clearTimeout(quiet);
      win.clearTimeout(limit);
      resolve(height);
    };
    const restartQuiet = () => {
      if (quiet !== null) win.clearTimeout(quiet);
      quiet = win.setTimeout(() => finish(win.innerHeight), settleQuietMs);
    };
    const onResize = () => restartQuiet();
    win.addEventListener("resize", onResize);
    limit = win.setTimeout(() => finish(win.innerHeight !== before ? win.innerHeight : applied), settleLimitMs);
    if (win.innerHeight !== before) restartQuiet();
  });
}

export class Fitter {
  // invoke(cmd, args) → promise; win as for settledHeight; onChange() redraws the page after the
  // chart height or tight mode changed; remeasure() measures the content block again.
  constructor({ invoke, win, onChange, remeasure }) {
    this.invoke = invoke;
    this.win = win;
    this.onChange = onChange;
    this.remeasure = remeasure;
    this.chartHeight = chartDefault;
    this.tight = false;
    this.lastAsked = 0;
    this.sequence = 0;
    this.chrome = null;
  }

  // The content block now measures `height` pixels.
  measure(height) {
    if (!(height > 0)) {
      this.lastAsked = 0;
      return null;
    }
    const content = Math.ceil(height + 2);
    if (content === this.lastAsked) return null;
    this.lastAsked = content;
    const asked = content + (this.chrome ?? 0);
    const before = this.win.innerHeight;
    const mine = ++this.sequence;
    return this.invoke("fit_height", { height: asked }).then(
      (answer) => this.answered(answer, asked, before, mine),
      () => {},
    );
  }

  answered(answer, asked, before, mine) {
    if (typeof answer === "number" && answer + 1 < asked) {
      const shortfall = Math.ceil(asked - answer);
      const next = Math.max(chartLeast, this.chartHeight - shortfall);
      if (next < this.chartHeight) this.chartHeight = next;
      else this.tight = true;
      this.onChange();
      return null;
    }
    if (this.chrome !== null) return null;
    const applied = typeof answer === "number" ? answer : asked;
    return settledHeight(this.win, applied, before).then((inner) => {
      if (mine !== this.sequence || this.chrome !== null) return;
      const chrome = Math.ceil(applied - inner);
      this.chrome = chrome > 1 && chrome <= chromeMost ? chrome : 0;
      if (this.chrome > 0) {
        this.lastAsked = 0;
        this.remeasure();
      }
    });
  }
}

// The settings, report and support panels: each asks for its content's height (scroll height
// plus 4) whenever it changes, never less than `floor`. Answers a function that stops watching.
export function watchPanelHeight(element, floor, invoke, Observer = globalThis.ResizeObserver) {
  const ask = () => invoke("fit_height", { height: Math.max(element.scrollHeight + 4, floor) }).catch(() => {});
  ask();
  const observer = new Observer(ask);
  observer.observe(element);
  return () => observer.disconnect();
}
