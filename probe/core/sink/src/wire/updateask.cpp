/*
 * Binds the shared request-and-answer file helpers to this namespace's Request and Answer records,
 * so that a request and its reply pass between processes through a state directory. A request is
 * written, then inspected, taken or withdrawn, and the reply comes back as JSON under a file name
 * of its own.
 */
#include "tolvaran/core/wire/updateask.hpp"

namespace tolvaran::updateask {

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

// The answer becomes text here, so the shared writer needs no knowledge of the record type.
statefile::IoResult<void> write_answer(const StateDir& dir, const Answer& answer) {
  return requestfile::write(dir, answer_file, answer.to_json());
}

std::optional<Answer> read_answer(const StateDir& dir) {
  return files::read_state_json<Answer>(dir, answer_file);
}

json::Result<Answer> Answer::from_json(const json::Value& v) { return json::read_record<Answer>(v); }
json::Result<Answer> Answer::read(std::string_view text) { return json::read<Answer>(text); }
std::string Answer::to_json() const { return json::to_string(*this, true); }

}  // namespace tolvaran::updateask
