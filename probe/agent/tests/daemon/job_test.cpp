/*
 * Drives a job through its whole life by polling: a job holds the receiving end of a one-shot
 * channel, its start time and a context, and sits in an optional slot. Each poll compares a time
 * given by the test with the start and the limit, and returns a variant: waiting, answered, given
 * up, closed or idle. An ending empties the slot, so its result is told once. The first cases keep
 * the sender in the test; the last two get the receiver from the code that starts worker threads.
 */
#include "tolvaran/agent/daemon/job.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using Slot = std::optional<Job<int, std::string>>;

// A job started at `started` whose sender the test keeps.
std::pair<Sender<int>, Slot> started_job(double started) {
  auto [tx, rx] = one_shot<int>();
  Slot slot(Job<int, std::string>{std::move(rx), started, "ctx", nullptr});
  return {std::move(tx), std::move(slot)};
}

TEST(Job, AnAnswerWithinTheLimitIsUsed) {
  auto [tx, slot] = started_job(1000.0);
  EXPECT_TRUE(std::holds_alternative<Waiting>(poll(slot, 1000.5, job_limit::upload)));
  ASSERT_TRUE(slot);
  ASSERT_TRUE(tx.send(7));
  // 1119.0 is 119 s after the start, just inside the 120 s limit. The answer and the context are
  // moved out together, which is why the slot is empty below.
  auto polled = poll(slot, 1119.0, job_limit::upload);
  auto* answered = std::get_if<Answered<int, std::string>>(&polled);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->answer, 7);
  EXPECT_EQ(answered->context, "ctx");
  EXPECT_FALSE(slot);
}

TEST(Job, NoAnswerPastTheLimitGivesTheJobUpAndALateAnswerChangesNothing) {
  auto [tx, slot] = started_job(1000.0);
  // Exactly at the limit it still waits: limits are compared strictly.
  EXPECT_TRUE(std::holds_alternative<Waiting>(poll(slot, 1120.0, job_limit::upload)));
  // The elapsed time is the poll's time less the start: 1120.5 - 1000.0 = 120.5.
  auto polled = poll(slot, 1120.5, job_limit::upload);
  auto* given_up = std::get_if<GivenUp<std::string>>(&polled);
  ASSERT_NE(given_up, nullptr);
  EXPECT_DOUBLE_EQ(given_up->elapsed, 120.5);
  EXPECT_EQ(given_up->context, "ctx");
  EXPECT_FALSE(slot);
  EXPECT_FALSE(tx.send(7)) << "the receiver went with the job";
  EXPECT_TRUE(std::holds_alternative<Idle>(poll(slot, 1121.0, job_limit::upload)));
}

TEST(Job, AClosedChannelFailsAtOnceOrWaitsForTheLimitWhereTheKindSaysSo) {
  {
    auto [tx, slot] = started_job(0.0);
    { Sender<int> gone = std::move(tx); }
    // The sender was destroyed unsent in the block above, so no answer can come, and the default
    // is to report that after 0.5 s.
    EXPECT_TRUE(std::holds_alternative<Closed<std::string>>(poll(slot, 0.5, job_limit::leave)));
    EXPECT_FALSE(slot);
  }
  {
    auto [tx, slot] = started_job(0.0);
    { Sender<int> gone = std::move(tx); }
    // With wait_for_limit the same dead channel reads as waiting up to and including 20 s, then as
    // given up instead of closed.
    EXPECT_TRUE(std::holds_alternative<Waiting>(poll(slot, 20.0, job_limit::reach, OnClosed::wait_for_limit)));
    EXPECT_TRUE(std::holds_alternative<GivenUp<std::string>>(
        poll(slot, 20.5, job_limit::reach, OnClosed::wait_for_limit)));
  }
}

TEST(Job, ASinkJobWithoutAThreadLogsItsWarningAndReadsClosedAtTheFirstPoll) {
  log::Capture capture;
  bool body_dropped = false;
  struct Drop {
    bool* flag = nullptr;
    ~Drop() {
      if (flag) *flag = true;
    }
  };
  // A thread starter that refuses every request. The body is taken by value, so it dies when this
  // returns.
  SinkJobs jobs([](std::string_view, ThreadBody) -> std::expected<void, ThreadError> {
    return std::unexpected(ThreadError{"Resource temporarily unavailable (os error 11)"});
  });
  // The work holds a copy of this pointer, so the flag is set only once both the test's copy and
  // the work's are gone.
  auto drop = std::make_shared<Drop>();
  drop->flag = &body_dropped;
  Receiver<int> rx = jobs.start<int>(SinkJob::upload, [drop]() mutable { return 1; });
  drop.reset();
  EXPECT_TRUE(body_dropped) << "the work and its sender go when the thread cannot start";
  std::optional<Job<int>> slot(Job<int>{std::move(rx), 5.0, {}, nullptr});
  EXPECT_TRUE(std::holds_alternative<Closed<std::monostate>>(poll(slot, 5.5, job_limit::upload)));
  EXPECT_TRUE(capture.sink().contains("upload: no thread for it: Resource temporarily unavailable (os error 11)",
                                      "tolvaran_agent::deps"));

  jobs.start<int>(SinkJob::version_check, [] { return 1; });
  EXPECT_TRUE(capture.sink().contains("version check: no thread for it: ", "tolvaran_agent::deps"));
}

TEST(Job, AWorkerRunsOnADetachedThreadOfItsNameAndAnswersOnce) {
  // Linux keeps 15 characters of a thread name plus the terminating null, so this 20-character
  // name reads back as "version-check-l".
  auto [rx, started] = start_worker<std::string>(start_detached, "version-check-longer", [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_TRUE(started);
  std::optional<Job<std::string>> slot(Job<std::string>{std::move(rx), 0.0, {}, nullptr});
  // The polls below all pass 0.0, the job's own start, so no time passes for the job; this real
  // clock is what ends the loop if the worker stays silent.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Polled<std::string, std::monostate> polled = Waiting{};
  while (std::holds_alternative<Waiting>(polled) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    polled = poll(slot, 0.0, job_limit::none);
  }
  auto* answered = std::get_if<Answered<std::string, std::monostate>>(&polled);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->answer, "version-check-l");
}

}  // namespace
}  // namespace tolvaran::agent
