// Linked into a test program, this starts the cryptography library once before every test, as
// every program's main does before anything else.
#include <gtest/gtest.h>

#include "tolvaran/base/crypto.hpp"

namespace {

class CryptoStart : public testing::Environment {
 public:
  void SetUp() override {
    auto started = tolvaran::crypto::init();
    ASSERT_TRUE(started) << started.error().text();
  }
};

[[maybe_unused]] testing::Environment* const crypto_start = testing::AddGlobalTestEnvironment(new CryptoStart);

}  // namespace
