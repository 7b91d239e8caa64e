/*
 * Shared groundwork for the MCP tools: it reads arguments, settles the period asked about,
 * shortens addresses, fits an answer to a size and reads networks from the history. Errors travel
 * as sentences in `std::unexpected`, while the cause of a history failure goes to the log.
 * `parse_period` builds on `arg_text` and `whole_now`, and `fit_answer` calls a renderer until its
 * output fits. `known_networks` and `newest_network` produce the map and the fingerprint that
 * `network_answer` takes.
 */
#include "tolvaran/agent/mcp/toolbox.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/store/history_open.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view tools_target = "tolvaran_agent::mcp::tools";
constexpr std::string_view history_unread = "This computer's Tolvaran history cannot be read.";
constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();

// The state files the tools read, named in this one place.

}  // namespace

std::int64_t whole_now(double now) {
  if (std::isnan(now)) return 0;
  const double down = std::floor(now);
  // As a double this literal rounds to 2^63, one past the largest int64, so `>=` catches values
  // whose cast would be undefined. NaN would fail both comparisons, which is why it is tested
  // first.
  if (down >= 9223372036854775807.0) return max_i64;
  if (down <= -9223372036854775808.0) return min_i64;
  return static_cast<std::int64_t>(down);
}

// An absent key and a null both give an empty optional, and another type gives an error. An empty
// string counts as given and goes on to the caller.
std::expected<std::optional<std::string>, std::string> arg_text(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(fmt::format("`{}` must be a string.", key));
  return std::optional<std::string>(v->as_string());
}

// Reads the arguments, picks the two ends from whichever were given, then clamps them to what the
// agent keeps. With `to` = 10000 and no `span`, a `default_len` of 3600 gives 6400 to 10000 before
// clamping.
std::expected<Period, std::string> parse_period(const json::Value& arguments, const ToolContext& context,
                                                std::int64_t default_len) {
  std::optional<std::int64_t> span, from, to;
  auto span_text = arg_text(arguments, "span");
  if (!span_text) return std::unexpected(span_text.error());
  if (*span_text) {
    auto s = clock::parse_span(**span_text);
    if (!s) return std::unexpected(s.error());
    span = *s;
  }
  for (auto [key, slot] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    auto t = arg_text(arguments, key);
    if (!t) return std::unexpected(t.error());
    if (!*t) continue;
    auto read = clock::parse_time(**t, context.tz_offset_s);
    if (!read) return std::unexpected(read.error());
    *slot = *read;
  }
  const std::int64_t now = whole_now(context.now);
  const std::int64_t len = span.value_or(default_len);
  Period p;
  if (from && to) {
    if (span) return std::unexpected(std::string("Give `span` with `from` or with `to`, not with both."));
    p.from = *from;
    p.to = *to;
  } else if (from) {
    p.from = *from;
    // `default_len` plays no part when only `from` is given: without a span the period runs up to
    // now.
    p.to = span ? clock::add_saturating(*from, *span) : now;
  } else if (to) {
    p.to = *to;
    p.from = clock::add_saturating(*to, -len);
  } else {
    p.to = now;
    p.from = clock::add_saturating(now, -len);
  }
  if (p.from >= p.to) {
    return std::unexpected(fmt::format("The period's start, {}, must come before its end, {}.",
                                       time_text(context, p.from), time_text(context, p.to)));
  }
  if (p.to > now) {
    p.notes.emplace_back("The period ends now: nothing is measured ahead of time.");
    p.to = now;
    // Pulling the end back to now empties a period that lay wholly ahead, so the order is checked
    // again.
    if (p.from >= p.to) {
      return std::unexpected(fmt::format(
          "The period starts at {}, which is ahead of now: nothing is measured ahead of time.", time_text(context, p.from)));
    }
  }
  const std::int64_t floor = clock::add_saturating(now, -kept_seconds);
  // `<=` because a period ending exactly at the floor would be empty once its start is raised
  // there. Past this check, raising the start keeps it before the end.
  if (p.to <= floor) {
    return std::unexpected(
        fmt::format("The agent keeps seven days, back to {}, and that period is older.", time_text(context, floor)));
  }
  if (p.from < floor) {
    p.notes.push_back(fmt::format("The agent keeps seven days, so the period starts at {}.", time_text(context, floor)));
    p.from = floor;
  }
  return p;
}

