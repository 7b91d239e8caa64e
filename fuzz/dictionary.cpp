// Prints the record half of the fuzz dictionary: every key of the records the targets read, every
// enumeration word in them and the sink's error codes, each as a quoted JSON string; then the
// words of the text readers as they stand. All are taken from the records' own field lists and
// tables, or from the readers' own constants, so none is written out a second time; the few
// words a text reader matches in its code are listed here.
//
// scripts/fuzz.sh appends this to fuzz/json.dict (the JSON tokens).
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tolvaran/agent/daemon/notices/notices.hpp"
#include "tolvaran/agent/skill/skill.hpp"
#include "tolvaran/agent/tray/open_request.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/report/words.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/core/support/upload.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/exchanges.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/ingest.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/core/wire/updateask.hpp"
#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/window/rect.hpp"

namespace json = tolvaran::json;

namespace {

using Words = std::set<std::string>;

template <class T>
void add_type(Words& out);

template <class R, class M>
void add_field(Words& out, const json::Field<R, M>& f) {
  out.insert(std::string(f.key));
  add_type<M>(out);
}

template <class R, class M>
void add_field(Words& out, const json::Flatten<R, M>&) {
  add_type<M>(out);
}

template <class T>
void add_type(Words& out) {
  if constexpr (json::FieldRecord<T>) {
    T::json_fields().list.apply([&](const auto&... f) { (add_field(out, f), ...); });
  } else if constexpr (json::HasWords<T>) {
    for (std::string_view w : json_words(T{}).words) out.insert(std::string(w));
  } else if constexpr (requires { typename T::word_type; }) {
    add_type<typename T::word_type>(out);
  } else if constexpr (json::is_optional_v<T>) {
    add_type<typename T::value_type>(out);
  } else if constexpr (requires { typename T::mapped_type; }) {
    add_type<typename T::mapped_type>(out);
  } else if constexpr (requires { typename T::value_type; } && !std::is_convertible_v<T, std::string_view>) {
    add_type<typename T::value_type>(out);
  }
}

// The dictionary's form of a word: in double quotes, escaped for the dictionary.
void print_raw(std::string_view word) {
  std::string line = "\"";
  for (unsigned char c : word) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += "\"";
  std::puts(line.c_str());
}

// A JSON string with its quotes.
void print(const std::string& word) { print_raw("\"" + word + "\""); }

}  // namespace

