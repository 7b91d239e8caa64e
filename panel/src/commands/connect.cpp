/*
 * Runs the panel's side of connecting to a service through files in the state folder that it
 * shares with the agent. A request is written once the input and the agent's state have been
 * checked, and its id goes back to the caller, who uses it to follow, withdraw or stop that
 * request. An outcome counts only when its id matches, so one left by another request is not
 * mistaken for this one. Opening the sign-in page also needs the outcome to be in `signing_in` and
 * its address to pass the check against the home services.
 */
#include "tolvaran/panel/commands/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/core/wire/pairing.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/commands/flows.hpp"
#include "tolvaran/panel/commands/site.hpp"

namespace tolvaran::panel::commands {

namespace {

constexpr std::string_view log_target = "tolvaran_panel::connect";

std::expected<void, std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// A home service's address as two addresses are compared: white space trimmed, then every
// trailing "/" dropped. Nothing else is normalised: case matters.
std::string_view service_key(std::string_view address) {
  // For example, " Home/a// " gives "Home/a", which still differs from "home/a"; a text of slashes
  // alone ends up empty, where the loop stops.
  std::string_view key = utf8::trim(address);
  while (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

// The request just written: the flag that holds the panel open, the log line, the id.
std::expected<std::string, std::string> asked(ConnectState& connect, statefile::IoResult<connect::Request> written,
                                              std::string_view what) {
  // A failed write returns before the flag is touched, so a request that does not exist never
  // marks the panel as held open.
  if (!written) return std::unexpected(request_not_written(written.error()));
  connect.open.exchange(true);
  log::get(log_target)->info("panel: asked the agent to {} (request {})", what, written->id);
  // Moved out last, because the log line above still reads the id.
  return std::move(written->id);
}

}  // namespace

// The gate is told of the activity before any check, so a refused entry counts as activity too.
// Trimming serves only the test for emptiness: the entry is handed on as it was given.
std::expected<std::string, std::string> connect_request(const Paths& paths, dismiss::Gate& gate,
                                                        ConnectState& connect, const clock::Source& clock,
                                                        std::string_view entry, std::string_view server) {
  gate.event(dismiss::GateEvent::Activity);
  const std::int64_t at = unix_now(clock);
  if (utf8::trim(entry).empty()) return std::unexpected(std::string("Paste the link or code first."));
  if (auto found = agent_state_found(paths); !found) return std::unexpected(std::move(found.error()));
  return asked(connect, connect::write_request(paths.state(), requestfile::Asker::panel, entry, server, at),
               "connect");
}

// Accepts only a service whose key equals that of a listed home service, so "x/" matches a listed
// "x", and with an empty list every service is refused. The shortened key, not the caller's text,
// goes into the request.
std::expected<std::string, std::string> connect_sign_in(const Paths& paths, dismiss::Gate& gate,
                                                        ConnectState& connect, const clock::Source& clock,
                                                        std::string_view service) {
  gate.event(dismiss::GateEvent::Activity);
  const std::int64_t at = unix_now(clock);
  const std::string_view asked_for = service_key(service);
  const bool ours = std::ranges::any_of(paths.home_services,
                                        [&](const HomeServiceView& home) { return service_key(home.url) == asked_for; });
  if (!ours) return std::unexpected(std::string("This build cannot sign in there."));
  if (auto found = agent_state_found(paths); !found) return std::unexpected(std::move(found.error()));
  return asked(connect, connect::write_sign_in(paths.state(), requestfile::Asker::panel, asked_for, at), "sign in");
}

ConnectStatus connect_status(const Paths& paths, std::string_view id) {
  if (std::optional<connect::Outcome> outcome = connect::read_outcome(paths.state()); outcome && outcome->id == id) {
    switch (outcome->state) {
      case connect::State::connecting:
        return {ConnectProgress::connecting, std::nullopt};
      case connect::State::signing_in:
        return {ConnectProgress::signing_in, std::move(outcome)};
      case connect::State::connected:
      case connect::State::failed:
      case connect::State::cancelled:
        return {ConnectProgress::done, std::move(outcome)};
    }
  }
  // No answer of its own yet: still waiting while the agent has not taken the file.
  const std::optional<connect::Request> waiting = connect::pending(paths.state());
  // A request that is neither answered nor still pending reads as `connecting`, and so does an id
  // that was never issued; the caller gets no error for either.
  return {waiting && waiting->id == id ? ConnectProgress::waiting : ConnectProgress::connecting, std::nullopt};
}

bool connect_cancel(const Paths& paths, std::string_view id) { return connect::withdraw(paths.state(), id); }

// Unlike `connect_cancel`, which withdraws the request, this writes a separate, timed cancel for
// the id, and a failed write comes back as a sentence.
std::expected<void, std::string> connect_stop(const Paths& paths, const clock::Source& clock, std::string_view id) {
  auto written = connect::write_cancel(paths.state(), id, unix_now(clock));
  if (!written) return std::unexpected("The agent could not be told: " + written.error().text());
  return {};
}

// Sets the same flag that `asked` raises; within these functions, this is the one way it goes back
// to false.
void connect_mode(ConnectState& connect, dismiss::Gate& gate, bool open) {
  connect.open.exchange(open);
  gate.event(dismiss::GateEvent::Activity);
}

// Names the port only when it is not the scheme's own: https on 443 shows none, https on 8443 ends
// in ":8443", and http on 443 ends in ":443".
std::string origin_text(const weburl::Origin& origin) {
  const std::uint16_t own_port = origin.https ? 443 : 80;
  std::string text = fmt::format("{}://{}", origin.https ? "https" : "http", origin.host_text());
  if (origin.port != own_port) text += fmt::format(":{}", origin.port);
  return text;
}

std::expected<void, std::string> connect_open(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                              std::string_view id) {
  gate.event(dismiss::GateEvent::Activity);
  const auto outcome = connect::read_outcome(paths.state());
  // The state is tested as well as the id, since an outcome that has moved on to connected, failed
  // or cancelled has no page left to open.
  if (!outcome || outcome->id != id || outcome->state != connect::State::signing_in) {
    return fail("The sign-in is no longer waiting.");
  }
  if (!outcome->open) return fail("The agent named no page to open.");

  std::vector<std::string> services;
  services.reserve(paths.home_services.size());
  for (const HomeServiceView& service : paths.home_services) services.push_back(service.url);
  // The caller supplies only an id; the address comes from the agent's outcome, and what is
  // launched below is the checked page's text.
  const weburl::Result page = pairing::check_page(*outcome->open, services);
  if (!page) {
    log::get(log_target)->warn("panel: the sign-in page was refused and not opened: {}", page.error().text());
    return fail("That page is not one this build opens.");
  }
  // The launcher's failure is logged with the sentence alone: the address is never written out,
  // since its fragment carries the pairing id.
  if (auto opened = launch(opener, page->text, log_target, "panel: sign-in page"); !opened) return opened;
  log::get(log_target)->info("panel: sign-in page: {}", origin_text(page->origin));
  return {};
}

}  // namespace tolvaran::panel::commands
