/*
 * Handles the records of a computer leaving its sink: the request to leave, the outcome, the
 * left.json record and the sentence that explains a removal. The request functions bind the shared
 * requestfile helpers to this module's Request type and file. Reasons and answers travel as words
 * whose place in an array is their enum value, with unknown reasons tolerated and unknown answers
 * refused. The removal sentences come from a built-in table, and Removal::note picks one and puts
 * the service's name in.
 */
#include "tolvaran/core/wire/leave.hpp"

#include <array>
#include <utility>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::leave {

statefile::IoResult<Request> write_request(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::int64_t at) {
  return requestfile::write_request(dir, request_file, from, at);
}

requestfile::Taken<Request> take(const StateDir& dir, std::int64_t now) {
  return requestfile::take<Request>(dir, kind, now);
}

std::optional<Request> pending(const StateDir& dir) {
  return requestfile::pending<Request>(dir, request_file);
}

bool withdraw(const StateDir& dir, std::string_view id) {
  return requestfile::withdraw<Request>(dir, request_file, id);
}

}  // namespace tolvaran::leave

namespace tolvaran::leave {

namespace {

// The position is the enum value: from_wire casts the index to Value and word() indexes back, so
// the order must follow RemovalReason::Value.
constexpr std::array<std::string_view, 4> reason_words{"silent", "owner", "operator", "left"};
// The same rule holds for SinkAnswer::Kind. Its removed kind has no word here, because it is
// written as an object that carries the reason.
constexpr std::array<std::string_view, 4> answer_words{"confirmed", "already-stopped", "not-recognised", "unreached"};

constexpr std::string_view log_target = "tolvaran_core::wire::leave";

// The sink's answer that took this computer off: {"removed": reason}.
struct RemovedAnswer {
  RemovalReason removed;

  static constexpr auto json_fields() {
    return json::fields<RemovedAnswer>("struct RemovedAnswer", json::field("removed", &RemovedAnswer::removed));
  }
};

// left.json as written: the record's members with `sink_confirmed`, which its answer gives, before
// the answer itself.
struct LeftFile {
  // The string views borrow from the LeftRecord being written, so a LeftFile must not outlive it.
  std::string_view sink;
  std::string_view device_id;
  std::int64_t left_at = 0;
  bool sink_confirmed = false;
  SinkAnswer answer;

  static constexpr auto json_fields() {
    using T = LeftFile;
    return json::fields<T>("struct LeftFile", json::field("sink", &T::sink), json::field("device_id", &T::device_id),
                           json::field("left_at", &T::left_at), json::field("sink_confirmed", &T::sink_confirmed),
                           json::field("answer", &T::answer));
  }
};
// constinit makes the compiler prove that this is initialised before any run-time initialiser, so
// builtin() does not depend on start-up order.
constinit builtin::Table<RemovedWords> removed_table{"verdict.json", "spec/verdict.json parses: ", log_target};

struct WordTable {
  RemovedWords removed;
  static constexpr auto json_fields() {
    return json::fields<WordTable>("struct WordTable", json::field("removed", &WordTable::removed));
  }
};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search goes on after the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends. `what` must not be empty, since an empty string is found
  // at every position.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// A missing word and an unfamiliar one both give unknown, so a reason added by the sink does not
// make its answer unreadable. "owner" is found at index 1 and becomes the Value numbered 1.
RemovalReason RemovalReason::from_wire(std::optional<std::string_view> text) {
  if (text) {
    for (std::size_t i = 0; i < reason_words.size(); ++i) {
      if (reason_words[i] == *text) return {static_cast<Value>(i)};
    }
  }
  return {Value::unknown};
}

std::string_view RemovalReason::word() const {
  const auto i = static_cast<std::size_t>(value);
  // The bounds check covers values that have no word in the array.
  return i < reason_words.size() ? reason_words[i] : std::string_view("unknown");
}

json::Result<RemovalReason> RemovalReason::from_json(const json::Value& v) {
  // Tolerance covers words, not types: a number or an object here is an error.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "string"));
  return from_wire(v.as_string());
}

bool SinkAnswer::confirmed() const {
  // Removal by the sink and having already stopped count as confirmed, as the device is off the
  // sink either way. Not being recognised or not reaching the sink does not.
  return kind == Kind::confirmed || kind == Kind::already_stopped || kind == Kind::removed;
}

// Reads the two shapes that write_json produces: a plain word such as "unreached", or an object
// such as {"removed": "owner"}.
json::Result<SinkAnswer> SinkAnswer::from_json(const json::Value& v) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < answer_words.size(); ++i) {
      if (answer_words[i] == v.as_string()) return SinkAnswer{static_cast<Kind>(i), {}};
    }
    return std::unexpected(json::unknown_variant(v.as_string(), answer_words, v.pos()));
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "string or map"));
  // The count is tested first, so an empty object is refused before its first member is touched.
  // Extra keys are refused too.
  if (v.members().size() != 1 || v.members()[0].key != "removed") {
    return std::unexpected(json::custom("a sink answer object holds the one key `removed`", v.pos()));
  }
  auto reason = TOLVARAN_TRY(RemovalReason::from_json(*v.members()[0].value));
  return SinkAnswer{Kind::removed, reason};
}

