// The assistant skill: one built-in text that tells an AI assistant how to diagnose a connection
// with the agent's assistant tools, written as `SKILL.md` into the folders where assistants look
// for a person's own skills. Each copy written is recorded with the SHA-256 of what was written
// in `skill-copies.json` in the state directory, so that the agent's start brings its own
// unedited copies up to the current text and leaves a copy the person edited alone.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::skill {

// The built-in skill text (plain ASCII Markdown, line feeds, a final line feed).
extern const std::string_view SKILL_TEXT;

inline constexpr std::string_view skill_folder_name = "diagnosing-with-tolvaran";
inline constexpr std::string_view skill_file_name = "SKILL.md";
inline constexpr std::string_view record_file_name = StateDir::skill_copies.name;

// A folder, relative to the home folder, where assistants look for skills, and which read it.
struct Target {
  std::string_view folder;
  std::string_view readers;
};
inline constexpr std::array<Target, 2> SKILL_TARGETS{{
    {".claude/skills", "Claude Code, opencode, VS Code"},
    {".agents/skills", "Codex CLI, Gemini CLI, Cursor, opencode, VS Code"},
}};

// home / folder / "diagnosing-with-tolvaran" / "SKILL.md".
std::filesystem::path skill_copy_path(const std::filesystem::path& home, std::string_view folder);

// One copy the agent wrote.
struct Written {
  std::string path;    // absolute
  std::string sha256;  // of the text written there, 64 lower-case hexadecimal digits

  static constexpr auto json_fields() {
    using T = Written;
    return json::fields<T>("struct Written", json::field("path", &T::path), json::field("sha256", &T::sha256));
  }
  friend bool operator==(const Written&, const Written&) = default;
};

// `skill-copies.json`: the copies in the order they were recorded.
struct Record {
  std::vector<Written> copies;

  static constexpr auto json_fields() {
    using T = Record;
    return json::fields<T>("struct Record", json::field("copies", &T::copies));
  }
  // Pretty, two-space indent, no final line feed.
  std::string to_json() const { return json::to_string(*this, true); }
  static json::Result<Record> read(std::string_view text) { return json::read<Record>(text); }
  friend bool operator==(const Record&, const Record&) = default;
};

// The record of the state directory; none when it is missing, cannot be read, is larger than
// 1 MiB or does not read (a missing `copies`, an entry without `path` or `sha256`).
std::optional<Record> read_skill_record(const StateDir& state_dir);

// Creates the copy's folder and its missing parents, then writes SKILL_TEXT there through the
// atomic write (replacing, flushed). Failures: "{folder}: {error}", "{path}: {error}".
std::expected<void, std::string> write_skill_copy(const std::filesystem::path& path);

// Writes `skill-copies.json` through the atomic write (replacing, flushed). Failures:
// "{path of skill-copies.json}: {error}"; "path contains invalid UTF-8 characters".
std::expected<void, std::string> write_skill_record(const StateDir& state_dir, const Record& record);

// True for an absolute path whose last two components are "diagnosing-with-tolvaran" and
// "SKILL.md" exactly: the only kind of recorded path the agent ever rewrites or deletes.
bool is_our_skill_path(const std::filesystem::path& path);

struct Removal {
  bool failed = false;
  std::vector<std::string> lines;
};

// Deletes the two standard copies and every recorded copy that is ours (removing each copy's
// folder when it is left empty), then `skill-copies.json`.
Removal remove_skill_copies(const std::filesystem::path& home, const StateDir& state_dir);

// At the agent's start: every recorded copy that is still the agent's own unedited text of an
// older version is rewritten with the current text; copies deleted by hand are forgotten; edited
// copies are left alone. Logs under "tolvaran_agent"; never fails.
void refresh_skill_copies(const StateDir& state_dir);

// The `skill install | remove | status` command; gives the exit status.
int skill_command(const StateDir& state_dir, std::string_view verb, std::ostream& out,
                  std::ostream& err);

}  // namespace tolvaran::skill
