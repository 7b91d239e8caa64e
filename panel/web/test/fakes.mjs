// The flows' fakes in the tests: a clock whose timers run only when the test moves time on, and
// a panel program that records each command and answers it from a table.
import { settle } from "./tree.mjs";

export function fakeClock() {
  const clock = { t: 0, next: 1, due: new Map() };
  clock.now = () => clock.t;
  clock.setTimeout = (fn, ms) => {
    clock.due.set(clock.next, { fn, at: clock.t + ms });
    return clock.next++;
  };
  clock.clearTimeout = (id) => clock.due.delete(id);
  // Moves time on by `ms`, running each timer as it falls due and letting answers settle after each.
  clock.advance = async (ms) => {
    const end = clock.t + ms;
    for (;;) {
      await settle();
      let first = null;
      for (const [id, timer] of clock.due) if (timer.at <= end && (first === null || timer.at < first[1].at)) first = [id, timer];
      if (first === null) break;
      clock.t = first[1].at;
      clock.due.delete(first[0]);
      first[1].fn();
    }
    clock.t = end;
    await settle();
  };
  return clock;
}

// answers: command name → a value, or a function of the arguments that answers a value, a
// promise, or throws the failure's sentence. Unlisted commands answer null.
export function fakePanel(answers = {}) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    try {
      return Promise.resolve(typeof answer === "function" ? answer(args) : (answer ?? null));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const named = (cmd) => calls.filter(([c]) => c === cmd).map(([, args]) => args);
  return { answers, calls, invoke, named };
}
