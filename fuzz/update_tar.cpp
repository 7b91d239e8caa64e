// The tar walker over gzip that unpacking an update reads its archive with. The input is the tar
// itself, compressed here, so that the walker's rules are reached.
//
// A refusal is a sentence. The entries of an accepted archive, written again as ustar headers
// with each path and link in PAX headers before it, read back to the same entries.
#include "support.hpp"
#include "tar_fixture.hpp"
#include "tolvaran/updater/tar.hpp"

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

}  // namespace

TOLVARAN_FUZZ_TARGET(update_tar) {
  if (size > 65536) return 0;
  auto first = walk(TarBuilder::compress(fuzz::text_of(data, size)));
  if (!first) return 0;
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
