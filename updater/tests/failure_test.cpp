/*
 * Builds chains of Failure values and checks what callers can read from them. Each call of context
 * makes the failure so far the cause of a new outer one, so text is read from the outside in.
 * Special kinds are searched for along the chain and are recognised by kind, not by wording.
 */
#include "tolvaran/updater/failure.hpp"

#include <gtest/gtest.h>

namespace tolvaran::updater {
namespace {

TEST(Failure, FullTextJoinsTheChainAndMessageIsTheOutermost) {
  Failure f = Failure("inner").context("middle").context("outer");
  EXPECT_EQ(f.message(), "outer");
  EXPECT_EQ(f.full_text(), "outer: middle: inner");
  ASSERT_NE(f.cause(), nullptr);
  // cause goes one step inward, to the failure before the last context call, not straight to the
  // root.
  EXPECT_EQ(f.cause()->message(), "middle");
}

TEST(Failure, KindsAreFoundByKindUnderContextsNeverByText) {
  // With two contexts on top, a search that looked only at the outermost failure or its direct
  // cause would miss the kind.
  Failure wrapped = Failure::already_running().context("taking the lock").context("update");
  EXPECT_TRUE(holds_already_running(wrapped));
  EXPECT_EQ(Failure::already_running().message(), "Another update is already running.");
  EXPECT_EQ(Failure::already_running().diagnostic_name(), "AlreadyRunning");
  // The same words as a plain message are not the kind.
  EXPECT_FALSE(holds_already_running(Failure("Another update is already running.").context("x")));
  // The first failure has the right words without the kind, the second is of another kind; neither
  // may be found.
  EXPECT_EQ(find_still_starting(Failure(std::string(still_starting_text))), nullptr);
  EXPECT_EQ(find_still_starting(Failure::already_running()), nullptr);
}

TEST(Failure, StillStartingKeepsItsFixedTextUnderAContext) {
  Failure f = Failure::still_starting().context("C");
  EXPECT_EQ(f.full_text(), "C: the new agent was still starting when the helper stopped waiting after 300 s");
  // The search gives the inner failure, not its wrapper, so the message lacks the "C: " prefix and
  // there is no further cause.
  const Failure* found = find_still_starting(f);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message(), "the new agent was still starting when the helper stopped waiting after 300 s");
  EXPECT_EQ(found->diagnostic_name(), "StillStarting");
  EXPECT_EQ(found->cause(), nullptr);
}

TEST(Failure, RecoveryFilesWrapsOnlyAFailure) {
  Outcome<int> ok = 7;
  // A success keeps its value; only a failure gains the context with the path.
  EXPECT_EQ(with_recovery_files(ok, "/a/.tolvaran-update-x").value(), 7);
  Outcome<int> bad = std::unexpected(Failure("M"));
  auto wrapped = with_recovery_files(bad, "/a/.tolvaran-update-x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().full_text(), "Recovery files: /a/.tolvaran-update-x: M");
  EXPECT_EQ(no_longer_available().message(), "The update is no longer available.");
  EXPECT_EQ(update_cancelled().message(), "Update cancelled.");
}

}  // namespace
}  // namespace tolvaran::updater
