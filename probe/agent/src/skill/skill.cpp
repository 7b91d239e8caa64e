/*
 * Puts one embedded text, the skill, into the folders several assistants read, and keeps track of
 * the copies. Each is recorded by path and SHA-256, and that hash decides what happens later: a
 * copy that still matches its record may be replaced by a newer text, while one that matches
 * neither counts as edited. `skill_command` serves install, status and remove for a home folder;
 * `refresh_skill_copies` needs no home and works from the record alone. Installing and refreshing
 * write the copies first and the record after.
 */
#include "tolvaran/agent/skill/skill.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "tolvaran/agent/startup/autostart.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::skill {
extern const unsigned char skill_text_bytes[];
extern const std::size_t skill_text_bytes_size;

const std::string_view SKILL_TEXT{reinterpret_cast<const char*>(skill_text_bytes),
                                  skill_text_bytes_size};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "tolvaran_agent";

// A skill copy or the record is read whole up to this size; a larger file counts as unreadable.
constexpr std::uint64_t read_cap = 1 << 20;

constexpr statefile::WriteMode replace_and_flush{.replace = true, .flush = true};

// Paths are compared component by component.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// A path as a quoted string with its quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// `missing` and `unreadable` stay apart because refreshing forgets a missing copy but keeps the
// entry of one it could not read.
enum class Read { content, missing, unreadable };

struct Copy {
  Read state = Read::missing;
  std::string bytes;
};

Copy read_copy(const fs::path& path) {
  auto read = statefile::read_small_file(path, read_cap);
  if (read) return Copy{Read::content, std::move(*read)};
  return Copy{read.error().kind == statefile::ErrorKind::not_found ? Read::missing : Read::unreadable, {}};
}

int install(const fs::path& home, const StateDir& state_dir, std::ostream& out, std::ostream& err) {
  const std::string h = crypto::sha256_hex(SKILL_TEXT);
  // Starts from the existing record, so entries for other paths survive and removal can still find
  // them. An absent or unparsable record counts as empty.
  Record record = read_skill_record(state_dir).value_or(Record{});
  std::vector<std::string> lines{"Added the Tolvaran skill for AI assistants:"};
  for (const Target& target : SKILL_TARGETS) {
    const fs::path path = skill_copy_path(home, target.folder);
    // Replaces whatever is there, an edited copy included, unlike refreshing, which leaves edits
    // alone.
    if (auto written = write_skill_copy(path); !written) {
      err << "skill: " << written.error() << '\n';
      return 1;
    }
    // Keeps one entry per path: were the old one to stay, its stale hash would still match in
    // `status`.
    std::erase_if(record.copies, [&](const Written& w) { return same_path(w.path, path); });
    record.copies.push_back(Written{path.string(), h});
    lines.push_back(fmt::format("  {}  ({})", path.string(), target.readers));
  }
  if (auto written = write_skill_record(state_dir, record); !written) {
    err << "skill: " << written.error() << '\n';
    return 1;
  }
  lines.emplace_back(
      "An assistant loads it when you ask about your connection; start a new session to pick it up. Tolvaran "
      "keeps it up to date, and `skill remove` takes it away.");
  // Printed only once the copies and the record are written, so a failed install claims nothing.
  for (const std::string& line : lines) out << line << '\n';
  out << std::flush;
  return 0;
}

int status(const fs::path& home, const StateDir& state_dir, std::ostream& out) {
  const std::string h = crypto::sha256_hex(SKILL_TEXT);
  const Record record = read_skill_record(state_dir).value_or(Record{});
  for (const Target& target : SKILL_TARGETS) {
    const fs::path path = skill_copy_path(home, target.folder);
    const Copy copy = read_copy(path);
    std::string_view word;
    if (copy.state == Read::missing) {
      word = "not installed";
    } else if (copy.state == Read::unreadable) {
      word = "cannot be read";
    } else {
      const std::string d = crypto::sha256_hex(copy.bytes);
      // Path and hash must match in the same entry. With recorded hash A and current text B, a
      // file of A is an older version, B is current, and C counts as changed here.
      const bool recorded = std::any_of(record.copies.begin(), record.copies.end(),
                                        [&](const Written& w) { return same_path(w.path, path) && w.sha256 == d; });
      // Tested first, since a freshly installed copy is both current and recorded.
      if (d == h) word = "installed, this version";
      else if (recorded) word = "installed, an older version: updated when Tolvaran next starts";
      else word = "installed and changed here: left as it is";
    }
    out << fmt::format("{}: {} ({})\n", path.string(), word, target.readers);
  }
  out << std::flush;
  return 0;
}

}  // namespace

fs::path skill_copy_path(const fs::path& home, std::string_view folder) {
  // `folder` has to be relative, because joining an absolute path would discard `home`.
  return home / fs::path(folder) / skill_folder_name / skill_file_name;
}

// A missing record and a broken one look the same to callers: refreshing then does nothing, and
// removal tries only the usual places.
std::optional<Record> read_skill_record(const StateDir& state_dir) {
  auto bytes = state_dir.read_small(StateDir::skill_copies);
  if (!bytes) return std::nullopt;
  auto record = Record::read(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, std::string> write_skill_copy(const fs::path& path) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), os_error(ec.value())));
  if (auto written = statefile::write_atomic(path, SKILL_TEXT, replace_and_flush); !written) {
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error().text()));
  }
  return {};
}

