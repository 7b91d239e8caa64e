/*
 * Exercises the probe framework from start to stop: start_probe runs a body on its own thread and
 * returns a ProbeHandle, while copies of one ProbeControl carry the stop signal, interval, refusal
 * state and samples between body and test. Tests read results back through the control's series,
 * so a sample's time, round trip and load flag can be compared exactly. Pending, StreamSchedule
 * and reply_wait are given their times as arguments and need no waiting. Thread tests use the real
 * clock with loose bounds, whereas the last two put a ManualSource behind the control and move it
 * by hand.
 */
#include "tolvaran/core/probe/framework.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using bench::Kind;
using clock::Mono;
using clock::wall_now;

double elapsed_s(Instant since) { return std::chrono::duration<double>(Mono::now() - since).count(); }

// Each call makes a fresh series and phase, so samples from one test cannot show up in another.
// Copies of the returned control share both.
ProbeControl control(double interval = 1.0) {
  return ProbeControl::make(make_series(), make_phase(), interval, clock::system());
}

std::vector<Sample> samples(const ProbeControl& c) { return c.series()->samples(); }

ProbeHandle idle_handle(Kind kind, double interval = 1.0) {
  auto h = start_probe(kind, "k", "d", "test", control(interval), [](const ProbeControl& c) {
    while (!c.stopped()) c.sleep(60s);
  });
  EXPECT_TRUE(h);
  return std::move(*h);
}

TEST(ProbeFramework, HandleClampsTheIntervalToTheKindsMinimum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A value under the kind's minimum is stored as that minimum: icmp 0.1 and -1 both give 0.2. A
  // value above it is kept, as http 90 is, and NaN has to land on the minimum too.
  struct Case {
    Kind kind;
    double asked, stored;
  } cases[] = {
      {Kind::http, 30, 60},        {Kind::http, nan, 60},    {Kind::http, 90, 90},   {Kind::icmp, 0.5, 0.5},
      {Kind::icmp, 0.1, 0.2},      {Kind::icmp, -1, 0.2},    {Kind::tcp, 0.1, 0.25}, {Kind::quic, 0.1, 0.25},
      {Kind::dns, 1, 5},           {Kind::dns_common, 3, 10}, {Kind::dns_common, 20, 20},
  };
  for (const Case& c : cases) {
    ProbeHandle h = idle_handle(c.kind);
    h.set_interval(c.asked);
    EXPECT_EQ(h.control().interval(), c.stored) << c.kind.wire_name() << " " << c.asked;
    h.stop();
  }
  // The control itself stores what it is given.
  ProbeControl c = control();
  c.set_interval(0.01);
  EXPECT_EQ(c.interval(), 0.01);
  // A plain std::max(nan, 0.25) would return the NaN, because nan < 0.25 is false. at_least has to
  // give the floor instead.
  EXPECT_EQ(at_least(nan, 0.25), 0.25);
}

TEST(ProbeFramework, RefusalRunsWarnOnceAndBlockFromTheSecond) {
  ProbeControl c = control();
  const ProbeError again = ProbeError::os(EACCES);
  EXPECT_EQ(c.blocked(), std::nullopt);
  EXPECT_FALSE(c.refused(ProbeError{"first refusal"}, 100.0));
  EXPECT_EQ(c.blocked(), std::nullopt);
  EXPECT_TRUE(c.refused(ProbeError{"second refusal"}, 101.0));
  // The block carries the time of the first refusal in the run, 100, although it appears with the
  // second at 101. The error is the newest one, so the third refusal replaces the text and leaves
  // the time alone. The return value is true just once per run, which keeps a caller from warning
  // again.
  EXPECT_EQ(c.blocked(), (Blocked{ProbeError{"second refusal"}, 100.0}));
  EXPECT_FALSE(c.refused(ProbeError{"third refusal"}, 102.0));
  EXPECT_EQ(c.blocked(), (Blocked{ProbeError{"third refusal"}, 100.0}));
  EXPECT_FALSE(c.blocked()->error.for_permission());
  EXPECT_TRUE(samples(c).empty());  // refusals are not losses unless the daemon says so

  // A transmission ends the run and clears the block, so the refusal at 200 counts as a first one
  // again: it returns false, and the new block dates from 200.
  c.transmitted();
  EXPECT_EQ(c.blocked(), std::nullopt);
  EXPECT_FALSE(c.refused(again, 200.0));
  EXPECT_TRUE(c.refused(again, 201.0));
  EXPECT_EQ(c.blocked(), (Blocked{again, 200.0}));
  EXPECT_TRUE(c.blocked()->error.for_permission());
  c.transmitted();
  c.transmitted();  // nothing to end
  EXPECT_EQ(c.blocked(), std::nullopt);
}

