#include "tolvaran/core/crypto.hpp"

#include <gtest/gtest.h>

namespace {

// Every test of this binary runs after the one start of the cryptography library, as every
// program's main makes it first.
class CryptoStart : public testing::Environment {
 public:
  void SetUp() override {
    auto started = tolvaran::crypto::init();
    ASSERT_TRUE(started) << started.error().text();
  }
};

[[maybe_unused]] testing::Environment* const crypto_start = testing::AddGlobalTestEnvironment(new CryptoStart);

}  // namespace

TEST(Crypto, StartsOnceAndAgainWithoutHarm) {
  EXPECT_TRUE(tolvaran::crypto::ready());
  EXPECT_TRUE(tolvaran::crypto::init());
  tolvaran::crypto::require_ready("a test");
}