std::string time_text(const ToolContext& context, std::int64_t unix_seconds) {
  return clock::time_text(unix_seconds, context.tz_offset_s);
}

std::string one_line(std::string_view text) {
  const std::string flat = utf8::one_line(text);
  const std::string_view trimmed = utf8::trim(flat);
  const std::string_view first = utf8::first_chars(trimmed, 300);
  if (first.size() == trimmed.size()) return std::string(trimmed);
  return std::string(first) + "\u2026";
}

std::optional<std::string> left_out_note(std::size_t kept, std::size_t total, std::string_view noun,
                                         std::size_t cap) {
  // With 100 kept of 130 the note speaks of the 30 oldest, so a renderer has to drop from the old
  // end.
  if (kept >= total) return std::nullopt;
  return fmt::format("The {} oldest of {} {} are left out to keep this answer under {} characters; ask for a "
                     "shorter period.",
                     total - kept, total, noun, cap);
}

std::optional<double> one_decimal(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return round_half_even(1, *x);
}

std::string decimal_text(double x) {
  std::string text = json::format_f64_plain(x);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so an ellipsis, three bytes
    // long, counts as one character against the cap.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string too_long_error(std::size_t cap) {
  return fmt::format("The answer would be longer than the {} characters this server returns; ask for a shorter period.",
                     cap);
}