TEST(ProbeFramework, RefusalsCountAsLostOnlyWhenSwitchedOn) {
  ProbeControl c = control();
  const ProbeError no_route = ProbeError::os(EHOSTUNREACH);
  // The switch is read at the moment of each refusal and is not applied backwards. Those at 10 and
  // 13 leave no sample, those at 11 and 12 each leave a loss with the time passed in.
  c.refused(no_route, 10.0);
  EXPECT_TRUE(samples(c).empty());
  c.set_refusals_count_as_lost(true);
  c.refused(no_route, 11.0);
  c.refused(no_route, 12.0);
  c.set_refusals_count_as_lost(false);
  c.refused(no_route, 13.0);
  auto s = samples(c);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Sample{std::nullopt, 11.0, false}));
  EXPECT_EQ(s[1], (Sample{std::nullopt, 12.0, false}));
}

TEST(ProbeFramework, SamplesCarryTheLoadPhase) {
  ProbeControl c = control();
  c.add(1.0, 12.5);
  // The phase is sampled when add is called, so changing it later does not alter stored samples:
  // phase 2 marks the sample true, and phase 0 marks the next one false again.
  c.phase()->store(2);
  c.add(2.0, std::nullopt);
  c.phase()->store(0);
  c.add(3.0, 7.0);
  auto s = samples(c);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Sample{12.5, 1.0, false}));
  EXPECT_EQ(s[1], (Sample{std::nullopt, 2.0, true}));
  EXPECT_EQ(s[2], (Sample{7.0, 3.0, false}));
  // A clone shares the series.
  ProbeControl clone = c;
  clone.add(4.0, 1.0);
  EXPECT_EQ(samples(c).size(), 4u);
}

TEST(ProbeFramework, SleepEndsAtOnceOnStop) {
  ProbeControl c = control();
  auto t0 = Mono::now();
  c.sleep(20ms);
  EXPECT_GE(elapsed_s(t0), 0.019);

  // The lambda holds a copy of the control, so this also shows that stopping one copy wakes a
  // sleep on another.
  std::jthread stopper([c] {
    std::this_thread::sleep_for(30ms);
    c.stop();
  });
  t0 = Mono::now();
  c.sleep(60s);
  EXPECT_LT(elapsed_s(t0), 1.0);
  EXPECT_TRUE(c.stopped());

  // The longest duration there is means "until stopped", not "not at all".
  ProbeControl forever = control();
  // The clock starts before the stopper does: on a busy machine the stopper's 30 ms can otherwise
  // be partly spent before this thread reads the clock.
  t0 = Mono::now();
  std::jthread later([forever] {
    std::this_thread::sleep_for(30ms);
    forever.stop();
  });
  // Adding this duration to the current time could overflow and put the deadline in the past,
  // ending the sleep at once. The 20 ms lower bound below would catch that.
  forever.sleep(std::chrono::nanoseconds::max());
  EXPECT_GE(elapsed_s(t0), 0.02);
  EXPECT_LT(elapsed_s(t0), 1.0);

  // Both sleeps begin after the stop was signalled, so the stopped state must be checked on entry;
  // waiting for a new signal would hang. Infinite seconds must be accepted as well.
  t0 = Mono::now();
  c.sleep(60s);  // already stopped
  c.sleep_seconds(std::numeric_limits<double>::infinity());
  EXPECT_LT(elapsed_s(t0), 0.05);
}

