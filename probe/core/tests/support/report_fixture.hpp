// A complete support report for tests: every record, every optional key present.
#pragma once

#include <cstdint>
#include <string_view>

#include "tolvaran/core/support/report.hpp"

namespace tolvaran::test_support {

// A word as text for any of the report's word fields: a known word becomes its value, any other
// text is kept as it is (what a document from elsewhere may hold).
struct AsWord {
  std::string_view text;
  template <class E>
  operator json::OpenWord<E>() const {  // NOLINT(google-explicit-constructor)
    return json::OpenWord<E>(text);
  }
};

// The reference time of the report below: 2026-03-07 08:00:00 UTC.
inline constexpr std::int64_t support_now = 1772870400;

inline support::Report full_support_report() {
  support::Report r;
  r.id = "sr_0123456789abcdef0123456789abcdef";
  r.created_at = support_now;
  r.from = support_now - 3600;
  r.to = support_now;
  r.category = support::Category::connection;
  r.description = "Wi-Fi drops\tevery evening \xE2\x80\x94 \xC3\xBCnd";
  r.device_id = "d_ABC123";

  support::Agent a;
  a.version = "0.1.81";
  a.spec_version = "1.3.5";
  a.os = support::Os::linux_;
  a.arch = support::Arch::x86_64;
  support::Live live;
  live.ts = support_now - 10;
  live.state = StateWord::ok;
  live.fresh = true;
  live.queue_len = 3;
  live.last_upload = support_now - 60;
  live.local_p50 = 1.5;
  live.local_p95 = 12.0;
  live.internet_p95 = 40.25;
  a.live = live;
  a.events.push_back({r.from + 5, support::EventLevel::warn, support::EventComponent::upload,
                     support::EventKind::upload_failed});
  a.files.push_back({support::FileName::live, support::FileState::included});
  a.files.push_back({support::FileName::logs, support::FileState::truncated});
  a.panic = support::Panic{r.from + 100, support::PanicComponent::agent, support::PanicSource::daemon, 42};
  r.agent = a;

  support::Browser b;
  b.build = "web-2026.03.1";
  b.page = support::BrowserPage::support;
  b.errors.push_back({r.from + 7, support::BrowserErrorKind::request, 502, "00112233445566778899aabbccddeeff"});
  b.errors.push_back({r.from + 8, support::BrowserErrorKind::javascript, 0, ""});
  r.browser = b;
  return r;
}

}  // namespace tolvaran::test_support
