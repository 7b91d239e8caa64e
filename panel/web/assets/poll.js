// The 2-second poll of the view object. Every poll is numbered; only the answer of the latest
// one is kept, so an answer for a range the user has left, or one overtaken by a newer poll,
// is dropped. A poll does not wait for the one before it.

export const pollMs = 2000;

export class Poller {
  // invoke(cmd, args) → promise; onView(view) and onError(text) get the accepted answers;
  // timers: { setInterval, clearInterval }.
  constructor({ invoke, onView, onError, timers, errorText }) {
    this.invoke = invoke;
    this.onView = onView;
    this.onError = onError;
    this.timers = timers;
    this.errorText = errorText ?? ((e) => String(e?.message ?? e));
    this.sequence = 0;
    this.interval = null;
    this.range = null;
  }

  // Polls `range` at once and then every 2 seconds; a poll still under way is dropped.
  start(range) {
    this.stop();
    this.range = range;
    this.poll();
    this.interval = this.timers.setInterval(() => this.poll(), pollMs);
  }

  stop() {
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.interval = null;
    this.sequence += 1;
  }

  poll() {
    const mine = ++this.sequence;
    return this.invoke("panel_view", { range: this.range }).then(
      (view) => {
        if (mine === this.sequence) this.onView(view);
      },
      (error) => {
        if (mine === this.sequence) this.onError(this.errorText(error));
      },
    );
  }
}
