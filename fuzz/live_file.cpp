// The live snapshot `live.json`, read by the agent's strict reader, by the panel's reader into
// its own record, and by the lenient reading the commands, the reports and the assistant use
// (each member that does not read dropped):
//
// - the strict and the panel's reader refuse with a sentence or give a record that writes, reads
//   back to the same record and writes the same bytes;
// - a text the strict reader takes, the lenient reading takes to the same record, and the panel's
//   reader takes too (see `panel_narrower` for where it may not);
// - the lenient reading takes any JSON document to a record that the strict reader reads back to
//   the same record and bytes, that the panel's reader takes (with the same exception), and that
//   the lenient reading reads back to the same record.
#include "support.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/panel/view/live_file.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
using tolvaran::live::LiveFile;
using PanelFile = tolvaran::panel::view::LiveFile;

namespace {

// The member `key` of `v` when `v` is an object (the first one: a repeated key is refused anyway).
const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// Where the panel's types are narrower than the agent's, so a document the agent's strict reader
// takes may still be refused by the panel's:
// - `content.samples` is a signed integer to the panel and a count to the agent, so a count above
//   the signed 64-bit range is refused;
// - `edge_legs`, the tray's `lookups_cause` and the upload's `removed` read only from objects,
//   where the agent's records also take the positional array of their values.
bool panel_narrower(const json::Value& doc) {
  const json::Value* samples = member(member(&doc, "content"), "samples");
  if (samples != nullptr && samples->is_big()) return true;
  for (const json::Value* v : {member(&doc, "edge_legs"), member(member(&doc, "tray"), "lookups_cause"),
                               member(member(&doc, "upload"), "removed")}) {
    if (v != nullptr && v->is_array()) return true;
  }
  return false;
}

}  // namespace

TOLVARAN_FUZZ_TARGET(live_file) {
  const std::string_view text = fuzz::text_of(data, size);
  auto strict = fuzz::check_reader(text, &LiveFile::read, fuzz::own_writer);
  auto panel = fuzz::check_reader(text, &PanelFile::parse, fuzz::own_writer);
  if (strict && !panel) {
    auto doc = json::parse(text);
    if (!doc || !panel_narrower(*doc)) {
      fuzz::fail("the panel's reader refuses a snapshot the strict one takes", panel.error().text());
    }
  }

  auto value = json::parse(text);
  if (!value) return 0;
  const tolvaran::live::Snapshot lenient = tolvaran::live::Snapshot::read(*value);
  if (strict && !(lenient.file == *strict)) fuzz::fail("the lenient reader reads a snapshot as another record");
  const std::string written = lenient.file.to_json();
  auto back = LiveFile::read(written);
  if (!back) fuzz::fail("the strict reader refuses what the lenient reading writes", back.error().text());
  if (!(*back == lenient.file)) fuzz::fail("the lenient reading's record reads back as another record", written);
  if (back->to_json() != written) fuzz::fail("the lenient reading's record writes other bytes the second time", written);
  auto again = json::parse(written);
  if (!again) fuzz::fail("the lenient reading's record writes text that is not JSON", written);
  // What the agent writes, the panel reads.
  if (auto read_by_panel = PanelFile::parse(written); !read_by_panel && !panel_narrower(*again)) {
    fuzz::fail("the panel's reader refuses what the agent's record writes", read_by_panel.error().text());
  }
  if (!(tolvaran::live::Snapshot::read(*again).file == lenient.file)) {
    fuzz::fail("the lenient reading reads its own record's bytes as another record", written);
  }
  return 0;
}