TEST(ProbeFramework, StoppingAnEchoKindWaitsForItsThread) {
  for (Kind kind : {Kind::icmp, Kind::tcp, Kind::quic}) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto h = start_probe(kind, "router", "192.0.2.1", "icmp-router", control(), [ended](const ProbeControl& c) {
      while (!c.stopped()) c.sleep(60s);
      ended->store(true);
    });
    ASSERT_TRUE(h) << h.error().text;
    std::this_thread::sleep_for(20ms);  // let it reach its long wait
    auto t0 = Mono::now();
    h->stop();
    EXPECT_LT(elapsed_s(t0), 0.05) << kind.wire_name();
    // The flag is read straight after stop with no grace period, so it can be true here reliably
    // only if stop joined the thread.
    EXPECT_TRUE(ended->load()) << "stop returned before the thread ended";
    EXPECT_FALSE(h->running());
    h->stop();  // a second stop only rings again
  }
}

TEST(ProbeFramework, StoppingALookupKindLetsTheThreadGo) {
  // running_probe_threads takes no handle, so a thread let go by an earlier test could satisfy the
  // count checked below. Begin with none left.
  ASSERT_TRUE(wait_for_probe_threads(5s));
  for (Kind kind : {Kind::dns, Kind::http, Kind::dns_common}) {
    // The thread outlives the handle here, so the flag is shared with the body and not a plain
    // local of this loop turn.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ProbeControl c = control();
    // A body busy in an attempt that does not watch the bell (a system lookup, say).
    auto h = start_probe(kind, "k", "d", "dns-k", c, [ended](const ProbeControl& c) {
      while (!c.stopped()) {
        std::this_thread::sleep_for(300ms);
        c.add(wall_now(), 1.0);
      }
      ended->store(true);
    });
    ASSERT_TRUE(h);
    // After 10 ms the body is inside its 300 ms attempt. That leaves roughly 290 ms in which stop
    // must return and the flag must still be false.
    std::this_thread::sleep_for(10ms);
    auto t0 = Mono::now();
    h->stop();
    EXPECT_LT(elapsed_s(t0), 0.05) << kind.wire_name();
    EXPECT_FALSE(ended->load());
    EXPECT_FALSE(h->running());
    EXPECT_GE(running_probe_threads(), 1);
    EXPECT_TRUE(wait_for_probe_threads(2s));
    EXPECT_TRUE(ended->load());
  }
}

TEST(ProbeFramework, ThreadsLetGoSurviveTheProcessExit) {
  // The threadsafe style runs the test binary anew for the child process, which avoids forking
  // while threads of earlier tests may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<ProbeHandle> handles;
        for (int i = 0; i < 8; ++i) {
          // Odd turns use http and even turns dns, both kinds whose stop does not wait, so the
          // threads are still running when std::exit begins destroying statics.
          auto h = start_probe(i % 2 ? Kind::http : Kind::dns, "k" + std::to_string(i), "d", "http-k", control(),
                               [](const ProbeControl& c) {
                                 auto logger = log::get("tolvaran_core::probe");
                                 while (!c.stopped()) std::this_thread::sleep_for(1ms);
                                 // Still working while the process runs its exit handlers.
                                 for (int n = 0; n < 200000; ++n) {
                                   // These calls touch the series, the refusal state and the
                                   // logger during exit. If one of them depended on an object
                                   // already destroyed, the child could crash instead of ending
                                   // with code 0.
                                   c.add(wall_now(), 1.0);
                                   (void)c.blocked();
                                   logger->trace("probe: busy {}", n);
                                 }
                               });
          // Code 3 fails the expected exit code 0, and _Exit skips the exit handlers, so a failed
          // start cannot pass for success.
          if (!h) std::_Exit(3);
          handles.push_back(std::move(*h));
        }
        for (auto& h : handles) h.stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProbeFramework, DroppingAHandleStopsItsProbe) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    auto h = start_probe(Kind::icmp, "k", "d", "icmp-k", control(), [ended](const ProbeControl& c) {
      while (!c.stopped()) c.sleep(60s);
      ended->store(true);
    });
    ASSERT_TRUE(h);
    // The move must leave h owning nothing, so that `moved` alone stops the probe at the closing
    // brace. As icmp is a kind that is joined, the flag is already set after the block.
    ProbeHandle moved = std::move(*h);
    EXPECT_FALSE(h->running());
    EXPECT_TRUE(moved.running());
  }
  EXPECT_TRUE(ended->load());
}

