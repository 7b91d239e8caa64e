// The tar walker over gzip that unpacking an update reads its archive with. The input is the tar
// itself, compressed here, so that the walker's rules are reached.
//
// A refusal is a sentence. The entries of an accepted archive, written again as ustar headers
// with each path and link in PAX headers before it, read back to the same entries.
//
// The entries then meet the name rules of unpacking, in order until the first refusal. Each name
// they let through is read as the system calls read it (each component up to a NUL byte, ".."
// going up a folder), and must name a path inside the staging folder, under the one bundle
// folder, that no earlier entry named.
#include <set>

#include "support.hpp"
#include "tar_fixture.hpp"
#include "tolvaran/updater/tar.hpp"
#include "tolvaran/updater/unpack.hpp"

namespace fuzz = tolvaran::fuzz;
namespace updater = tolvaran::updater;
using tolvaran::updater::testing::TarBuilder;

namespace {

struct Seen {
  updater::TarEntry entry;
  std::string data;
};

std::optional<std::vector<Seen>> walk(std::string_view gz) {
  updater::TarReader reader(gz);
  std::vector<Seen> out;
  for (;;) {
    auto e = reader.next();
    if (!e) {
      if (e.error().empty()) fuzz::fail("a tar refusal without a sentence");
      return std::nullopt;
    }
    if (!*e) return out;
    Seen s{**e, {}};
    char buf[4096];
    for (;;) {
      auto n = reader.read_data(buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      s.data.append(buf, *n);
    }
    out.push_back(std::move(s));
  }
}

// The path the system calls reach for `name` under the staging folder, as its components; none
// when it leaves the staging folder or is the folder itself.
std::optional<std::vector<std::string>> system_path(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> at;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(start, end - start);
    // A C string ends at its first NUL byte.
    c = c.substr(0, c.find('\0'));
    if (c == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
    } else if (!c.empty() && c != ".") {
      at.emplace_back(c);
    }
    start = end + 1;
  }
  if (at.empty()) return std::nullopt;
  return at;
}

void check_names(const std::vector<Seen>& entries) {
  updater::EntryPaths rules;
  std::set<std::vector<std::string>> named;
  std::optional<std::string> bundle;
  for (const Seen& s : entries) {
    auto admitted = rules.admit(s.entry);
    if (!admitted) {
      if (admitted.error().full_text().empty()) fuzz::fail("a name refusal without a sentence");
      return;
    }
    auto reached = system_path(s.entry.path);
    if (!reached) fuzz::fail("an admitted name reaches outside the staging folder", s.entry.path);
    if (*reached != *admitted) fuzz::fail("an admitted name reaches another path than the one checked", s.entry.path);
    if (!bundle) bundle = reached->front();
    if (reached->front() != *bundle) fuzz::fail("an admitted name lies outside the bundle folder", s.entry.path);
    if (!named.insert(*reached).second) fuzz::fail("two admitted names reach the same path", s.entry.path);
    if (s.entry.link.find('\0') != std::string::npos) fuzz::fail("an admitted link name holds a NUL byte", s.entry.link);
  }
}

}  // namespace

TOLVARAN_FUZZ_TARGET(update_tar) {
  if (size > 65536) return 0;
  auto first = walk(TarBuilder::compress(fuzz::text_of(data, size)));
  if (!first) return 0;
  check_names(*first);
  TarBuilder rewritten;
  for (const Seen& s : *first) {
    // Paths and links without a NUL survive a PAX record; others cannot be written again.
    if (s.entry.path.find('\0') != std::string::npos || s.entry.link.find('\0') != std::string::npos) return 0;
    rewritten.pax("path", s.entry.path).pax("linkpath", s.entry.link);
    rewritten.entry("n", s.entry.type, s.data, s.entry.mode);
  }
  auto second = walk(rewritten.gzip());
  if (!second) fuzz::fail("a rewritten archive is refused");
  if (second->size() != first->size()) fuzz::fail("a rewritten archive holds another number of entries");
  for (std::size_t i = 0; i < first->size(); ++i) {
    const auto& a = (*first)[i];
    const auto& b = (*second)[i];
    if (a.entry.path != b.entry.path || a.entry.link != b.entry.link || a.entry.type != b.entry.type ||
        a.entry.mode != b.entry.mode || a.data != b.data) {
      fuzz::fail("a rewritten entry reads back as another", a.entry.path);
    }
  }
  return 0;
}
