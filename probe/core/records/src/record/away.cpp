#include "tolvaran/core/record/away.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "tolvaran/base/seconds.hpp"

namespace tolvaran::away {

namespace {

struct KindTexts {
  std::string_view reason;
  std::string_view detail;
  std::string_view withdrawal;
};

// By GaspKind value.
constexpr std::array<KindTexts, 3> texts{{
    {"sleep", "the machine was going to sleep", "the machine announced sleep and did not sleep"},
    {"shutdown", "the machine was shutting down", "the machine announced a shutdown and did not shut down"},
    {"agent-stop", "the agent was being stopped", "the agent announced a stop and did not stop"},
}};

const KindTexts& texts_of(GaspKind k) { return texts[static_cast<std::size_t>(k)]; }

std::int64_t plus_one(std::int64_t t) { return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1; }

}  // namespace

std::string_view reason(std::optional<GaspKind> kind) { return kind ? texts_of(*kind).reason : "unknown"; }

std::string_view detail(std::optional<GaspKind> kind) {
  return kind ? texts_of(*kind).detail : "the agent was not running";
}

std::string_view withdrawal_detail(GaspKind kind) { return texts_of(kind).withdrawal; }

std::optional<GaspKind> gasp_kind_of(std::string_view word) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].reason == word) return static_cast<GaspKind>(i);
  return std::nullopt;
}

EventRecord Return::record() const {
  const std::int64_t ts = whole_seconds(start);
  const std::int64_t ended = std::max(whole_seconds(end), plus_one(ts));
  return EventRecord::away(ts, ended, std::string(reason(cause)), std::string(detail(cause)));
}

EventRecord gasp_record(GaspKind kind, double at) {
  return EventRecord::away(whole_seconds(at), std::nullopt, std::string(reason(kind)),
                           std::string(detail(kind)));
}

EventRecord withdrawal_record(GaspKind kind, double at) {
  const std::int64_t ts = whole_seconds(at);
  return EventRecord::away(ts, ts, std::string(reason(kind)), std::string(withdrawal_detail(kind)));
}

// ---- AwayWatch ----

AwayWatch AwayWatch::seeded(std::optional<double> last_alive, std::optional<std::pair<GaspKind, double>> departure) {
  AwayWatch w;
  w.last_alive_ = last_alive;
  if (departure) w.gasp(departure->first, departure->second);
  return w;
}

std::optional<Return> AwayWatch::alive_at(double wall, double awake) {
  if (clock_pair_ && last_alive_) {
    const auto [wall0, awake0] = *clock_pair_;
    const double wall_step = wall - wall0;
    const double awake_step = awake - awake0;
    // A sleep moves both clocks alike. Steps that part mean the wall clock was set: the previous
    // heartbeat is put where it lies on the new wall clock.
    if (std::fabs(wall_step - awake_step) > clock_set_s)
      last_alive_ = wall - awake_step - std::max(wall0 - *last_alive_, 0.0);
  }
  clock_pair_ = {wall, awake};
  return alive(wall);
}

std::optional<Return> AwayWatch::alive(double now) {
  if (!last_alive_) {
    last_alive_ = now;
    return std::nullopt;
  }
  const double last = *last_alive_;
  const double gap = now - last;
  if (!std::isnan(now) && !(now <= last)) last_alive_ = now;

  if (gap < gap_s) {
    // The loop ran on: a departure announced long enough ago did not come.
    if (gasp_kind_ && now - gasp_at_ > gasp_grace_s) withdraw();
    return std::nullopt;
  }

  // A gap of 5 s or more (or one that is not a number).
  settled_at_ = now + settle_s;
  const std::optional<GaspKind> kind = std::exchange(gasp_kind_, std::nullopt);
  if (kind && gasp_at_ <= now) {
    // The gasp explains the gap when it came at most 45 s before the loop stopped, or after.
    if (gasp_at_ >= last - gasp_grace_s) return Return{gasp_at_, now, kind};
    withdrawn_ = Withdrawn{*kind, gasp_at_};
  }
  // A gasp dated after now is dropped without a withdrawal.
  if (gap >= unexplained_s) return Return{last, now, std::nullopt};
  return std::nullopt;
}

}  // namespace tolvaran::away