TEST(ProbeFramework, ThreadIsNamedAndSurvivesAnEscapingException) {
  auto name = std::make_shared<std::string>();
  auto h = start_probe(Kind::icmp, "a-very-long-key", "d", "icmp-a-very-long-key", control(),
                       [name](const ProbeControl& c) {
                         char buf[32] = {};
                         pthread_getname_np(pthread_self(), buf, sizeof buf);
                         *name = buf;
                         while (!c.stopped()) c.sleep(60s);
                       });
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(20ms);
  h->stop();
  // Linux limits a thread name to 16 bytes with the terminating null, so the 20-character name
  // must be cut to its first 15 for naming to succeed. Reading the string needs no lock because
  // stop has joined the thread.
  EXPECT_EQ(*name, "icmp-a-very-lon");

  // The capture has to exist before the probe starts, since the body throws immediately. Stopping
  // a tcp probe joins it, so the log line is written before the check.
  log::Capture capture;
  auto bad = start_probe(Kind::tcp, "k", "d", "tcp-k", control(),
                         [](const ProbeControl&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad);
  bad->stop();
  EXPECT_TRUE(capture.sink().contains("the thread ended abnormally: boom", "tolvaran_core::probe"));
}

TEST(ProbeFramework, ReplyWaitIsBetweenOneAnd250Ms) {
  // The wait runs to the earlier of the two instants, then is held between 1 and 250 ms: 10 s and
  // 40 ms give 40 ms, 30 ms and 40 ms give 30 ms, and an instant already past gives 1 ms.
  const Instant now = Mono::now();
  EXPECT_EQ(reply_wait(now, now - 5s, std::nullopt), 1ms);
  EXPECT_EQ(reply_wait(now, now, std::nullopt), 1ms);
  EXPECT_EQ(reply_wait(now, now + 10s, std::nullopt), 250ms);
  EXPECT_EQ(reply_wait(now, now + 100ms, std::nullopt), 100ms);
  EXPECT_EQ(reply_wait(now, now + 10s, now + 40ms), 40ms);
  EXPECT_EQ(reply_wait(now, now + 30ms, now + 40ms), 30ms);
  EXPECT_EQ(reply_wait(now, now + 10s, now - 1s), 1ms);
}

TEST(ProbeFramework, ErrorsFromTheSystemKnowAPermissionRefusal) {
  struct Case {
    int err;
    const char* text;
    bool permission;
  } cases[] = {
      {EPERM, "Operation not permitted (os error 1)", true},
      {EACCES, "Permission denied (os error 13)", true},
      {ENETUNREACH, "Network is unreachable (os error 101)", false},
      {EHOSTUNREACH, "No route to host (os error 113)", false},
      {ENOBUFS, "No buffer space available (os error 105)", false},
  };
  for (const Case& c : cases) {
    const ProbeError e = ProbeError::os(c.err);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.for_permission(), c.permission) << c.text;
  }
  // A sentence that merely mentions a permission is not a permission refusal.
  EXPECT_FALSE((ProbeError{"Permission denied (os error 13)"}).for_permission());
  EXPECT_EQ(ProbeError::unsupported("IPv6 ICMP is not implemented yet").kind, ProbeError::Kind::unsupported);
}

