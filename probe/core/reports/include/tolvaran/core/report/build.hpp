// Building a report: the gathered inputs of one window become the finished report value. The
// window is cut again from the export time, the rows, tests and events are kept, ordered and rid
// of the LAN gateway's address, the figures are computed, the fault is read from them (outages
// before slowness), and the summary's sentences are filled from the built-in report words.
//
// Building is pure: it reads no file, clock or database, only its argument and the word table,
// and it always gives a report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/core/report/figures.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/report/words.hpp"
#include "tolvaran/model/apps.hpp"

namespace tolvaran::reportfile {

// The per-app verdicts below good, most severe first ("bad" before "at-risk"), then by the least
// headroom (in the total order of doubles); the order among equals is kept.
std::vector<const apps::Verdict*> below_good(std::span<const apps::Verdict> verdicts);

// The seconds in which spans of `a` and of `b` overlap, each list merged first.
std::int64_t overlap_seconds(std::vector<Span> a, std::vector<Span> b);

// The local clock times of the first five spans ("14:02–14:04", or "14:02" when start and end
// read alike), joined with ", ", then " and N more" for the rest; absent for no spans.
std::optional<std::string> fmt_times(std::span<const Span> spans, std::int32_t tz_offset_s);

// What the fault is read from.
struct ClassifyInputs {
  MinuteCounts minutes;
  Outages outages;
  std::span<const Span> router_spans;
  std::span<const Span> drop_spans;
  bool split = false;
  std::optional<platform::IfaceKind> link;  // the report network's link; none without one
  std::span<const apps::Verdict* const> below_good;
  const apps::Measured* measured = nullptr;
};

struct Classification {
  Fault fault = Fault::unknown;
  bool outages = false;  // an outage decided the fault
  bool slow = false;     // per-app slowness decided it
  friend bool operator==(const Classification&, const Classification&) = default;
};

// The first rule that applies decides: too little read; a phone's hotspot, a VPN or a refused
// router probe for the given share of the read minutes; router outages (the Wi-Fi's own when at
// least half their time coincides with the Wi-Fi dropping); outages past the router, by leg;
// nothing below good; else the leg most below-good verdicts blame.
Classification classify(const ClassifyInputs& in, const Rules& rules);

// The report of the gathered inputs.
Report build(const Gathered& gathered);

}  // namespace tolvaran::reportfile