int main() {
  Words words;
  add_type<tolvaran::MinuteRow>(words);
  add_type<tolvaran::TestRecord>(words);
  add_type<tolvaran::identity::Meta>(words);
  add_type<tolvaran::wire::ErrorBody>(words);
  add_type<tolvaran::wire::AgentVersion>(words);
  add_type<tolvaran::vpn::VpnSpec>(words);
  add_type<tolvaran::probe::dns_check::WordsSpec>(words);
  add_type<tolvaran::probe::dns_common::NamesSpec>(words);
  add_type<tolvaran::support::Report>(words);
  add_type<tolvaran::reportfile::Report>(words);
  add_type<tolvaran::support::Receipt>(words);
  add_type<tolvaran::reportfile::Words>(words);
  // The support report's word fields keep any text (its check refuses an unknown word), so the
  // record walk does not list their tables.
  namespace support = tolvaran::support;
  for (const auto& list : {std::span<const std::string_view>(support::category_words.words),
                           std::span<const std::string_view>(support::os_words.words),
                           std::span<const std::string_view>(support::arch_words.words),
                           std::span<const std::string_view>(support::event_level_words.words),
                           std::span<const std::string_view>(support::event_component_words.words),
                           std::span<const std::string_view>(support::event_kind_words.words),
                           std::span<const std::string_view>(support::file_name_words.words),
                           std::span<const std::string_view>(support::file_status_words.words),
                           std::span<const std::string_view>(support::panic_component_words.words),
                           std::span<const std::string_view>(support::panic_source_words.words),
                           std::span<const std::string_view>(support::browser_page_words.words),
                           std::span<const std::string_view>(support::browser_error_kind_words.words)}) {
    for (std::string_view w : list) words.insert(std::string(w));
  }
  add_type<tolvaran::score::WatchedWordsTable>(words);
  add_type<tolvaran::score::LocalLoss>(words);
  add_type<tolvaran::score::LagBand>(words);
  add_type<tolvaran::score::Pressure>(words);
  add_type<tolvaran::figures::CheckFailures>(words);
  add_type<tolvaran::apps::AppsSpec>(words);
  add_type<tolvaran::recent::RecentFile>(words);
  add_type<tolvaran::wire::ProbeConfig>(words);
  add_type<tolvaran::wire::UploadLimits>(words);
  add_type<tolvaran::wire::EnrolResponse>(words);
  add_type<tolvaran::wire::EnrolRequest>(words);
  add_type<tolvaran::wire::PairResponse>(words);
  add_type<tolvaran::wire::LeaveResponse>(words);
  add_type<tolvaran::wire::IngestResponse>(words);
  add_type<tolvaran::wire::Envelope>(words);
  add_type<tolvaran::verdict::VerdictSpec>(words);
  add_type<tolvaran::skill::Record>(words);
  // The plan's instrument kinds, and the pairing states the poll tells apart.
  for (std::string_view w : tolvaran::bench::Kind::wire_names) words.insert(std::string(w));
  for (std::string_view w : {"waiting", "approved", "cancelled"}) words.insert(std::string(w));
  // The live snapshot keys the report's reading looks up by path.
  for (std::string_view w : {"t", "state", "paused", "vpn", "scored_lag", "lag", "content", "score", "link", "upload",
                             "enrolled", "tray", "verdict_long", "verdict", "index", "router_blocked", "tenant"}) {
    words.insert(std::string(w));
  }
  for (const auto& row : tolvaran::wire::ERROR_CODES) {
    if (!row.code.empty()) words.insert(std::string(row.code));
  }
  add_type<tolvaran::requestfile::Request>(words);
  add_type<tolvaran::updateask::Answer>(words);
  add_type<tolvaran::leave::Outcome>(words);
  add_type<tolvaran::tray::OpenRequest>(words);
  add_type<tolvaran::leave::Removal>(words);
  add_type<tolvaran::leave::RemovedWords>(words);
  add_type<tolvaran::daemon_meta::Departed>(words);
  add_type<tolvaran::daemon_meta::NoticeSettings>(words);
  add_type<tolvaran::daemon_meta::Told>(words);
  add_type<tolvaran::live::LiveFile>(words);
  words.insert("notices");
  add_type<tolvaran::autoupdate::State>(words);
  add_type<tolvaran::update_result::UpdateResult>(words);
  for (std::string_view w : {"sleep", "shutdown", "agent-stop", "router", "internet"}) words.insert(std::string(w));
  add_type<tolvaran::connect::Request>(words);
  add_type<tolvaran::connect::Cancel>(words);
  add_type<tolvaran::connect::Outcome>(words);
  add_type<tolvaran::panel_files::Request>(words);
  add_type<tolvaran::panel_files::Notices>(words);
  // The panel's own readers: the tray's rectangle (read by hand, its keys listed here), the
  // anchor around it, the remembered position and the brand's home services.
  for (std::string_view w : {"x", "y", "w", "h"}) words.insert(std::string(w));
  add_type<tolvaran::panel::anchor::Anchor>(words);
  add_type<tolvaran::panel::anchor::Saved>(words);
  add_type<tolvaran::panel::HomeServiceView>(words);
  // A page's command call as the web-view bridge reads it by hand, and the panel's argument keys.
  for (std::string_view w : {"cmd", "args", "page", "url"}) words.insert(std::string(w));
  // The sink's leave answer and its removal reasons, as their writers give them ("removed" the
  // key of the removed form), and the key of the table the removal sentences sit under.
  namespace leave = tolvaran::leave;
  for (auto reason : {leave::RemovalReason::Value::silent, leave::RemovalReason::Value::owner,
                      leave::RemovalReason::Value::operator_, leave::RemovalReason::Value::left,
                      leave::RemovalReason::Value::unknown}) {
    words.insert(std::string(leave::RemovalReason{reason}.word()));
  }
  for (auto kind : {leave::SinkAnswer::Kind::confirmed, leave::SinkAnswer::Kind::already_stopped,
                    leave::SinkAnswer::Kind::not_recognised, leave::SinkAnswer::Kind::unreached}) {
    const std::string quoted = json::to_string(leave::SinkAnswer{kind, {}});
    words.insert(quoted.substr(1, quoted.size() - 2));
  }
  words.insert("removed");
  // The keys of the live snapshot that a support report's digest takes.
  for (std::string_view w : {"t", "state", "paused", "upload", "queue_len", "last_upload_ts", "failures", "revoked",
                             "too_old", "local", "internet", "p50", "p95"}) {
    words.insert(std::string(w));
  }
  for (const std::string& w : words) print(w);

  // The text readers: resolv.conf, os-release, the trace page and enrolment codes (a link's code
  // segment, the shape, and the alphabet's first characters).
  for (std::string_view w : {"nameserver ", "VERSION_ID=", "ip=", "loc=", "colo=", "/e/"}) print_raw(w);
  // Enrolment entries: the schemes, a bracketed host with its port, and a server after the entry.
  for (std::string_view w : {"https://", "http://", "://", "[::1]:", "\n"}) print_raw(w);
  // The autostart entry: its group, its key and the Exec quoting.
  for (std::string_view w : {"[Desktop Entry]", "Exec=", "\\\\", "%%"}) print_raw(w);
  // The agent's log lines that a support report classifies.
  for (std::string_view w : {"1772870400 ", "ERROR ", "WARN  ", "INFO  ", "DEBUG ", "tolvaran_agent::daemon: ",
                             "::autostart: ", "::wire: ", "upload", "Permission denied", "route changed", "starting"}) {
    print_raw(w);
  }
  print_raw(tolvaran::enrolcode::shape());
  print_raw(tolvaran::enrolcode::ALPHABET.substr(0, tolvaran::enrolcode::LENGTH));
  return 0;
}