// Tries the whole answer, then one with no items, then searches between them for the largest count
// that fits. The search relies on the length not shrinking as more items are kept. Each try
// carries its own note, so the note counts against the cap.
ToolResult fit_answer(std::size_t total, std::string_view noun, std::size_t cap, const Render& render) {
  const auto make = [&](std::size_t kept) { return render(kept, left_out_note(kept, total, noun, cap)); };
  const auto fits = [&](const std::string& answer) { return char_count(answer) <= cap; };
  auto all = make(total);
  if (!all) return std::unexpected(std::string(unwritable_error));
  if (fits(*all)) return std::move(*all);
  // An empty list has nothing to drop, and returning here keeps `total - 1` below from wrapping
  // around.
  if (total == 0) return std::unexpected(too_long_error(cap));
  auto best = make(0);
  if (!best) return std::unexpected(std::string(unwritable_error));
  if (!fits(*best)) return std::unexpected(too_long_error(cap));
  std::size_t lo = 0;
  // The full count has already failed. Through the loop, `best` holds the answer rendered for
  // `lo`, and counts above `hi` are taken not to fit.
  std::size_t hi = total - 1;
  while (lo < hi) {
    // Rounds up so the range shrinks each time: with `lo` 5 and `hi` 6, rounding down would pick 5
    // again and never end. It also keeps `mid` at 1 or more, so `mid - 1` cannot wrap.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    auto answer = make(mid);
    if (!answer) return std::unexpected(std::string(unwritable_error));
    if (fits(*answer)) {
      best = std::move(answer);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::move(*best);
}

void NetworkAnswer::write_kind(json::Writer& w, const wire::NetworkKind& kind) { w.string(kind_phrase(kind)); }

std::string_view kind_phrase(wire::NetworkKind kind) {
  switch (kind) {
    case wire::NetworkKind::private_: return "a router";
    case wire::NetworkKind::tether: return "a phone's hotspot";
    case wire::NetworkKind::public_: return "a router with a public address";
  }
  return "a router";
}

// Keeps the first two octets of an IPv4 address or the first two groups of an IPv6 one. Text that
// is no address gives the ellipsis alone and is not echoed.
std::string short_address(std::string_view text) {
  const std::string trimmed(utf8::trim(text));
  in_addr v4{};
  in6_addr v6{};
  const auto four = [](const unsigned char* b) { return fmt::format("{}.{}.\u2026", b[0], b[1]); };
  if (::inet_pton(AF_INET, trimmed.c_str(), &v4) == 1) return four(reinterpret_cast<const unsigned char*>(&v4));
  if (::inet_pton(AF_INET6, trimmed.c_str(), &v6) != 1) return "\u2026";
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 has its octets in the last four bytes, so it is shown in the
  // IPv4 form.
  if (std::equal(std::begin(mapped), std::end(mapped), b)) return four(b + 12);
  // Written out again so that the colons are found in one canonical spelling, whatever the input
  // looked like. A leading "::" leaves both parts empty and gives "::…".
  char written[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, written, sizeof written) == nullptr) return "\u2026";
  const std::string_view form(written);
  const std::size_t first = form.find(':');
  const std::size_t second = first == std::string_view::npos ? first : form.find(':', first + 1);
  if (second == std::string_view::npos) return "\u2026";
  return fmt::format("{}:{}:\u2026", form.substr(0, first), form.substr(first + 1, second - first - 1));
}

NetworkAnswer network_answer(const KnownNetworks& known, std::string_view fingerprint, wire::NetworkKind kind,
                             const std::optional<std::string>& current, const ToolContext& context) {
  NetworkAnswer a;
  a.kind = kind;
  const auto found = known.find(fingerprint);
  if (found == known.end()) {
    // A network missing from the map still gets an answer, with a placeholder id and no times; its
    // kind and `current` are set all the same.
    a.id = "n?";
  } else {
    const KnownNetwork& n = found->second;
    a.id = n.id;
    a.first_seen = time_text(context, n.first);
    a.last_seen = time_text(context, n.last);
    if (n.public_ip) {
      a.public_address = short_address(*n.public_ip);
      a.country = n.country;
    }
  }
  a.current = current && *current == fingerprint;
  return a;
}

NetworkAnswer network_answer_of_entry(const reportfile::NetworkEntry& entry, const KnownNetworks& known,
                                      const std::optional<std::string>& current, const ToolContext& context) {
  NetworkAnswer a = network_answer(known, entry.fingerprint, entry.kind, current, context);
  a.link = std::string(entry.link.word());
  a.minutes = entry.minutes;
  return a;
}

namespace tools {

std::expected<std::optional<store::Store>, std::string> open_history(const StateDir& state_dir) {
  auto opened = store::open_history_read_only(StateDir(state_dir).history_db());
  if (opened) return std::move(*opened);
  if (opened.error().refusal == store::HistoryRefusal::not_regular) {
    return std::unexpected(std::string("The history is not a regular file, so it was not read."));
  }
  log::get(tools_target)->warn("mcp: history: {}", opened.error().text());
  return std::unexpected(std::string(history_unread));
}

std::optional<std::string> newest_network(store::Store* history) {
  if (history == nullptr) return std::nullopt;
  auto row = history->last_minute();
  // A failed read, an empty history and a minute without a network all give no value, and
  // `network_answer` then marks nothing as current.
  if (!row || !*row || !(*row)->network) return std::nullopt;
  return (*row)->network->fingerprint;
}

std::expected<KnownNetworks, std::string> known_networks(store::Store* history) {
  KnownNetworks known;
  if (history == nullptr) return known;
  auto kept = history->kept_networks();
  if (!kept) return std::unexpected(history_read_failed(kept.error()));
  for (store::KeptNetwork& n : *kept) {
    KnownNetwork k;
    k.id = fmt::format("n{}", n.number);
    k.public_ip = std::move(n.public_ip);
    if (k.public_ip) k.country = std::move(n.country);
    k.first = n.first_ts;
    k.last = n.last_ts;
    // On a repeated fingerprint the later row wins. The key is moved out of `n`, so this comes
    // after its other fields are read.
    known.insert_or_assign(std::move(n.fingerprint), std::move(k));
  }
  return known;
}

std::string history_read_failed(const store::StoreError& error) {
  log::get(tools_target)->warn("mcp: history: {}", error.text());
  return std::string(history_unread);
}

}  // namespace tools

}  // namespace tolvaran::mcp
