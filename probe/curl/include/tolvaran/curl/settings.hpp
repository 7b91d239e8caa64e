// The plain settings every HTTPS client shares, without libcurl's header: the proxy chosen from
// the environment and where the system's public roots are.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvaran::curl {

// The public web roots on this system (Debian's copy of the public root list).
inline constexpr std::string_view SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct ProxyChoice {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts exempt from the proxy, as NO_PROXY lists them
};

// The first set of ALL_PROXY, HTTPS_PROXY and HTTP_PROXY (each in upper case, then in lower
// case), with NO_PROXY (then no_proxy). libcurl's own lookup uses another order and is never
// consulted.
ProxyChoice choose_proxy(const std::function<const char*(const char*)>& getenv);

// `choose_proxy` over this process's environment.
ProxyChoice environment_proxy();

}  // namespace tolvaran::curl
