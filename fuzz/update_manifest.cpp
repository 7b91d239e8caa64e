// The update feed's manifest (latest.json) and the enrolment the updater reads from
// identity.json: the first byte picks the reader.
//
// A manifest is refused with a sentence (the JSON reader's, the version parser's or the
// manifest's own) or accepted as a stable version whose record writes and reads back the same;
// an enrolment is checked as every strict record is.
#include "support.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/updater/feed.hpp"
#include "tolvaran/updater/semver.hpp"

namespace fuzz = tolvaran::fuzz;
namespace updater = tolvaran::updater;

namespace {

void manifest(std::string_view text) {
  auto m = updater::UpdateManifest::parse(text);
  if (!m) {
    if (!tolvaran::utf8::valid(m.error().full_text()) || m.error().full_text().empty()) {
      fuzz::fail("a manifest refusal without a sentence in UTF-8", m.error().full_text());
    }
    return;
  }
  auto version = updater::SemVer::parse(m->version);
  if (!version || !version->stable()) fuzz::fail("an accepted manifest offers no stable version", m->version);
  if (m->version.size() > 64 || m->url.size() > 4096 || m->signature.size() > 2048) {
    fuzz::fail("an accepted manifest holds a field over its limit");
  }
  fuzz::check_round_trip(
      *m, [](std::string_view t) { return tolvaran::json::read<updater::UpdateManifest>(t); }, fuzz::compact);
}

void enrolment(std::string_view text) {
  fuzz::check_reader(text, fuzz::read_as<updater::Enrolment>, fuzz::compact);
}

}  // namespace

TOLVARAN_FUZZ_TARGET(update_manifest) {
  if (size > tolvaran::StateDir::identity_meta.cap + 1) return 0;
  static constexpr std::array<void (*)(std::string_view), 2> readers{manifest, enrolment};
  fuzz::pick_reader(readers, data, size);
  return 0;
}
