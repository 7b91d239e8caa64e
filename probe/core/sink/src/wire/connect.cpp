/*
 * Exchanges connection requests as JSON records in fixed files of a state directory. A request,
 * whether for an entry and server or for a sign-in, is written with a new id, and the writer gets
 * the record back. The carrying-out side picks it up with take and answers with write_outcome. The
 * asking side can look at a waiting request, withdraw it by id, or leave a cancel naming it, which
 * take_cancel consumes.
 */
#include "tolvaran/core/wire/connect.hpp"

#include <sys/stat.h>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::connect {

namespace {

// Trimmed of Unicode white space, then cut to `count` characters (never inside a character).
std::string trim_cut(std::string_view text, std::size_t count) {
  // Repair comes first, so that trimming and cutting work on valid UTF-8. Trimming before the cut
  // keeps leading blanks from using up the count, but a cut can leave a blank at the end: "ab cd"
  // cut to 3 gives "ab ".
  const std::string valid = utf8::lossy(text);
  return std::string(utf8::first_chars(utf8::trim(valid), count));
}

// Hands the stored request back on success, because its id is made here and the caller needs it
// for withdraw or write_cancel.
statefile::IoResult<Request> write(const StateDir& dir, Request request) {
  if (auto written = requestfile::write(dir, request_file, request.to_json()); !written) {
    return std::unexpected(written.error());
  }
  return request;
}

}  // namespace

requestfile::Taken<Request> take(const StateDir& dir, std::int64_t now) {
  return requestfile::take<Request>(dir, kind, now);
}

std::optional<std::string> take_cancel(const StateDir& dir) {
  const std::filesystem::path path = dir / cancel_file;
  struct stat st {};
  // With no cancel file there is nothing to read or remove, so the call ends here.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto cancel = files::read_state_json<Cancel>(dir, cancel_file);
  // Removed before the result is looked at, so a cancel that cannot be read is dropped too and
  // does not come back on the next call.
  requestfile::detail::remove(path);
  if (!cancel) return std::nullopt;
  return std::move(cancel->id);
}

statefile::IoResult<void> write_outcome(const StateDir& dir, const Outcome& outcome) {
  return requestfile::write(dir, outcome_file, outcome.to_json());
}

statefile::IoResult<Request> write_request(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::string_view entry, std::string_view server, std::int64_t at) {
  return write(dir, Request{requestfile::new_id(), at, requestfile::cut_from(from), trim_cut(entry, max_entry_chars),
                            trim_cut(server, max_server_chars), false});
}

statefile::IoResult<Request> write_sign_in(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::string_view service, std::int64_t at) {
  // A sign-in has no entry: that field stays empty, the service goes into the server field under
  // the server's length limit, and the last field, true, tells it from a plain request.
  return write(dir, Request{requestfile::new_id(), at, requestfile::cut_from(from), "",
                            trim_cut(service, max_server_chars), true});
}

statefile::IoResult<void> write_cancel(const StateDir& dir, std::string_view id, std::int64_t at) {
  return requestfile::write(dir, cancel_file, Cancel{std::string(id), at}.to_json());
}

std::optional<Request> pending(const StateDir& dir) {
  return requestfile::pending<Request>(dir, request_file);
}

bool withdraw(const StateDir& dir, std::string_view id) {
  return requestfile::withdraw<Request>(dir, request_file, id);
}

std::optional<Outcome> read_outcome(const StateDir& dir) {
  return files::read_state_json<Outcome>(dir, outcome_file);
}

json::Result<Request> Request::from_json(const json::Value& v) { return json::read_record<Request>(v); }
json::Result<Request> Request::read(std::string_view text) { return json::read<Request>(text); }
std::string Request::to_json() const { return json::to_string(*this); }
json::Result<Cancel> Cancel::from_json(const json::Value& v) { return json::read_record<Cancel>(v); }
json::Result<Cancel> Cancel::read(std::string_view text) { return json::read<Cancel>(text); }
std::string Cancel::to_json() const { return json::to_string(*this); }
json::Result<Outcome> Outcome::from_json(const json::Value& v) { return json::read_record<Outcome>(v); }
json::Result<Outcome> Outcome::read(std::string_view text) { return json::read<Outcome>(text); }
std::string Outcome::to_json() const { return json::to_string(*this, true); }

}  // namespace tolvaran::connect
