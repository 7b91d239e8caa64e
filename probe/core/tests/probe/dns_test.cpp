#include "tolvaran/core/probe/dns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dns = tolvaran::probe::dns;

TEST(DnsZone, RulesInTheirOrder) {
  const std::string label63(63, 'a');
  const std::string zone236 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(44, 'd');
  ASSERT_EQ(zone236.size(), 236u);
  struct Case {
    std::string zone;
    std::optional<std::string_view> why;
  };
  const Case cases[] = {
      {"probe.example.net", std::nullopt},
      {"probe.example.net.", std::nullopt},
      {"probe.example.net...", std::nullopt},
      {"Pro-be.EXAMPLE9.net", std::nullopt},
      {label63 + ".example", std::nullopt},
      {zone236, std::nullopt},
      // An address is refused before any length check, trailing dots or not.
      {"192.0.2.1", "an address is not a zone"},
      {"192.0.2.1.", "an address is not a zone"},
      {"2001:db8::1", "an address is not a zone"},
      {"::1..", "an address is not a zone"},
      {"", "a zone is 1 to 236 characters"},
      {"...", "a zone is 1 to 236 characters"},
      {zone236 + "d", "a zone is 1 to 236 characters"},
      {"localhost", "a zone has at least two labels"},
      {"a..example", "a label is 1 to 63 characters"},
      {".example.net", "a label is 1 to 63 characters"},
      {std::string(64, 'a') + ".example", "a label is 1 to 63 characters"},
      {"-probe.example", "a label cannot start or end with a hyphen"},
      {"probe.example-", "a label cannot start or end with a hyphen"},
      {"pro_be.example", "a label is letters, digits and hyphens"},
      {"b\xC3\xBC" "cher.example", "a label is letters, digits and hyphens"},
      {"probe example.net", "a label is letters, digits and hyphens"},
  };
  for (const Case& c : cases) EXPECT_EQ(dns::valid_zone(c.zone), c.why) << c.zone;
}