TEST(ProbeFramework, PendingExpiresOnlyPastTheTimeout) {
  ProbeControl c = control();
  const Instant t0 = Mono::now();
  Pending p;
  EXPECT_EQ(p.next_expiry(2.0), std::nullopt);
  p.push(1, t0, 100.0);
  p.push(2, t0 + 1s, 101.0);
  p.push(3, t0 + 2s, 102.0);
  // The oldest entry decides: sent at t0 with a 2.5 s timeout, it expires at t0 + 2500 ms.
  // Negative and NaN timeouts count as zero, giving t0 itself.
  EXPECT_EQ(p.next_expiry(2.5), t0 + 2500ms);
  EXPECT_EQ(p.next_expiry(-4), t0);
  EXPECT_EQ(p.next_expiry(std::numeric_limits<double>::quiet_NaN()), t0);

  p.expire(c, 2.0, t0 + 2s);  // entry 1 is exactly 2 s old: it stays
  EXPECT_EQ(p.size(), 3u);
  EXPECT_TRUE(samples(c).empty());
  p.expire(c, 2.0, t0 + 2s + 1ns);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.entries()[0].id, 2);
  // The loss is filed under the wall time of the send, 100, not the time at which it was found to
  // have expired.
  EXPECT_EQ(samples(c), (std::vector<Sample>{{std::nullopt, 100.0, false}}));

  EXPECT_EQ(p.take(9), std::nullopt);
  EXPECT_EQ(p.size(), 2u);
  auto taken = p.take(3);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->wall, 102.0);
  EXPECT_EQ(taken->sent, t0 + 2s);
  EXPECT_EQ(p.size(), 1u);

  // After the sequence wraps, the earliest entry with an id is taken first.
  p.push(2, t0 + 5s, 105.0);
  EXPECT_EQ(p.take(2)->wall, 101.0);
  EXPECT_EQ(p.take(2)->wall, 105.0);
  EXPECT_TRUE(p.empty());

  // Entries sent "after now" have age 0; a negative timeout counts as 0.
  p.push(4, t0 + 10s, 110.0);
  // The entry was sent 10 s after this "now", so its age is taken as 0, which is not past a
  // timeout of 0, and it stays. One millisecond after its send it goes.
  p.expire(c, -1.0, t0);
  EXPECT_EQ(p.size(), 1u);
  p.expire(c, -1.0, t0 + 10s + 1ms);
  EXPECT_TRUE(p.empty());
}

TEST(ProbeFramework, PendingDrainsAsLostInOrder) {
  ProbeControl c = control();
  Pending p;
  const Instant t0 = Mono::now();
  p.push(7, t0, 50.0);
  p.push(8, t0, 50.2);
  p.push(9, t0, 50.4);
  p.drain_as_lost(c);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(samples(c), (std::vector<Sample>{{std::nullopt, 50.0, false}, {std::nullopt, 50.2, false},
                                             {std::nullopt, 50.4, false}}));
}

TEST(ProbeFramework, StreamScheduleKeepsPaceAndForgetsAcrossAStall) {
  const Instant t0 = Mono::now();
  StreamSchedule s(t0, 1000.0);
  auto turn = s.begin_turn(t0, 1000.0, 0.2);
  EXPECT_FALSE(turn.stalled);
  EXPECT_DOUBLE_EQ(turn.limit, 1.5);
  EXPECT_TRUE(s.send_due(t0));
  s.sent(t0 + 1ms, 0.2);
  // The interval is added to the due time t0, not to the actual send at t0 + 1 ms, so small delays
  // do not add up.
  EXPECT_EQ(s.next_send(), t0 + 200ms);
  EXPECT_FALSE(s.send_due(t0 + 199ms));
  EXPECT_TRUE(s.send_due(t0 + 200ms));
  // A late send does not make up for lost time with a burst.
  s.sent(t0 + 900ms, 0.2);
  // Counting from the old due time would give t0 + 400 ms, already past. The schedule restarts
  // from the late send instead: 900 + 200 = 1100 ms.
  EXPECT_EQ(s.next_send(), t0 + 1100ms);

  // The awake clock moved 1.5 s: exactly the limit, no stall.
  turn = s.begin_turn(t0 + 950ms, 1001.5, 0.2);
  EXPECT_FALSE(turn.stalled);
  EXPECT_EQ(s.next_send(), t0 + 1100ms);
  // Then it jumps by an hour of sleep while the monotonic clock barely moved: a stall, and the
  // next send is now.
  turn = s.begin_turn(t0 + 960ms, 4601.5, 0.2);
  EXPECT_TRUE(turn.stalled);
  EXPECT_EQ(s.next_send(), t0 + 960ms);
  EXPECT_TRUE(s.send_due(t0 + 960ms));
}

