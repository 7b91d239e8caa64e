#include "tolvaran/panel/commands/about.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/view/build.hpp"

namespace tolvaran::panel::commands {

namespace {

constexpr double week_s = 604800.0;

// The size of the file `path` leads to (links followed); none when it cannot be looked at.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// The host of the brand's website as its front page's checked address gives it.
std::optional<std::string> site_host(const std::optional<std::string>& website) {
  if (!website) return std::nullopt;
  auto page = weburl::brand_page(*website, "/");
  if (!page) return std::nullopt;
  return page->origin.host_text();
}

}  // namespace

std::optional<Footprint> footprint(const StateDir& state_dir, double now) {
  const std::filesystem::path db = state_dir / StateDir::history;
  std::optional<std::uint64_t> bytes = size_of(db);
  if (!bytes) return std::nullopt;
  // The journal and the shared-memory index belong to the history as much as the file does.
  for (const char* companion : {"-wal", "-shm"}) {
    std::filesystem::path beside = db;
    beside += companion;
    *bytes += size_of(beside).value_or(0);
  }
  std::optional<Store> store = view::open_history(state_dir);
  if (!store) return std::nullopt;
  const auto held = store->footprint(whole_seconds(now - week_s));
  if (!held) return std::nullopt;
  return Footprint{*bytes, held->first_minute, held->checks, held->check_bytes};
}

About about(const Paths& paths, const clock::Source& clock) {
  const double now = unix_time(clock);
  return About{paths.tagline, site_host(paths.website), footprint(paths.state(), now), paths.home_services};
}

}  // namespace tolvaran::panel::commands