void SinkAnswer::write_json(json::Writer& w) const {
  // The removed kind has to branch off before the array lookup, which has no entry for it.
  if (kind == Kind::removed) {
    w.put(RemovedAnswer{reason});
  } else {
    w.string(answer_words[static_cast<std::size_t>(kind)]);
  }
}

statefile::IoResult<void> write_outcome(const StateDir& dir, const Outcome& outcome) {
  return requestfile::write(dir, outcome_file, outcome.to_json());
}

std::optional<Outcome> read_outcome(const StateDir& dir) {
  return files::read_state_json<Outcome>(dir, outcome_file);
}

std::string LeftRecord::to_json() const {
  // sink_confirmed is worked out from the answer at the time of writing, so the two cannot
  // disagree in the file.
  return json::to_string(LeftFile{sink, device_id, left_at, answer.confirmed(), answer}, true);
}

statefile::IoResult<void> write_left_record(const std::filesystem::path& folder, const LeftRecord& record) {
  // Create-only: a left.json already in the folder is kept, and the call returns an error.
  return statefile::write_atomic(folder / left_file, record.to_json(),
                                 statefile::WriteMode{.replace = false, .flush = true});
}

json::Result<RemovedWords> RemovedWords::read(std::string_view table) {
  auto words = TOLVARAN_TRY(json::read<WordTable>(table));
  return std::move(words.removed);
}

const RemovedWords& RemovedWords::builtin() { return removed_table.get(); }

std::string Removal::note() const {
  const RemovedWords& words = RemovedWords::builtin();
  std::string text;
  // The default covers the reason "left" as well as unknown ones, both of which get the plain
  // sentence.
  switch (reason.value) {
    case RemovalReason::Value::silent: text = words.silent; break;
    case RemovalReason::Value::owner: text = words.owner; break;
    case RemovalReason::Value::operator_: text = words.operator_; break;
    default: text = words.plain; break;
  }
  // A blank name such as "  " trims to nothing, and the sentence then says "the service".
  const std::string_view name = utf8::trim(service);
  replace_all(text, "{service}", name.empty() ? std::string_view("the service") : name);
  return text;
}

json::Result<Outcome> Outcome::from_json(const json::Value& v) { return json::read_record<Outcome>(v); }
json::Result<Outcome> Outcome::read(std::string_view text) { return json::read<Outcome>(text); }
std::string Outcome::to_json() const { return json::to_string(*this, true); }
json::Result<RemovedWords> RemovedWords::from_json(const json::Value& v) { return json::read_record<RemovedWords>(v); }
json::Result<Removal> Removal::from_json(const json::Value& v) { return json::read_record<Removal>(v); }
json::Result<Removal> Removal::read(std::string_view text) { return json::read<Removal>(text); }
std::string Removal::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::leave
