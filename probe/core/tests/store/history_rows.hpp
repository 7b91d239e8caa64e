// Small records for the history tests: a minute row and a content check with the few fields a
// test sets, and a store opened on a fresh file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tolvaran/core/store/store.hpp"

#include "support/test_files.hpp"

namespace tolvaran::test_support {

// A minute on network `fingerprint` (none when empty), with a sound internet leg.
inline MinuteRow minute_at(std::int64_t ts, const std::string& fingerprint = "net-a") {
  MinuteRow m;
  m.ts = ts;
  m.load = load::Tag::idle;
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  m.local =
      Stats{.count = 120, .loss = 0.0, .p50 = 2.5, .p75 = 3.0, .p95 = 4.0, .jitter = 0.5, .last = 2.0, .max = 5.0};
  m.internet = Stats{
      .count = 120, .loss = 0.0, .p50 = 18.25, .p75 = 20.0, .p95 = 30.0, .jitter = 2.0, .last = 19.0, .max = 40.0};
  if (!fingerprint.empty()) {
    wire::Network n;
    n.fingerprint = fingerprint;
    m.network = n;
  }
  return m;
}

// A passed content check on network `fingerprint`.
inline TestRecord check_at(std::int64_t ts, const std::string& fingerprint = "net-a") {
  TestRecord t;
  t.kind = wire::TestKind::content;
  t.ts = ts;
  t.engine = "cloudflare";
  t.down_mbps = 250.5;
  t.up_mbps = 40.0;
  t.ok = true;
  t.network.fingerprint = fingerprint;
  return t;
}

// A store on history.db in a temporary folder of its own.
class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto s = Store::open(db());
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
  }
  Store& store() { return *store_; }
  std::filesystem::path db() const { return dir_.path() / "history.db"; }

  TempDir dir_{"history-test"};
  std::optional<Store> store_;
};

}  // namespace tolvaran::test_support
