#include "tolvaran/core/platform/context.hpp"

#include "tolvaran/base/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace tolvaran::wire {

// ---- Link ----

Link Link::of_kind(platform::IfaceKind kind) {
  Link l;
  l.kind = kind;
  return l;
}

// ---- blocked_reason ----

namespace {


// The longest prefix of `word` of at most `limit` bytes that ends on a character boundary
// (`word` is valid UTF-8 here).
std::string_view prefix_within(std::string_view word, std::size_t limit) {
  if (word.size() <= limit) return word;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
  return word.substr(0, end);
}

}  // namespace

std::string blocked_reason(std::string_view text) {
  // Words, as valid UTF-8, with control characters already turned into separators.
  std::vector<std::string> words;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = utf8::next(text, at);
    if (utf8::is_control(c)) c = U' ';
    if (utf8::is_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      utf8::append(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));

  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i == 0) {
      if (w.size() <= blocked_reason_max) {
        out = w;
        continue;
      }
      out = prefix_within(w, blocked_reason_max);
      break;
    }
    if (out.size() + 1 + w.size() <= blocked_reason_max) {
      out.push_back(' ');
      out += w;
      continue;
    }
    // The part of the next word that still fits after a space; none at all adds no space, so
    // the line never ends in one.
    if (out.size() + 1 < blocked_reason_max) {
      const std::string_view part = prefix_within(w, blocked_reason_max - out.size() - 1);
      if (!part.empty()) {
        out.push_back(' ');
        out += part;
      }
    }
    break;
  }
  return out;
}

json::Result<Link> Link::from_json(const json::Value& v) { return json::read_record<Link>(v); }
json::Result<PublicAddr> PublicAddr::from_json(const json::Value& v) { return json::read_record<PublicAddr>(v); }
json::Result<Network> Network::from_json(const json::Value& v) { return json::read_record<Network>(v); }
json::Result<Vpn> Vpn::from_json(const json::Value& v) { return json::read_record<Vpn>(v); }
json::Result<BlockedProbe> BlockedProbe::from_json(const json::Value& v) { return json::read_record<BlockedProbe>(v); }

}  // namespace tolvaran::wire
