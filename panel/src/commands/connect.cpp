#include "tolvaran/panel/commands/connect.hpp"

#include <fmt/format.h>

#include <vector>

#include "tolvaran/base/log.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/core/wire/pairing.hpp"
#include "tolvaran/panel/commands/site.hpp"

namespace tolvaran::panel::commands {

namespace {

constexpr std::string_view log_target = "tolvaran_panel::connect";

std::expected<void, std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace

std::string origin_text(const weburl::Origin& origin) {
  const std::uint16_t own_port = origin.https ? 443 : 80;
  std::string text = fmt::format("{}://{}", origin.https ? "https" : "http", origin.host_text());
  if (origin.port != own_port) text += fmt::format(":{}", origin.port);
  return text;
}

std::expected<void, std::string> connect_open(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                              std::string_view id) {
  gate.event(dismiss::GateEvent::Activity);
  const auto outcome = connect::read_outcome(paths.state_dir);
  if (!outcome || outcome->id != id || outcome->state != connect::State::signing_in) {
    return fail("The sign-in is no longer waiting.");
  }
  if (!outcome->open) return fail("The agent named no page to open.");

  std::vector<std::string> services;
  services.reserve(paths.home_services.size());
  for (const HomeServiceView& service : paths.home_services) services.push_back(service.url);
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
