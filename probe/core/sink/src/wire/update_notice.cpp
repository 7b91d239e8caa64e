/*
 * Orders version texts, decides whether an update notice has to be written again, and passes a
 * notice's links through a check the caller supplies. The functions hold no state: the current
 * notice, the last write time and the previous notice all come in as arguments.
 */
#include "tolvaran/core/wire/update_notice.hpp"

#include <charconv>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::update {

namespace {

// An unsigned decimal number made only of digits; anything else counts 0.
std::uint64_t part_value(std::string_view part) {
  if (part.empty()) return 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number too large for 64 bits, such as 99999999999999999999, also counts 0.
  if (err != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

Version parse_version(std::string_view text) {
  text = utf8::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // Cuts the suffix, so "v1.4.2-rc1" and "1.4.2" compare equal.
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  // Missing parts stay 0, making "1.4" the same as "1.4.0"; a fourth part is ignored.
  for (std::uint64_t& out : parts) {
    const std::size_t dot = text.find('.');
    out = part_value(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

int compare_versions(std::string_view a, std::string_view b) {
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.9.
  const auto order = parse_version(a) <=> parse_version(b);
  if (order > 0) return 1;
  if (order < 0) return -1;
  return 0;
}

bool notice_needs_write(const std::optional<UpdateNotice>& current, const UpdateNotice& fresh,
                        std::optional<std::int64_t> last_written_ts) {
  if (!current) return true;
  // A changed field forces a write at once; `checked_ts` is left out, since a new time alone only
  // counts through the distance below.
  if (current->latest != fresh.latest || current->download_url != fresh.download_url ||
      current->sha256 != fresh.sha256 || current->notes_url != fresh.notes_url ||
      current->min_supported != fresh.min_supported) {
    return true;
  }
  if (!last_written_ts) return true;
  // Unsigned distance, so that no pair of 64-bit times overflows.
  const std::uint64_t a = static_cast<std::uint64_t>(fresh.checked_ts);
  const std::uint64_t b = static_cast<std::uint64_t>(*last_written_ts);
  // Wrapping subtraction stays right across zero: 100 and -50 are 150 apart.
  const std::uint64_t apart = fresh.checked_ts >= *last_written_ts ? a - b : b - a;
  // A distance of 3600 or more writes, in either direction, so a clock set far back does too.
  return apart > 3599;
}

VettedNotice update_links(UpdateNotice notice, std::string_view sink, const std::optional<UpdateNotice>& previous,
                          const KeepSinkLink& keep) {
  VettedNotice out;
  // Earlier links are offered to `keep` only if they belong to the same version; otherwise it gets
  // none.
  const bool same_version = previous && previous->latest == notice.latest;
  const std::optional<std::string> none;
  notice.download_url =
      keep(sink, out.refusals, "download", notice.download_url, same_version ? previous->download_url : none);
  notice.notes_url =
      keep(sink, out.refusals, "release notes", notice.notes_url, same_version ? previous->notes_url : none);
  out.notice = std::move(notice);
  return out;
}

}  // namespace tolvaran::update
