/*
 * Decides which of a list of instruments are active, swapping them as their measurements change.
 * evaluate gives each a penalty, where lower is better, replaces unusable seats at once and, at
 * longer intervals, lets the best challenger compete with the worst seated instrument. Changes of
 * seat go through set_active, which keeps the win counts, flip history and quarantine in step. The
 * state carries over between calls, so every now must come from the same clock.
 */
#include "tolvaran/model/bench.hpp"

#include <algorithm>

namespace tolvaran::bench {

// ---- penalties ----

std::optional<double> penalty(const Stats* s) {
  // Too few samples give no penalty rather than a low one, so healthy rejects an instrument that
  // has hardly been measured.
  if (s == nullptr || s->count < 8) return std::nullopt;
  const double loss = s->loss.value_or(0.0);
  if (s->p50) {
    const double spread = s->p95 ? *s->p95 - *s->p50 : 0.0;
    // With a p50 of 20, a p95 of 30 and a loss of 0.01 this is 2 + (20 + 10) = 32: loss and spread
    // weigh far more than the median.
    return 0.1 * *s->p50 + (2000.0 * loss + spread);
  }
  // Without a median, loss alone can still be scored: a loss of 1 gives 2000. With neither there
  // is nothing to judge.
  if (loss > 0.0) return 2000.0 * loss;
  return std::nullopt;
}

std::optional<double> penalty(const std::optional<Stats>& s) { return penalty(s ? &*s : nullptr); }

std::optional<double> challenger_penalty(const Stats* s, std::uint64_t minimum, const Stats* reference) {
  const std::optional<double> p = penalty(s);
  if (!p) return std::nullopt;
  if (s->count >= minimum || reference == nullptr) return p;
  // A challenger with fewer samples than the reference may not have shown its tail yet, so its
  // spread is widened towards its maximum, but no further than the reference's spread. With p50
  // 20, p95 24, max 40 and a reference spread of 10, the spread of 4 becomes 10 and the penalty
  // rises by 6. It is never lowered.
  if (s->p50 && s->p95 && s->max && reference->p50 && reference->p95) {
    const double spread = *s->p95 - *s->p50;
    const double reference_spread = std::max(*reference->p95 - *reference->p50, 0.0);
    const double estimate = std::min(spread + std::max(*s->max - *s->p95, 0.0), reference_spread);
    return *p + (std::max(spread, estimate) - spread);
  }
  return p;
}

std::optional<double> challenger_penalty(const std::optional<Stats>& s, std::uint64_t minimum,
                                         const std::optional<Stats>& reference) {
  return challenger_penalty(s ? &*s : nullptr, minimum, reference ? &*reference : nullptr);
}

// ---- Instrument ----

bool Instrument::flapping(double now) const {
  const auto recent = std::count_if(flips.begin(), flips.end(), [&](double t) { return now - t <= Bench::flap_window_s; });
  return recent >= 3;
}

// ---- Bench ----

namespace {

const Stats* find(const StatsMap& stats, const std::string& key) {
  auto it = stats.find(key);
  return it == stats.end() ? nullptr : &it->second;
}

// A missing penalty counts as unhealthy, so a seated instrument without usable figures can be
// replaced.
bool healthy(const std::optional<double>& p) { return p && *p < healthy_below; }

}  // namespace

Bench::Bench(std::span<const Entry> entries) {
  instruments.reserve(entries.size());
  for (const Entry& e : entries) {
    Instrument inst;
    inst.key = e.key;
    inst.target = e.target;
    inst.kind = e.kind;
    // The size is read before the push, so it is this entry's index: the first two entries start
    // active.
    inst.active = instruments.size() < 2;
    instruments.push_back(std::move(inst));
  }
}

void Bench::set_active(Instrument& inst, bool active, double now, std::vector<Change>& changes) {
  // Returning early keeps a call that changes nothing from being counted as a flip.
  if (inst.active == active) return;
  inst.active = active;
  inst.wins = 0;
  // The oldest flip is at the front and makes room for the new one, which is added before the
  // flapping test so that it counts too.
  if (inst.flips.size() >= Instrument::max_flips) inst.flips.erase(inst.flips.begin());
  inst.flips.push_back(now);
  if (inst.flapping(now)) inst.quarantined_until = now + hold_s;
  changes.push_back(Change{inst.key, active});
}

std::vector<Change> Bench::evaluate(const StatsMap& stats, double now) {
  std::vector<Change> changes;
  const std::size_t n = instruments.size();
  std::vector<std::optional<double>> pen(n);
  for (std::size_t i = 0; i < n; ++i) pen[i] = penalty(find(stats, instruments[i].key));

  // Reads the live active flags, so a challenger seated by one repair can't be picked again for
  // the next seat.
  auto eligible = [&](std::size_t i) {
    const Instrument& inst = instruments[i];
    return !inst.active && healthy(pen[i]) && now >= inst.quarantined_until;
  };

  // Quick repair: an unusable seat goes at once to the best eligible challenger.
  std::vector<std::size_t> seated;
  for (std::size_t i = 0; i < n; ++i) {
    if (instruments[i].active) seated.push_back(i);
  }
  for (std::size_t i : seated) {
    if (healthy(pen[i])) continue;
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < n; ++j) {
      if (eligible(j) && (!best || *pen[j] < *pen[*best])) best = j;
    }
    // With no eligible challenger the unusable instrument keeps its seat, so the number of active
    // ones doesn't change.
    if (!best) continue;
    set_active(instruments[i], false, now, changes);
    set_active(instruments[*best], true, now, changes);
  }

