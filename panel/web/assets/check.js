// The state of a speed check the person asked for, as the status view and the more menu show it:
// its text, whether it is busy and, while it runs, how far it got.
import { msText } from "./format.js";

// How long an asked check may go unreported before the page says the agent did not answer.
export const answerWaitSeconds = 20;

const phaseWords = { download: "Downloading…", upload: "Uploading…", finishing: "Finishing…" };

const settled = {
  starting: ["Starting a check…", true],
  settling: ["Waiting for a quiet moment on the connection…", true],
  outage: ["Waiting for the connection to come back…", true],
  "no-network": ["Waiting for a network…", true],
  paused: ["Not run: measurement is paused", false],
  failed: ["The check did not finish. Run it again", false],
  discarded: ["The network changed during the check. Run it again", false],
  metered: ["Not run: this connection is metered", false],
  disabled: ["Checks are turned off by your provider", false],
};

const given = (v) => v !== null && v !== undefined;

// A speed figure: "—" for none, whole megabits from 100 up, else one decimal.
export function speedText(mbps) {
  if (!given(mbps) || !Number.isFinite(mbps)) return "—";
  return mbps >= 100 ? String(Math.round(mbps)) : mbps.toFixed(1);
}

// Whether the view reports the check the page asked for at `asked` (then the page forgets it).
export function answered(check, asked) {
  return given(asked) && check?.asked === asked;
}

// { text, busy, progress } for the view's `check` record, the time the page asked for a check
// (null when it asked none or its check was answered) and the page's clock `now` (Unix seconds).
// progress is { down, up } with "todo", "now" or "done" while a check runs, else null.
export function checkState(check, asked, now) {
  const stage = check?.stage;
  if (stage === "running") {
    const since = given(check.since) ? check.since : now;
    const seconds = Math.max(0, Math.floor(now - since));
    // Only the phases named here have words of their own: any other word, even one that names a
    // property every object has, is a check under way.
    const phase = Object.hasOwn(phaseWords, check.phase ?? "") ? phaseWords[check.phase] : "Checking speed…";
    return {
      text: `${phase} ${seconds} s`,
      busy: true,
      progress: progressOf(check.phase),
    };
  }
  if (stage === "ok") {
    let text = `Checked: ${speedText(check.down_mbps)} Mbps down · ${speedText(check.up_mbps)} up`;
    if (given(check.ping_idle_ms) && given(check.ping_loaded_ms)) {
      text += ` · ${msText(check.ping_idle_ms)} idle, ${msText(check.ping_loaded_ms)} under load`;
    }
    return { text, busy: false, progress: null };
  }
  if (Object.hasOwn(settled, stage ?? "")) {
    const [text, busy] = settled[stage];
    return { text, busy, progress: null };
  }
  if (given(asked)) {
    if (now - asked < answerWaitSeconds) return { text: "Starting a check…", busy: true, progress: null };
    return { text: "The agent did not answer. Is it running?", busy: false, progress: null };
  }
  return { text: "Run a speed check", busy: false, progress: null };
}

function progressOf(phase) {
  if (phase === "download") return { down: "now", up: "todo" };
  if (phase === "upload") return { down: "done", up: "now" };
  if (phase === "finishing") return { down: "done", up: "done" };
  return { down: "todo", up: "todo" };
}
