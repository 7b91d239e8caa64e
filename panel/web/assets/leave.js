// The leave flow of the settings panel: make this computer leave the service it is enrolled
// with, after a confirmation. closed → confirm → asking → done, withdrawn when the agent never
// took the request, or error when the panel program could not ask or follow it.
import { h } from "./dom.js";
import { askingView, escapeTo, focusOnShow, notTaken, PolledFlow } from "./polled.js";

export class LeaveFlow extends PolledFlow {
  // options: as for PolledFlow; intent: { spent } shared by every opening of the settings in one
  // page life, so the leave intent asks for confirmation only once.
  constructor({ intent, ...options }) {
    super(options, { status: "leave_status", cancel: "leave_cancel" }, { name: "closed" });
    this.intent = intent;
    this.name = "this service";
  }

  // Follows the view: the name shown while nothing is asked, and the leave intent's confirmation.
  see({ enrolled, provider, leaveIntent }) {
    const name = this.state.name;
    if (name === "closed" || name === "confirm") {
      this.name = typeof provider === "string" && provider !== "" ? provider : "this service";
    }
    if (leaveIntent && enrolled && !this.intent.spent) {
      this.intent.spent = true;
      if (name === "closed") this.set({ name: "confirm" });
    }
  }

  fail(message) {
    this.end({ name: "error", message });
  }

  confirm() {
    this.end({ name: "confirm" });
  }

  close() {
    this.end({ name: "closed" });
  }

  leave() {
    this.ask("leave_request");
  }

  answer(mine, id, status) {
    if (status.state === "done" && (status.outcome ?? null) !== null) {
      this.end({ name: "done", outcome: status.outcome });
      return;
    }
    this.carryOn(mine, id, status.state);
  }
}

// The lines of a message, blank ones dropped, as paragraphs.
function paragraphs(message) {
  return String(message ?? "")
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => h("p", null, line));
}

function outcomeBlock(left, ...body) {
  return h(
    "div",
    { class: `leave leave-outcome ${left ? "left" : "not-left"}`, role: left ? "status" : "alert" },
    ...body,
  );
}

// inputs: { enrolled, stale }.
export function leaveView(flow, { enrolled, stale }) {
  const state = flow.state;
  const name = flow.name;
  switch (state.name) {
    case "closed":
      if (!enrolled) return null;
      return h(
        "div",
        { class: "leave" },
        h(
          "button",
          {
            type: "button",
            class: "leave-action",
            disabled: stale,
            title: stale ? "The agent is not running, so it cannot be asked to leave" : null,
            onclick: () => flow.confirm(),
          },
          "Leave this service",
        ),
      );
    case "confirm":
      return h(
        "div",
        {
          class: "leave leave-confirm",
          role: "group",
          "aria-labelledby": "leave-title",
          onkeydown: escapeTo(() => flow.close()),
        },
        h("div", { class: "leave-title", id: "leave-title" }, `Leave ${name}?`),
        h(
          "ul",
          null,
          h("li", null, `${name} will stop receiving measurements from this computer.`),
          h("li", null, "Local history stays on this computer."),
          h("li", null, "To enrol again you will need a new enrolment link or code."),
        ),
        h(
          "div",
          { class: "leave-buttons" },
          h(
            "button",
            { type: "button", class: "leave-confirm-button", disabled: stale, onclick: () => flow.leave() },
            "Leave",
          ),
          h("button", { type: "button", ref: focusOnShow, onclick: () => flow.close() }, "Cancel"),
        ),
      );
    case "asking":
      return askingView(
        "leave",
        state,
        state.taken ? `Leaving ${name}: telling the service…` : "Leaving: asking the agent…",
      );
    case "done":
      return outcomeBlock(state.outcome.state === "left", paragraphs(state.outcome.message));
    case "withdrawn":
      return outcomeBlock(
        false,
        h("p", null, notTaken),
        h("button", { type: "button", onclick: () => flow.close() }, "Back"),
      );
    case "error":
      return outcomeBlock(
        false,
        h("p", null, "Could not ask the agent to leave: " + state.message),
        h("button", { type: "button", onclick: () => flow.confirm() }, "Try again"),
      );
    default:
      return null;
  }
}
