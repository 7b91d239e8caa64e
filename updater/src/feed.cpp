/*
 * Finds and vets what an update starts from: the sink URL this device is enrolled with, the
 * manifest address beneath it, the manifest's contents and the archive address. enrolled_sink
 * reads the base URL from the state folder, and feed_url appends the brand, system and
 * architecture to it. check_download_url later works backwards from that feed address to the one
 * folder archives may come from, so both functions depend on the same "/updates/" segment and must
 * change together. Problems come back as a Failure inside an Outcome.
 */
#include "tolvaran/updater/feed.hpp"

#include <algorithm>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/live_version.hpp"
#include "tolvaran/updater/semver.hpp"

namespace tolvaran::updater {

// Text that cannot be read as a version record gives nullopt, so a caller learns that there is no
// version but not why.
std::optional<std::string> reported_version(std::string_view live_text) {
  auto version = live_version::Version::read(live_text);
  if (!version) return std::nullopt;
  return std::move(version->agent_version);
}

// Symbolic links are followed here. An oversized file is an error, never a shortened text, because
// the over flag is checked before the bytes are handed on.
Outcome<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = statefile::open_regular(path, statefile::Links::follow);
  if (!file) {
    if (file.error().kind == statefile::ErrorKind::invalid_data) return std::unexpected(Failure("expected an ordinary file"));
    return std::unexpected(Failure(file.error().message).context("reading " + path.string()));
  }
  auto bytes = statefile::read_capped(file->fd.get(), limit);
  if (!bytes) return std::unexpected(Failure(bytes.error().message));
  if (bytes->over) return std::unexpected(Failure("file exceeds its size limit"));
  return std::move(bytes->bytes);
}

// Reports errors as read_bounded does, but takes no limit from the caller: the state folder is
// asked for the file by its StateFile entry alone.
Outcome<std::string> read_state_file(const StateDir& dir, const StateFile& file) {
  auto bytes = dir.read_capped(file);
  if (!bytes) {
    if (bytes.error().kind == statefile::ErrorKind::invalid_data) return std::unexpected(Failure("expected an ordinary file"));
    return std::unexpected(Failure(bytes.error().message).context("reading " + dir.path(file).string()));
  }
  if (bytes->over) return std::unexpected(Failure("file exceeds its size limit"));
  return std::move(bytes->bytes);
}

Outcome<std::string> enrolled_sink(const StateDir& state_dir) {
  const std::string bytes = TOLVARAN_TRY(read_state_file(state_dir, StateDir::identity_meta));
  auto enrolment = json::read<Enrolment>(bytes);
  if (!enrolment) return std::unexpected(Failure(enrolment.error().text()));
  // The device id is checked before the sink, so a device that never enrolled is told to enrol
  // instead of hearing about a missing sink. An empty id counts as none.
  if (!enrolment->device_id || enrolment->device_id->empty()) {
    return std::unexpected(Failure("Enrol with a provider before checking for updates."));
  }
  if (!enrolment->sink_url) return std::unexpected(Failure("This device has no enrolled sink."));
  return std::move(*enrolment->sink_url);
}

bool known_arch(std::string_view arch) { return arch == "x86_64" || arch == "aarch64"; }

// The brand becomes one segment of the feed path, so "/", "." and "%" must stay out of it.
// "demo-2" passes; "-demo", "Demo" and "a/b" do not.
bool valid_brand(std::string_view brand) {
  if (brand.empty() || brand.size() > 64 || brand.front() == '-') return false;
  return std::all_of(brand.begin(), brand.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Outcome<Url> feed_url(std::string_view sink_url, std::string_view brand, std::string_view arch) {
  if (!valid_brand(brand)) return std::unexpected(Failure("invalid brand"));
  if (!known_arch(arch)) return std::unexpected(Failure("unsupported Linux architecture"));
  auto url = Url::parse(sink_url);
  if (!url) return std::unexpected(Failure(url.error()));
  if (url->scheme() != "https" || !url->host()) return std::unexpected(Failure("updates require an HTTPS sink"));
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return std::unexpected(Failure("invalid sink URL"));
  }
  // Trailing slashes go first so that none is doubled: "/base//" becomes "/base", then
  // "/base/updates/demo/" and so on. A bare "/" becomes empty and the result starts at
  // "/updates/".
  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/updates/";
  path += brand;
  path += "/";
  path += build::os;
  path += "/";
  path += arch;
  path += "/latest.json";
  url->set_path(path);
  return std::move(*url);
}

Outcome<UpdateManifest> UpdateManifest::parse(std::string_view body) {
  // The whole body is measured before the JSON reader sees it; the single fields get their own
  // limits afterwards.
  if (body.size() > manifest_limit) return std::unexpected(Failure("update manifest is too large"));
  auto manifest = json::read<UpdateManifest>(body);
  if (!manifest) return std::unexpected(Failure(manifest.error().text()));
  if (manifest->version.size() > 64 || manifest->url.size() > 4096 || manifest->signature.size() > 2048) {
    return std::unexpected(Failure("update metadata is too large"));
  }
  // Parsed only to check it: the manifest keeps the version as the text it arrived in.
  auto version = SemVer::parse(manifest->version);
  if (!version) return std::unexpected(Failure(version.error()));
  if (!version->stable()) return std::unexpected(Failure("updates require a stable version"));
  return std::move(*manifest);
}

Outcome<void> check_download_url(const Url& feed, const Url& archive) {
  if (!same_origin(feed.origin(), archive.origin()) || archive.scheme() != "https") {
    return std::unexpected(Failure("the update must be served by the enrolled sink"));
  }
  if (!archive.username().empty() || !archive.password().empty() || archive.query() || archive.fragment()) {
    return std::unexpected(Failure("invalid archive URL"));
  }
  const std::string& feed_path = feed.path();
  const std::size_t last = feed_path.rfind("/updates/");
  if (last == std::string::npos) return std::unexpected(Failure("invalid feed path"));
  // For the feed path "/base/updates/demo/linux/x86_64/latest.json" this gives
  // "/base/updates/assets/": brand, system and architecture drop out.
  const std::string expected = feed_path.substr(0, last) + "/updates/assets/";
  const std::string& path = archive.path();
  if (!path.starts_with(expected)) return std::unexpected(Failure("invalid archive path"));
  std::string_view name = std::string_view(path).substr(expected.size());
  // The digest must be the entire rest of the path, so a subfolder, a file extension or an
  // uppercase digit is refused. Only its form is checked here, not whether the archive matches it.
  const bool digest = name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!digest) return std::unexpected(Failure("the archive URL must name its digest"));
  return {};
}

json::Result<Enrolment> Enrolment::from_json(const json::Value& v) { return json::read_record<Enrolment>(v); }
json::Result<UpdateManifest> UpdateManifest::from_json(const json::Value& v) { return json::read_record<UpdateManifest>(v); }

}  // namespace tolvaran::updater
