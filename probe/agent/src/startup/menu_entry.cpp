#include "tolvaran/agent/startup/menu_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::menuentry {
namespace {

namespace fs = std::filesystem;

std::string file_name(const brand::BrandPack& brand, std::string_view extension) {
  return brand::bundle_identifier(brand) + std::string(extension);
}

fs::path icon_folder(const fs::path& data, std::uint32_t side) {
  return data / "icons" / "hicolor" / fmt::format("{0}x{0}", side) / "apps";
}

// Written through the atomic write (mode 0600), then opened to every reader: the desktop's menu
// and icon theme are read by other processes, for a system install by other users.
std::expected<void, std::string> put(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), os_error(ec.value())));
  if (auto written = statefile::write_atomic(path, bytes, statefile::WriteMode{.replace = true, .flush = true});
      !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().text()));
  }
  if (::chmod(path.c_str(), 0644) != 0) {
    return std::unexpected(fmt::format("cannot make {} readable: {}", path.string(), os_error(errno)));
  }
  return {};
}

// Removes `folder` and then its parents while they are empty, stopping at `last` (kept).
void remove_empty_folders(fs::path folder, const fs::path& last) {
  while (folder != last && folder.has_relative_path() && ::rmdir(folder.c_str()) == 0) folder = folder.parent_path();
}

}  // namespace

fs::path entry_path(const fs::path& data, const brand::BrandPack& brand) {
  return data / "applications" / file_name(brand, ".desktop");
}

std::vector<fs::path> icon_paths(const fs::path& data, const brand::BrandPack& brand) {
  std::vector<fs::path> out;
  for (const std::uint32_t side : icon_sizes) out.push_back(icon_folder(data, side) / file_name(brand, ".png"));
  return out;
}

namespace {

// The folder a path names, written the one way: absolute, normal, no trailing separator.
fs::path plain_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) p = folder;
  p = p.lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// The person's own script and the folder short of which removing it takes empty folders away,
// when `data` is this user's own data folder (`platform::data_folder()`, written the same way or
// the same folder); none for any other data folder.
std::optional<std::pair<fs::path, fs::path>> own_script(const fs::path& data, std::string_view brand_name) {
  const auto own = platform::data_folder();
  const auto home = platform::home_folder();
  if (!own || !home) return std::nullopt;
  std::error_code ec;
  if (plain_folder(data) != plain_folder(*own) && !(fs::equivalent(data, *own, ec) && !ec)) return std::nullopt;
  return std::pair{loginitem::own_script_path(*home, brand_name), *home / ".local"};
}

// The earlier place of the person's start script, when it holds a script this agent wrote.
bool earlier_script_is_ours(const fs::path& script) {
  auto read = statefile::read_file_capped(script, 65536, statefile::Links::refuse);
  return read && !read->over &&
         (read->bytes == keptapp::earlier_script_text() || read->bytes == keptapp::script_text());
}

}  // namespace

fs::path script_path(const fs::path& data, const brand::BrandPack& brand) {
  if (const auto own = own_script(data, brand.name)) return own->first;
  return loginitem::start_script_path(data, brand.name);
}

std::vector<std::string> entry_command(const fs::path& data, const brand::BrandPack& brand,
                                       const fs::path& executable) {
  return loginitem::entry_exec_arguments(utf8::lossy(executable.string()), std::nullopt, std::nullopt,
                                         script_path(data, brand));
}

std::expected<std::string, std::string> entry_text(const fs::path& data, const brand::BrandPack& brand,
                                                   const fs::path& executable) {
  auto text = loginitem::menu_entry_text(brand.name, utf8::trim(brand.tagline), brand::bundle_identifier(brand),
                                         entry_command(data, brand, executable));
  if (!text) return std::unexpected(text.error().text());
  return *text;
}

std::expected<std::vector<fs::path>, std::string> write(const fs::path& data, const brand::BrandPack& brand,
                                                        const fs::path& executable) {
  auto text = entry_text(data, brand, executable);
  if (!text) return std::unexpected(fmt::format("cannot write {}: {}", entry_path(data, brand).string(), text.error()));
  std::vector<fs::path> written;
  const std::vector<fs::path> icons = icon_paths(data, brand);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    auto png = png::encode_rgba(icon::draw_app_icon(icon_sizes[i]), icon_sizes[i]);
    if (!png) return std::unexpected(fmt::format("cannot draw {}: {}", icons[i].string(), png.error().text()));
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (auto put_icon = put(icons[i], bytes); !put_icon) return std::unexpected(put_icon.error());
    written.push_back(icons[i]);
  }
  // The script before the entry that names it.
  const auto command = entry_command(data, brand, executable);
  if (auto script = loginitem::write_entry_script(command); !script) return std::unexpected(script.error().text());
  if (keptapp::guard_script(command)) written.push_back(script_path(data, brand));
  const fs::path entry = entry_path(data, brand);
  if (auto put_entry = put(entry, *text); !put_entry) return std::unexpected(put_entry.error());
  written.push_back(entry);
  return written;
}

Removal remove(const fs::path& data, const brand::BrandPack& brand) {
  Removal removal;
  // Each file with the folder short of which the folders it leaves empty go.
  std::vector<std::pair<fs::path, fs::path>> files{{entry_path(data, brand), data}};
  for (fs::path& icon : icon_paths(data, brand)) files.emplace_back(std::move(icon), data);
  // The start script goes with the entry that runs it: the autostart entry, which runs it too,
  // goes at the same time or stays without an app to start.
  const fs::path shared = loginitem::start_script_path(data, brand.name);
  if (const auto own = own_script(data, brand.name)) {
    files.push_back(*own);
    // Where the person's entries ran it before, when this agent wrote what is there.
    if (earlier_script_is_ours(shared)) files.emplace_back(shared, data);
  } else {
    files.emplace_back(shared, data);
  }
  for (const auto& [file, last] : files) {
    if (::unlink(file.c_str()) == 0) {
      removal.deleted.push_back(file);
    } else if (errno != ENOENT) {
      removal.failures.push_back(fmt::format("Could not delete {}: {}", file.string(), os_error(errno)));
      continue;
    }
    remove_empty_folders(file.parent_path(), last);
  }
  return removal;
}

}  // namespace tolvaran::menuentry