  // Repairs above run on every call; the comparison below waits for full_every_s. The time is
  // noted even when there turns out to be nothing to compare.
  if (now - last_full < full_every_s) return changes;

  // Full comparison: the worst seated instrument against the best challenger.
  last_full = now;
  std::vector<std::size_t> a;  // seated, with a penalty
  std::vector<std::size_t> b;  // eligible challengers
  for (std::size_t i = 0; i < n; ++i) {
    if (instruments[i].active) {
      if (pen[i]) a.push_back(i);
    } else if (eligible(i)) {
      b.push_back(i);
    } else {
      instruments[i].wins = 0;
    }
  }
  if (a.empty() || b.empty()) return changes;

  std::size_t worst = a.front();
  for (std::size_t i : a) {
    if (*pen[i] > *pen[worst]) worst = i;
  }
  const Stats* reference = find(stats, instruments[worst].key);
  const std::uint64_t minimum = reference ? reference->count : 0;

  std::vector<double> challenge(n);
  std::size_t best = b.front();
  for (std::size_t i : b) {
    // Present for every eligible challenger: its own penalty is.
    challenge[i] = challenger_penalty(find(stats, instruments[i].key), minimum, reference).value_or(*pen[i]);
    if (challenge[i] < challenge[best]) best = i;
  }
  // Losing the lead costs a challenger its wins, so two wins can't be shared between rivals.
  for (std::size_t i : b) {
    if (i != best) instruments[i].wins = 0;
  }

  // A seated instrument held back for flapping keeps no margin.
  const double threshold = now < instruments[worst].quarantined_until ? *pen[worst] : 0.8 * *pen[worst];
  Instrument& challenger = instruments[best];
  // Against a penalty of 50 the challenger must stay below 40, or below 50 if the seated one is
  // quarantined, in two full comparisons before it takes the seat.
  if (challenge[best] < threshold) {
    challenger.wins += 1;
    if (challenger.wins >= 2) {
      set_active(instruments[worst], false, now, changes);
      set_active(challenger, true, now, changes);
    }
  } else {
    challenger.wins = 0;
  }
  return changes;
}

std::vector<InstrumentView> Bench::snapshot(const StatsMap& stats, double now) const {
  std::vector<InstrumentView> out;
  out.reserve(instruments.size());
  for (const Instrument& inst : instruments) {
    InstrumentView v;
    v.key = inst.key;
    v.target = inst.target;
    v.kind = inst.kind;
    v.active = inst.active;
    v.quarantined = inst.quarantined_until > now;
    // An instrument without statistics is still listed, with its figures left at their defaults.
    if (const Stats* s = find(stats, inst.key)) {
      v.p50 = s->p50;
      v.p95 = s->p95;
      v.jitter = s->jitter;
      v.loss = s->loss;
      v.count = s->count;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> Bench::active_keys() const {
  std::vector<std::string> out;
  for (const Instrument& inst : instruments) {
    if (inst.active) out.push_back(inst.key);
  }
  return out;
}

}  // namespace tolvaran::bench
