// Power events and the departure announcement: `depart`, the gasp, the power thread.
#include "tolvaran/agent/daemon/power/power_watch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <span>
#include <system_error>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

// How much longer than the time left the gasp's request may run (see `gasp_worker`).
constexpr double late_margin_s = 0.25;

// The one answer of a "gasp" thread, waited for with a deadline. The thread holds a share, so an
// answer that comes after the wait gave up lands here and is dropped with it.
struct GaspAnswer {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> answer;
  bool ended = false;  // the worker is gone, answered or not
};

}  // namespace

std::string_view departure_word(DepartureWhy why) { return away::reason(why); }
std::string_view departure_sentence(DepartureWhy why) { return away::detail(why); }

// ---- the sink ----

std::shared_ptr<const DepartureSink> GaspSender::of(const StateDir& state_dir,
                                                    const std::optional<std::string>& device_id,
                                                    const std::optional<std::string>& sink_url,
                                                    std::shared_ptr<const clock::Source> clock) {
  if (!device_id || !sink_url || sink_url->empty()) return nullptr;
  return std::make_shared<GaspSender>(state_dir, *device_id, *sink_url, std::move(clock));
}

Announced GaspSender::announce(std::string_view line, double time_left_s) const {
  return announce_departure(*this, line, time_left_s);
}

std::expected<void, std::string> gasp_worker(const StateDir& state_dir, const std::string& device_id,
                                             const std::string& sink_url, const std::string& line,
                                             double time_left_s) {
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) return std::unexpected(identity.error().text());
  const std::optional<std::string>& own = identity->sink_url();
  const std::string& url = own && !own->empty() ? *own : sink_url;
  // The waiting side gives up at the end of the time left; the request runs a moment longer, so
  // that a sink too slow for the budget is always out of time there, never a timeout failure
  // racing the same deadline. Its late answer is dropped.
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(probe::seconds_to_duration(time_left_s + late_margin_s));
  const wire::Client client = wire::Client::with_timeout(url, build::agent_version, build::os, build::arch,
                                                         std::max(timeout, std::chrono::milliseconds(1)));
  const std::string lines[] = {line};
  auto sent = client.ingest(*identity, device_id, build::agent_version, 0, std::nullopt, std::nullopt, lines);
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

Announced announce_departure(const GaspSender& sender, std::string_view line, double time_left_s) {
  auto shared = std::make_shared<GaspAnswer>();
  const clock::Source& clocks = *sender.clock;
  const clock::Instant deadline = clocks.mono() + probe::seconds_to_duration(time_left_s);
  // Marks the worker gone when its body is destroyed, whether it ran to its end or was dropped
  // unstarted, so the wait never outlasts a worker that will not answer.
  struct EndMark {
    explicit EndMark(std::shared_ptr<GaspAnswer> s) : s(std::move(s)) {}
    ~EndMark() {
      {
        std::lock_guard hold(s->lock);
        s->ended = true;
      }
      s->changed.notify_all();
    }
    std::shared_ptr<GaspAnswer> s;
  };
  auto started = sender.starter(
      "gasp", [mark = std::make_shared<EndMark>(shared), state_dir = sender.state_dir, device_id = sender.device_id,
               sink_url = sender.sink_url, line = std::string(line), time_left_s]() {
        auto answer = gasp_worker(state_dir, device_id, sink_url, line, time_left_s);
        std::lock_guard hold(mark->s->lock);
        mark->s->answer = std::move(answer);
      });
  if (!started) return Announced{Announced::Kind::failed, "no thread for the gasp"};

  std::unique_lock hold(shared->lock);
  while (!shared->answer && !shared->ended && clocks.mono() < deadline) {
    clocks.wait_until(shared->changed, hold, deadline);
  }
  if (shared->answer) {
    if (*shared->answer) return Announced{Announced::Kind::told, {}};
    return Announced{Announced::Kind::failed, shared->answer->error()};
  }
  if (shared->ended) return Announced{Announced::Kind::failed, "attempt ended"};
  return Announced{Announced::Kind::out_of_time, {}};
}

// ---- the context ----

std::shared_ptr<const DepartureSink> PowerContext::sink() const {
  std::lock_guard hold(sink_lock_);
  return sink_;
}

void PowerContext::replace_sink(std::shared_ptr<const DepartureSink> sink) {
  std::lock_guard hold(sink_lock_);
  sink_ = std::move(sink);
}

// ---- the departure ----

std::string DepartureOutcome::words() const {
  switch (kind) {
    case Kind::told: return "told the sink";
    case Kind::out_of_time: return "out of time, the sink will hear it on our return";
    case Kind::network_gone: return fmt::format("network gone ({}); the sink hears it on our return", sentence);
    case Kind::not_enrolled: return "not enrolled, nowhere to tell";
    case Kind::could_not_record: return fmt::format("could not record it: {}", sentence);
  }
  return {};
}

DepartureOutcome depart(const PowerContext& context, DepartureWhy why) {
  using Kind = DepartureOutcome::Kind;
  const double at = context.clock->wall();
  {
    std::lock_guard hold(context.departure_slot->lock);
    context.departure_slot->departure = Departure{at, why};
  }

  const std::string text = daemon_meta::Departed{at, std::string(departure_word(why))}.to_json();
  std::error_code made;
  std::filesystem::create_directories(context.state_dir.folder(), made);
  if (made) return {Kind::could_not_record, statefile::IoError::from_errno(made.value()).text()};
  if (auto written = statefile::write_atomic(context.state_dir / StateDir::departure, text,
                                             statefile::WriteMode{.replace = true, .flush = true});
      !written) {
    return {Kind::could_not_record, written.error().text()};
  }

  const std::shared_ptr<const DepartureSink> sink = context.sink();
  if (!sink) return {Kind::not_enrolled, {}};
  const std::string line = away::gasp_record(why, at).to_json();
  const double time_left = context.budget_s - (context.clock->wall() - at);
  if (time_left <= 0.0) return {Kind::out_of_time, {}};
  Announced told = sink->announce(line, time_left);
  switch (told.kind) {
    case Announced::Kind::told: return {Kind::told, {}};
    case Announced::Kind::out_of_time: return {Kind::out_of_time, {}};
    case Announced::Kind::failed: return {Kind::network_gone, std::move(told.failure)};
  }
  return {Kind::out_of_time, {}};
}

