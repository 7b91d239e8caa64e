// The page's connect commands. The panel never talks to a sink: it leaves the running agent a
// request file (a link or code, or a sign-in at one of the brand's home services), follows the
// agent's answer by the request's id, and can withdraw a request the agent has not taken yet or
// ask the agent to stop one it has. While the agent waits for the person to approve this computer
// on a home service's page, `connect_open` opens that page in the person's browser; it opens
// nothing the agent's answer names unless it is a pairing page of one of the brand's own home
// services.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/commands/flows.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"

namespace tolvaran::panel::commands {

// "https://home.example", or with ":port" when the port is not the scheme's own: what the log
// may show of a sign-in page, whose fragment carries the pairing id.
std::string origin_text(const weburl::Origin& origin);

// Opens the sign-in page of the agent's answer to request `id`, which must still be waiting in
// the state "signing-in"; fails with a sentence for the page otherwise, when the answer names no
// page, when the page is not a pairing page of a home service in `paths` (the refusal's words go
// to the log only) and when the launcher fails. Records activity on the gate first.
std::expected<void, std::string> connect_open(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                              std::string_view id);

// Where a request stands as the page follows it.
enum class ConnectProgress : std::uint8_t { waiting, connecting, signing_in, done };
inline constexpr json::Words<ConnectProgress, 4> connect_progress_words{
    {"waiting", "connecting", "signing-in", "done"}, "string"};
constexpr const auto& json_words(ConnectProgress) { return connect_progress_words; }

// What `connect_status` answers: where the request stands, and the agent's answer once it is
// more than "connecting".
using ConnectStatus = FlowStatus<ConnectProgress, connect::Outcome>;

// Asks the agent to connect by the link or code `entry` (with the server address that came with a
// code, or empty) and answers the request's id. Records activity on the gate first, whatever
// follows; a blank entry is refused before the state folder is looked at.
std::expected<std::string, std::string> connect_request(const Paths& paths, dismiss::Gate& gate,
                                                        ConnectState& connect, const clock::Source& clock,
                                                        std::string_view entry, std::string_view server);

// Asks the agent to sign in at the home service `service`, which must be one of the brand's, byte
// for byte once white space and trailing slashes are gone from both; answers the request's id.
std::expected<std::string, std::string> connect_sign_in(const Paths& paths, dismiss::Gate& gate,
                                                        ConnectState& connect, const clock::Source& clock,
                                                        std::string_view service);

// Where request `id` stands: the agent's answer to it, else "waiting" while its file is still
// there for the agent to take, else "connecting". Never fails and changes nothing.
ConnectStatus connect_status(const Paths& paths, std::string_view id);

// Withdraws request `id` when the agent has not taken it yet; whether it did.
bool connect_cancel(const Paths& paths, std::string_view id);

// Asks the agent to stop the connect `id` it is working on (the id is passed on whole, unchecked).
std::expected<void, std::string> connect_stop(const Paths& paths, const clock::Source& clock, std::string_view id);

// The connect form opened or closed: while it is open the panel is busy and stays.
void connect_mode(ConnectState& connect, dismiss::Gate& gate, bool open);

}  // namespace tolvaran::panel::commands
