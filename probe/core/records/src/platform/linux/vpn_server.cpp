/*
 * Finds the active VPN's gateway address with two runs of a command-line tool. The first lists the
 * active connections, from which the first VPN's UUID is taken; the second asks for that
 * connection's gateway. Both outputs pass through the same line walker and field splitter. The
 * runs share one deadline and one output cap, so the second gets only what the first left over.
 */
#include "tolvaran/core/platform/linux/vpn_server.hpp"

namespace tolvaran::platform {

namespace {

// Each line of `output` without its line end ("\n", and a "\r" before it).
template <class F>
void for_each_line(std::string_view output, F&& f) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    output.remove_prefix(end + 1);
  }
}

}  // namespace

// An unescaped colon splits, and a backslash makes a following colon or backslash literal:
// a\:b:vpn gives "a:b" and "vpn". There is always at least one field, so an empty line gives one
// empty string.
std::vector<std::string> terse_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::optional<std::string> first_vpn_uuid(std::string_view output) {
  std::optional<std::string> uuid;
  for_each_line(output, [&](std::string_view line) {
    auto fields = terse_fields(line);
    if (fields.size() == 2 && fields[1] == "vpn" && !fields[0].empty()) {
      uuid = std::move(fields[0]);
      return true;
    }
    return false;
  });
  return uuid;
}

std::optional<IpAddr> gateway_of(std::string_view output) {
  std::optional<IpAddr> gateway;
  for_each_line(output, [&](std::string_view line) {
    const auto fields = terse_fields(line);
    if (fields.size() != 2 || fields[0] != "VPN.GATEWAY") return false;
    // The first VPN.GATEWAY line decides: if its value does not parse, the result is empty and
    // later lines are not tried.
    gateway = IpAddr::parse(fields[1]);
    return true;
  });
  return gateway;
}

std::optional<IpAddr> NmcliVpnServer::server() {
  const clock::Instant deadline = clocks_.mono() + vpn_server_deadline;
  auto listed = runner_.run({program_, "-t", "-f", "UUID,TYPE", "connection", "show", "--active"},
                            vpn_server_deadline, vpn_server_cap);
  if (!listed || !listed->success) return std::nullopt;
  const auto uuid = first_vpn_uuid(listed->text);
  if (!uuid) return std::nullopt;
  const auto left = deadline - clocks_.mono();
  // Stopping when the cap is used up also keeps the unsigned subtraction below from wrapping.
  if (left <= std::chrono::nanoseconds::zero() || listed->text.size() >= vpn_server_cap) return std::nullopt;
  auto shown = runner_.run({program_, "-t", "-f", "VPN.GATEWAY", "connection", "show", "--active", "uuid", *uuid},
                           left, vpn_server_cap - listed->text.size());
  if (!shown || !shown->success) return std::nullopt;
  return gateway_of(shown->text);
}

VpnServer& system_vpn_server() {
  static NmcliVpnServer lookup(system_runner(), clock::system());
  return lookup;
}

}  // namespace tolvaran::platform