std::string departure_text(const DepartureOutcome& outcome, DepartureWhy why, double elapsed_s) {
  return fmt::format("{}: {} ({:.2f} s)", departure_sentence(why), outcome.words(), elapsed_s);
}

DepartureOutcome power_handler(const PowerContext& context, DepartureWhy why) {
  const clock::Instant start = context.clock->mono();
  DepartureOutcome outcome = depart(context, why);
  const double elapsed = std::chrono::duration<double>(context.clock->mono() - start).count();
  daemon_log()->info("{}", departure_text(outcome, why, elapsed));
  return outcome;
}

void remove_departure_file(const StateDir& state_dir) {
  std::error_code ignored;
  std::filesystem::remove(state_dir / StateDir::departure, ignored);
}

// ---- the power thread ----

void power_watch(platform::PowerNotices& notices, const std::function<void(bool)>& registered,
                 const PowerHandler& handler) {
  if (!notices.open()) {
    registered(false);
    return;
  }
  registered(true);
  notices.run([&handler](platform::PowerChange change) {
    handler(change == platform::PowerChange::sleep ? DepartureWhy::sleep : DepartureWhy::shutdown);
  });
}

std::expected<std::thread, ThreadError> start_joinable(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadError{e.what()});
  }
}

PowerThread::PowerThread(std::unique_ptr<platform::PowerNotices> notices) : notices_(std::move(notices)) {}

PowerThread::PowerThread(std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler)
    : notices_(std::move(notices)) {
  thread_ = std::thread(body(std::move(handler)));
}

std::expected<std::unique_ptr<PowerThread>, ThreadError> PowerThread::start(
    std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler, const JoinableStarter& starter) {
  std::unique_ptr<PowerThread> made(new PowerThread(std::move(notices)));
  auto started = starter(made->body(std::move(handler)));
  if (!started) return std::unexpected(std::move(started.error()));
  made->thread_ = std::move(*started);
  return made;
}

std::function<void()> PowerThread::body(PowerHandler handler) {
  return [this, handler = std::move(handler)] {
    pthread_setname_np(pthread_self(), name);
    power_watch(
        *notices_,
        [this](bool ok) {
          {
            std::lock_guard hold(lock_);
            registered_ = ok;
          }
          answered_.notify_all();
        },
        handler);
  };
}

PowerThread::~PowerThread() {
  notices_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<bool> PowerThread::wait_registered(const clock::Source& clocks, double limit_s) {
  const clock::Instant deadline = clocks.mono() + probe::seconds_to_duration(limit_s);
  std::unique_lock hold(lock_);
  while (!registered_ && clocks.mono() < deadline) clocks.wait_until(answered_, hold, deadline);
  return registered_;
}

// ---- the daemon's side ----

PowerWatch::PowerWatch(const StateDir& state_dir, std::shared_ptr<const clock::Source> clock,
                       const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url)
    : state_dir_(state_dir) {
  std::shared_ptr<const DepartureSink> sink = GaspSender::of(state_dir_, device_id, sink_url, clock);
  context_ = std::make_shared<PowerContext>(state_dir_, std::make_shared<DepartureSlot>(), std::move(clock),
                                            std::move(sink));
}

void PowerWatch::use(NoticesSource notices, JoinableStarter starter) {
  notices_ = std::move(notices);
  starter_ = std::move(starter);
}

void PowerWatch::start(const clock::Source& clocks) {
  registered_ = false;
  if (!notices_) return;
  std::shared_ptr<PowerContext> context = context_;
  auto started =
      PowerThread::start(notices_(), [context](DepartureWhy why) { (void)power_handler(*context, why); }, starter_);
  if (!started) {
    // Measuring goes on; only sleep and shutdown go unannounced.
    daemon_log()->warn("power: no thread for it ({}); sleep and shutdown are not announced", started.error().text());
    return;
  }
  thread_ = std::move(*started);
  const std::optional<bool> registered = thread_->wait_registered(clocks, answer_limit_s);
  registered_ = registered.value_or(false);
  // A thread that could not register has ended; one that has not answered yet is kept.
  if (registered && !*registered) thread_.reset();
}

void PowerWatch::enrolment_changed(const std::optional<std::string>& device_id,
                                   const std::optional<std::string>& sink_url) {
  context_->replace_sink(GaspSender::of(state_dir_, device_id, sink_url, context_->clock));
}

std::optional<Departure> PowerWatch::take_announced() {
  std::lock_guard hold(context_->departure_slot->lock);
  return std::exchange(context_->departure_slot->departure, std::nullopt);
}

void PowerWatch::depart() {
  {
    std::lock_guard hold(context_->departure_slot->lock);
    // A sleep or shutdown announced and not yet taken by a tick stays the departure on record.
    if (context_->departure_slot->departure) return;
  }
  (void)power_handler(*context_, DepartureWhy::agent_stop);
}

}  // namespace tolvaran::agent
