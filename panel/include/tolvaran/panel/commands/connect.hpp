// The page's connect commands that act on the agent's answer. While the agent waits for the
// person to approve this computer on a home service's page, `connect_open` opens that page in the
// person's browser; it opens nothing the agent's answer names unless it is a pairing page of one
// of the brand's own home services.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/panel/paths.hpp"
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

}  // namespace tolvaran::panel::commands
