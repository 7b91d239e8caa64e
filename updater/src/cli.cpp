#include "tolvaran/updater/cli.hpp"

#include <stdlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/updater/feed.hpp"
#include "tolvaran/updater/signature.hpp"
#include "tolvaran/updater/unpack.hpp"
#include "tolvaran/updater/update.hpp"

namespace tolvaran::updater {
namespace fs = std::filesystem;

namespace {

// A fresh folder in the system's temporary folder, removed with its content when dropped.
class TempFolder {
 public:
  static Outcome<TempFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Failure(os_error(ec.value())));
    std::string tmpl = (base / "tolvaran-verify-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Failure(os_error(errno)));
    return TempFolder(tmpl);
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// An update that ended between moving the installed app aside and moving the new one into its
// place left the installed one under its kept name beside the installation path: it goes back
// before anything looks at the installation.
void put_back_kept_app(LaunchSystem& system) {
  auto self = system.own_executable();
  if (!self) return;
  auto app = enclosing_bundle(*self);
  if (!app) return;
  (void)keptapp::put_back(*app);
}

}  // namespace

Outcome<void> verify_archive(const fs::path& archive_path, const fs::path& signature_path, std::string_view key,
                             const std::optional<fs::path>& app) {
  const std::string archive = TOLVARAN_TRY(read_bounded(archive_path, archive_read_limit));
  const std::string signature = TOLVARAN_TRY(read_bounded(signature_path, signature_read_limit));
  if (!utf8::valid(signature)) return std::unexpected(Failure("stream did not contain valid UTF-8"));
  TOLVARAN_TRY(verify_signature(archive, signature, key));
  if (!app) return {};
  BundleInfo info = TOLVARAN_TRY(BundleInfo::read(*app));
  // The archive must carry exactly APP's version; with the installed version set to 0.0.0 the
  // "newer than installed" rule holds for every version above it.
  const std::string offered = info.CFBundleShortVersionString;
  info.CFBundleShortVersionString = "0.0.0";
  const TempFolder staging = TOLVARAN_TRY(TempFolder::make());
  const fs::path bundle = TOLVARAN_TRY(unpack_checked(archive, staging.path(), info, offered));
  TOLVARAN_TRY(check_bundle_arch(bundle, build::arch));
  return {};
}

int run_cli(std::span<const std::string> argv, const CliSetup& setup) {
  const std::size_t given = argv.empty() ? 0 : argv.size() - 1;
  if (given == 1 && argv[1] == "--ready") return valid_public_key(setup.key) ? 0 : 1;
  if (given == 1 && argv[1] == "--version") {
    log_line(setup.out, build::agent_version);
    return 0;
  }
  if ((given == 3 || (given == 5 && argv[4] == "--bundle")) && argv[1] == "--verify-archive") {
    std::optional<fs::path> app;
    if (given == 5) app = fs::path(argv[5]);
    auto checked = verify_archive(argv[2], argv[3], setup.key, app);
    if (checked) return 0;
    log_line(setup.err, "Update signature refused: " + checked.error().message());
    return 1;
  }

  // The launch mode.
  put_back_kept_app(*setup.system);
  Outcome<Invocation> launched = launch_checks(argv, *setup.system);
  if (launched && launched->headless) return setup.modes.headless(std::move(*launched));
  for (const std::string& a : argv) {
    if (a == "--unattended" || a == "--asked") {
      // A caller that asks for a headless run never gets a window.
      if (!launched) log_line(setup.err, launched.error().full_text());
      return 1;
    }
  }
  return setup.modes.window(std::move(launched));
}

}  // namespace tolvaran::updater