std::expected<void, std::string> write_skill_record(const StateDir& state_dir, const Record& record) {
  // Checked before writing, because JSON text has to be UTF-8 while a path on disk can hold other
  // bytes. One bad path refuses the whole record.
  for (const Written& w : record.copies) {
    if (!utf8::valid(w.path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  const fs::path file = state_dir / StateDir::skill_copies;
  if (auto written = statefile::write_atomic(file, record.to_json(), replace_and_flush); !written) {
    return std::unexpected(fmt::format("{}: {}", file.string(), written.error().text()));
  }
  return {};
}

// Judges by the text alone, without touching the disk: the path must be absolute and end in the
// skill's folder and file names. Paths from the record pass through here before being deleted or
// rewritten. A trailing slash makes the last part empty and so fails.
bool is_our_skill_path(const fs::path& path) {
  const std::string text = path.string();
  if (!text.starts_with('/')) return false;
  auto last = path.end();
  if (path.begin() == last) return false;
  --last;
  if (*last != skill_file_name || last == path.begin()) return false;
  --last;
  return *last == skill_folder_name;
}

// Tries the usual places even without a record, then the recorded paths beyond them. The hash is
// not looked at, so edited copies go too.
Removal remove_skill_copies(const fs::path& home, const StateDir& state_dir) {
  std::vector<fs::path> candidates;
  for (const Target& target : SKILL_TARGETS) candidates.push_back(skill_copy_path(home, target.folder));
  if (auto record = read_skill_record(state_dir)) {
    for (const Written& w : record->copies) {
      const fs::path path(w.path);
      if (!is_our_skill_path(path)) continue;
      // A path tried twice could report the same failure twice.
      if (std::any_of(candidates.begin(), candidates.end(), [&](const fs::path& c) { return same_path(c, path); })) {
        continue;
      }
      candidates.push_back(path);
    }
  }
  std::vector<std::string> removed, failures;
  for (const fs::path& path : candidates) {
    if (::unlink(path.c_str()) == 0) {
      removed.push_back("Removed " + path.string());
      // Only an empty folder goes; anything the person put beside the copy keeps it.
      ::rmdir(path.parent_path().c_str());
    } else if (errno != ENOENT) {
      failures.push_back(fmt::format("Could not remove {}: {}", path.string(), os_error(errno)));
    }
  }
  const fs::path record_file = state_dir / StateDir::skill_copies;
  // Deleted last, after its paths were read above. Having no record is no failure.
  if (::unlink(record_file.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(fmt::format("Could not remove {}: {}", record_file_name, os_error(errno)));
  }
  Removal removal;
  removal.failed = !failures.empty();
  removal.lines = std::move(removed);
  removal.lines.insert(removal.lines.end(), failures.begin(), failures.end());
  if (removal.lines.empty()) removal.lines.emplace_back("The Tolvaran skill was not installed.");
  return removal;
}

void refresh_skill_copies(const StateDir& state_dir) {
  const auto log = log::get(log_target);
  auto record = read_skill_record(state_dir);
  if (!record) return;
  const std::string h = crypto::sha256_hex(SKILL_TEXT);
  Record kept;
  std::vector<std::string> notes;
  for (const Written& entry : record->copies) {
    const fs::path path(entry.path);
    if (!is_our_skill_path(path)) continue;
    const Copy copy = read_copy(path);
    if (copy.state == Read::missing) {
      notes.push_back(fmt::format("Gone({})", debug_quoted(entry.path)));
      continue;
    }
    if (copy.state == Read::unreadable) {
      // The entry stays as it was, so a passing read failure does not make the copy forgotten.
      kept.copies.push_back(entry);
      continue;
    }
    const std::string d = crypto::sha256_hex(copy.bytes);
    // Rewritten only if the file still has its recorded hash and that hash is not the current
    // text's.
    if (d != h && d == entry.sha256) {
      if (auto written = write_skill_copy(path); !written) {
        log->warn("skill: {}", written.error());
        return;
      }
      kept.copies.push_back(Written{entry.path, h});
      notes.push_back(fmt::format("Updated({})", debug_quoted(entry.path)));
      continue;
    }
    // The current text, or a copy the person edited: left as it is.
    kept.copies.push_back(entry);
  }
  // Only a gone or updated copy makes a note, so without one the record is not written again.
  if (notes.empty()) return;
  if (auto written = write_skill_record(state_dir, kept); !written) {
    log->warn("skill: {}", written.error());
    return;
  }
  for (const std::string& note : notes) log->info("skill: {}", note);
}

// Returns 2 for an unknown verb and 1 for a failure. The home folder is checked first, so without
// one even a wrong verb gives 1.
int skill_command(const StateDir& state_dir, std::string_view verb, std::ostream& out, std::ostream& err) {
  const auto home = platform::home_folder();
  if (!home) {
    err << "skill: this account has no home folder to put it in\n";
    return 1;
  }
  const auto chosen = autostart::autostart_verb(verb);
  if (!chosen) {
    err << "skill: install | remove | status\n";
    return 2;
  }
  switch (*chosen) {
    case autostart::AutostartVerb::install: return install(*home, state_dir, out, err);
    case autostart::AutostartVerb::status: return status(*home, state_dir, out);
    case autostart::AutostartVerb::remove: break;
  }
  const Removal removal = remove_skill_copies(*home, state_dir);
  // One stream gets all the lines, so when anything failed the successful removals go to `err`
  // too.
  std::ostream& to = removal.failed ? err : out;
  for (const std::string& line : removal.lines) to << line << '\n';
  to << std::flush;
  return removal.failed ? 1 : 0;
}

}  // namespace tolvaran::skill
