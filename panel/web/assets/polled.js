// What the connect and leave flows share: a request that the panel program writes for the
// running agent, followed by asking its status every second until the agent's outcome arrives,
// the request is withdrawn, or the page gives up. A request the agent has not taken within 30
// seconds is withdrawn; only when the withdrawal answers true does nothing change.
//
// Every request takes a new run number; leaving the request (a final answer, a failure, the
// person closing it or the flow going away) takes another, so a scheduled poll is cancelled and
// any answer that arrives afterwards is ignored. At most one poll is outstanding: the next one is
// scheduled only once the previous answer was handled.
import { failureText } from "./commands.js";
import { h } from "./dom.js";

export const pollEveryMs = 1000;
export const waitingMostMs = 30000;

export const notTaken = "The agent did not take the request, so nothing was changed. Is it running?";

// The flows' clock and timers, from the page's window.
export function windowTimers(win) {
  return {
    setTimeout: (fn, ms) => win.setTimeout(fn, ms),
    clearTimeout: (id) => win.clearTimeout(id),
    now: () => Date.now(),
  };
}

export class PolledFlow {
  // invoke(cmd, args) → promise; timers: { setTimeout, clearTimeout, now } in milliseconds;
  // onChange() redraws; onBusy(underWay) whenever a request starts or stops being under way.
  // commands: the status and withdraw commands' names; first: the state it starts in.
  constructor({ invoke, timers, onChange, onBusy }, commands, first) {
    this.invoke = invoke;
    this.timers = timers;
    this.onChange = onChange ?? (() => {});
    this.onBusy = onBusy ?? (() => {});
    this.commands = commands;
    this.state = first;
    this.run = 0;
    this.timer = null;
    this.started = 0;
    this.busy = false;
  }

  // A request is under way exactly while the flow is asking.
  set(state) {
    this.state = state;
    const busy = state.name === "asking";
    if (busy !== this.busy) {
      this.busy = busy;
      this.onBusy(busy);
    }
    this.changed();
    this.onChange();
  }

  // Called after every change of state.
  changed() {}

  stop() {
    this.run += 1;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  // Leaves the request for `state`.
  end(state) {
    this.stop();
    this.set(state);
  }

  dispose() {
    this.stop();
  }

  // Asks `command` for a new request; its answer is the id to follow.
  ask(command, args) {
    this.stop();
    const mine = this.run;
    this.started = this.timers.now();
    this.set({ name: "asking", id: null, taken: false, slow: false });
    this.invoke(command, args).then(
      (id) => {
        if (mine !== this.run || this.state.name !== "asking") return;
        this.set({ ...this.state, id });
        this.schedule(mine);
      },
      (e) => mine === this.run && this.fail(failureText(e)),
    );
  }

  schedule(mine) {
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.poll(mine);
    }, pollEveryMs);
  }

  poll(mine) {
    const id = this.state.id;
    this.invoke(this.commands.status, { id }).then(
      (status) => mine === this.run && this.answer(mine, id, status ?? {}),
      (e) => mine === this.run && this.fail(failureText(e)),
    );
  }

  // What every status answer that did not end the request does: taken and slow while asking, the
  // withdrawal of a request still waiting after 30 seconds, and the next poll.
  carryOn(mine, id, word) {
    const elapsed = this.timers.now() - this.started;
    if (this.state.name === "asking") {
      const taken = this.state.taken || word !== "waiting";
      const slow = elapsed > waitingMostMs;
      if (taken !== this.state.taken || slow !== this.state.slow) this.set({ ...this.state, taken, slow });
    }
    if (word !== "waiting" || elapsed <= waitingMostMs) {
      this.schedule(mine);
      return;
    }
    this.invoke(this.commands.cancel, { id }).then(
      (withdrawn) => {
        if (mine !== this.run) return;
        if (withdrawn === true) this.end({ name: "withdrawn" });
        else this.schedule(mine);
      },
      (e) => mine === this.run && this.fail(failureText(e)),
    );
  }
}

// Keeps an Escape pressed inside a form or a question from reaching any other Escape handling.
export function escapeTo(close) {
  return (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    close();
  };
}

// Focuses a field or button once it is in the page (after the panel's own focus on opening).
export function focusOnShow(el) {
  if (el !== null) queueMicrotask(() => el.focus());
}

// The progress line of a request being asked (class `cls`): `words`, and once 30 seconds have
// passed, that the page is still waiting.
export function askingView(cls, state, words) {
  return h(
    "div",
    { class: cls, "aria-busy": "true" },
    h("p", { role: "status" }, words + (state.slow ? " Still waiting for the agent." : "")),
  );
}