TEST(ProbeFramework, TimedTurnsKeepTheIntervalOnTheControlsClock) {
  clock::ManualSource clocks(1000.0, 50.0);
  // With this on, a wait moves the clock to its deadline, so the turns run without real delay.
  clocks.jump_on_wait(true);
  ProbeControl c = ProbeControl::make(make_series(), make_phase(), 0.5, clocks);
  std::vector<double> walls;
  run_timed_turns(c, [&](double wall) {
    walls.push_back(wall);
    c.add(wall, 1.0);
    // Each attempt takes 200 ms; the third is slower than the interval, so no sleep follows it.
    clocks.advance(walls.size() == 3 ? 700ms : 200ms);
    if (walls.size() == 4) c.set_interval(2.0);  // read by the sleep that follows this turn
    if (walls.size() == 5) c.stop();
  });
  // Turns one and two take 0.2 s and sleep out the 0.5 s interval. Turn three starts at 1001.0 and
  // takes 0.7 s, so turn four follows at once at 1001.7. It sets the interval to 2 s, which puts
  // turn five at 1003.7.
  const std::vector<double> want{1000.0, 1000.5, 1001.0, 1001.7, 1003.7};
  ASSERT_EQ(walls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(walls[i], want[i], 1e-6) << i;
  EXPECT_EQ(samples(c).size(), 5u);
}

TEST(ProbeFramework, SleepOnAManualClockEndsWhenTheClockPassesTheDeadlineOrOnStop) {
  clock::ManualSource clocks(1000.0, 50.0);
  ProbeControl c = ProbeControl::make(make_series(), make_phase(), 1.0, clocks);
  std::atomic<int> slept{0};
  std::jthread sleeper([&] {
    c.sleep(10s);
    slept = 1;
    c.sleep(std::chrono::nanoseconds::max());  // until stopped
    slept = 2;
  });
  // Declared after the sleeper, so it is destroyed first: the stop is signalled before the
  // jthread's destructor joins, which would otherwise block.
  struct StopOnExit {
    ProbeControl c;
    ~StopOnExit() { c.stop(); }
  } stop_on_exit{c};  // a failed assertion must not leave the sleeper waiting forever
  // Advancing before the sleeper waits would let it compute its deadline from the moved clock, and
  // the 9 s would not count.
  ASSERT_TRUE(clocks.await_waiters(1, 5s));
  clocks.advance(9s);
  clocks.sleep(1h);  // the monotonic clock stands still while the computer sleeps
  ASSERT_TRUE(clocks.await_waiters(1, 5s));
  EXPECT_EQ(slept.load(), 0);
  // 9 s plus this 1 s reaches the 10 s deadline exactly, which is enough to end the sleep. The
  // hour in between added nothing.
  clocks.advance(1s);
  auto t0 = Mono::now();
  while (slept.load() == 0 && Mono::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slept.load(), 1);
  // Wait until the second, endless sleep has begun, so that the stop is seen to interrupt a wait
  // in progress.
  ASSERT_TRUE(clocks.await_waiters(1, 5s));
  c.stop();
  sleeper.join();
  EXPECT_EQ(slept.load(), 2);
}

}  // namespace
}  // namespace tolvaran::probe
