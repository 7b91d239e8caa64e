// Connecting from the panel inside the daemon: taking connect-request.json, the enrolment on the
// "enrol" worker, the sign-in through a home service asked on the "pair" worker, the cancel file,
// and the outcomes in connect-result.json.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/connect/panel_connect.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/support/sentence_case.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/wire/pairing.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

// Carries one request from the panel through to an answer the panel can show, a tick at a time. A
// request with a code goes to the enrolment worker, held in job_. A sign-in request is held in
// sign_in_ and asks the home service again and again until it hands over a code, which then takes
// the same enrolment path. job_ and sign_in_ are not held at once: a new job starts only with
// sign_in_ empty, and no request is taken while a job runs. The workers are polled from step(),
// and now is a wall clock reading throughout.
constexpr double request_file_period = 2.0;

// A home service's address as compared: trimmed, every trailing "/" removed.
std::string_view bare(std::string_view url) {
  // Trimming comes first so that slashes before trailing blanks are reached too: "x// " becomes
  // "x//" and then "x". The result is a view into the caller's text and must not outlive it.
  url = utf8::trim(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Writes connect-result.json; a failure is logged and the flow goes on.
void deliver(const StateDir& state_dir, const connect::Outcome& outcome) {
  if (auto written = connect::write_outcome(state_dir, outcome); !written) {
    daemon_log()->warn("connect: the answer could not be written: {}", written.error().text());
  }
}

connect::Outcome outcome_of(std::string_view id, std::int64_t at, connect::State state, std::string message) {
  connect::Outcome out;
  out.id = std::string(id);
  out.at = at;
  out.state = state;
  out.message = std::move(message);
  return out;
}

}  // namespace

// ---- words ----

bool transient(const wire::WireError& error) {
  using E = wire::WireError;
  if (error.is<E::NetworkFailure>() || error.is<E::RateLimited>() || error.is<E::SinkUnavailable>() ||
      error.is<E::Decode>()) {
    return true;
  }
  const auto* answered = error.get<E::SinkAnswered>();
  // A status of 500 or more is worth another ask and a lower one is final: 503 asks again, 404
  // ends the sign-in.
  return answered != nullptr && answered->status > 499;
}

// Words for the panel rather than the log, where callers write error.text() as it stands. Kinds
// the user can act on get their own advice; the rest show the error's own text as a sentence.
connect::Outcome connect_failure(std::string_view id, std::int64_t at, const enrol::EnrolError& error) {
  using E = enrol::EnrolError;
  std::string message;
  if (error.is<E::NoSink>()) {
    message = "Type the server address that came with the code, or paste the whole link.";
  } else if (const auto* already = error.get<E::AlreadyEnrolled>()) {
    message = fmt::format("This computer is already connected to {}.", enrol::url_host(already->sink_url));
  } else if (error.is<E::Unreachable>()) {
    message = sentence_case(error.text()) + " Check that this computer is online, then try again.";
  } else {
    message = sentence_case(error.text());
  }
  return outcome_of(id, at, connect::State::failed, std::move(message));
}

connect::Outcome connect_sign_in_words(std::string_view id, std::int64_t at, const SignInEnding& ending,
                                       std::string_view brand) {
  std::string message;
  switch (ending.kind) {
    case SignInEnding::Kind::timed_out:
      message = fmt::format("Nobody added this computer in {} minutes. Try again.", ending.minutes);
      break;
    case SignInEnding::Kind::cancelled:
      message = "The setup was cancelled on the home's page. Try again to add this computer.";
      break;
    case SignInEnding::Kind::refused: {
      // Only an error saying that the agent or its protocol is too old leads to the advice to
      // update. Any other refusal, or one without an error, is worded as a service that takes no
      // sign-in.
      const bool too_old = ending.error && (ending.error->is<wire::WireError::UpdateRequired>() ||
                                            ending.error->is<wire::WireError::ProtocolRetired>());
      message = too_old ? fmt::format("{} needs a newer {} to sign in. Update, or paste a link or code.", ending.label,
                                      brand)
                        : fmt::format("{} cannot connect computers by sign-in. Paste a link or code instead.",
                                      ending.label);
      break;
    }
  }
  return outcome_of(id, at, connect::State::failed, std::move(message));
}

connect::Outcome connecting_outcome(std::string_view id, std::int64_t at) {
  return outcome_of(id, at, connect::State::connecting, {});
}

PairResult pair_worker(const std::string& home_service, const std::string& secret,
                       const wire::ClientOptions& options) {
  return wire::Client::with_timeout(home_service, build::agent_version, build::os, build::arch, sink_timeout, options)
      .pair(secret);
}

Receiver<PairResult> SinkJobs::pair(std::string home_service, std::string secret, wire::ClientOptions options) {
  return start<PairResult>(SinkJob::pair, [home_service = std::move(home_service), secret = std::move(secret),
                                           options = std::move(options)] {
    return pair_worker(home_service, secret, options);
  });
}

// ---- the flow's steps ----

void PanelConnect::step(ConnectView& view, double now) {
  // The order matters. Collecting a finished enrolment first frees job_, so a waiting request can
  // be taken in the same tick. The sign-in moves before new requests are read, so an approval that
  // starts an enrolment fills job_ and take_request then leaves the request file for later.
  finish(view, now);
  sign_in_step(view, now);
  take_request(view, now);
}

void PanelConnect::take_request(ConnectView& view, double now) {
  // While an enrolment runs, the request file is not read, so a second request cannot displace
  // job_. Otherwise it is read at most every 2 s: after a look at 100.0, a tick at 101.5 returns
  // and one at 102.0 looks again.
  if (job_ || now - last_request_file_ < request_file_period) return;
  last_request_file_ = now;
  const StateDir& state_dir = view.state_dir();
  auto taken = connect::take(state_dir, whole_seconds(now));
  if (taken.refused) daemon_log()->warn("connect: {}", *taken.refused);
  if (!taken.request) return;
  const connect::Request& request = *taken.request;
  daemon_log()->info("connect: asked by {} (request {})", utf8::one_line(request.from.word()), utf8::one_line(request.id));
  // A new request ends a sign-in under way, even if it is itself refused further down. The ask in
  // flight goes with it, so a late approval for the old request cannot start an enrolment.
  if (sign_in_) {
    daemon_log()->info("connect: the sign-in of request {} replaced", utf8::one_line(sign_in_->request_id));
    sign_in_.reset();
  }
  std::optional<enrol::EnrolError> refused;
  if (view.device_id() && view.sink_url()) {
    refused = enrol::EnrolError(enrol::EnrolError::AlreadyEnrolled{*view.device_id(), *view.sink_url()});
  } else if (view.leave_in_flight()) {
    refused = enrol::EnrolError(enrol::EnrolError::Other{"this computer is leaving its service; try again in a minute"});
  } else if (request.sign_in) {
    start_sign_in(view, request, now);
    return;
  } else if (auto entry = enrol::parse_request_entry(request.entry, request.server); !entry) {
    refused = entry.error();
  } else {
    // "connecting" is written before the worker starts because start_enrol polls at once and may
    // already write the final answer, which the other order would overwrite.
    deliver(state_dir, connecting_outcome(request.id, whole_seconds(now)));
    start_enrol(view, request.id, entry->sink, entry->code, now);
    return;
  }
  daemon_log()->info("connect: not sent ({})", refused->text());
  deliver(state_dir, connect_failure(request.id, whole_seconds(now), *refused));
}

void PanelConnect::start_enrol(ConnectView& view, const std::string& request_id, const std::string& sink,
                               const std::string& code, double now) {
  job_ = Job<enrol::EnrolResult, std::string>{view.enrol(enrol::EnrolJob{view.state_dir(), sink, code, options_}), now,
                                              request_id, {}};
  finish(view, now);
}

void PanelConnect::finish(ConnectView& view, double now) {
  auto polled = poll(job_, now, job_limit::enrol);
  // An answer, a job given up and a worker that closed are folded into one result, each with the
  // request id it started with, so that the code below reports them in one place. With nothing
  // ended it stays empty.
  std::optional<std::pair<std::string, enrol::EnrolResult>> ended;
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Answered<enrol::EnrolResult, std::string>>) {
          ended.emplace(std::move(p.context), std::move(p.answer));
        } else if constexpr (std::is_same_v<P, GivenUp<std::string>>) {
          ended.emplace(std::move(p.context),
                        std::unexpected(enrol::EnrolError::Other{
                            fmt::format("no answer from the server in {:.0f} s; try again", p.elapsed)}));
        } else if constexpr (std::is_same_v<P, Closed<std::string>>) {
          ended.emplace(std::move(p.context), std::unexpected(enrol::EnrolError::Other{
                                                  "the enrolment worker ended without an answer"}));
        }
      },
      polled);
  if (!ended) return;
  const auto& [request_id, result] = *ended;
  if (!result) {
    daemon_log()->info("connect: failed ({})", result.error().text());
    deliver(view.state_dir(), connect_failure(request_id, whole_seconds(now), result.error()));
    return;
  }
  daemon_log()->info("connect: enrolled as {} with {}", result->device_id, result->sink_url);
  connect::Outcome out =
      outcome_of(request_id, whole_seconds(now), connect::State::connected, fmt::format("Connected to {}.", result->service_name));
  out.service = result->service_name;
  // The daemon has reread its identity by the time "connected" is written, so a panel acting on
  // that answer does not run ahead of it.
  view.enrolled(now);
  deliver(view.state_dir(), out);
}

void PanelConnect::start_sign_in(ConnectView& view, const connect::Request& request, double now) {
  const StateDir& state_dir = view.state_dir();
  auto fail = [&](std::string sentence) {
    deliver(state_dir, connect_failure(request.id, whole_seconds(now), enrol::EnrolError::Other{std::move(sentence)}));
  };
  // 1. The home service, compared without trailing slashes, byte for byte.
  brand::BrandPack listed;
  listed.home_services = view.home_services();
  const std::vector<brand::HomeService> usable = brand::usable_home_services(listed);
  const std::string_view wanted = bare(request.server);
  const auto home = std::ranges::find_if(usable, [&](const brand::HomeService& h) { return bare(h.url) == wanted; });
  if (home == usable.end()) {
    const enrol::EnrolError refused = enrol::EnrolError::Other{"this build cannot sign in there; paste a link or code instead"};
    daemon_log()->info("connect: no sign-in ({})", refused.text());
    deliver(state_dir, connect_failure(request.id, whole_seconds(now), refused));
    return;
  }
  // 2. The secret, its id and the sign-in page naming this computer.
  std::string secret = pairing::draw();
  // Only the id derived from the secret goes into the page; the secret itself is kept in sign_in_
  // for the pairing worker.
  const std::optional<std::string> pair_id = pairing::id(secret);
  if (!pair_id) return fail("no sign-in page: the pairing secret is not 64 lower-case hexadecimal digits");
  const auto page = pairing::page(home->url, *pair_id, platform::system_host().computer_name(), build::os);
  if (!page) return fail(fmt::format("no sign-in page: {}", page.error().text()));
  // 3 and 4.
  const std::string label(enrol::url_host(home->url));
  daemon_log()->info("connect: signing in to {} (request {})", label, utf8::one_line(request.id));
  connect::Outcome signing = outcome_of(request.id, whole_seconds(now), connect::State::signing_in,
                                        "Finish in your browser: sign in, then add this computer.");
  signing.open = page->text;
  deliver(state_dir, signing);
  // 5. The first ask goes out in this tick.
  sign_in_ = SignIn{request.id, home->url, label, std::move(secret), now, now, now, false, std::nullopt};
  // sign_in_ starts with its times all at now, so the ask is due at once while the time limit only
  // begins to count. This call has to follow the write above, because a step may write a later
  // answer.
  sign_in_step(view, now);
}

void PanelConnect::sign_in_step(ConnectView& view, double now) {
  if (!sign_in_) return;
  // The sign-in is moved out and put back only where it goes on: at the return while an ask is
  // waiting, and at the end. Every other return ends it, and start_enrol runs with sign_in_
  // already empty. A new path that should continue must store s again.
  SignIn s = std::move(*sign_in_);
  sign_in_.reset();
  const StateDir& state_dir = view.state_dir();
  auto end_with = [&](const SignInEnding& ending) {
    deliver(state_dir, connect_sign_in_words(s.request_id, whole_seconds(now), ending, config::brand_pack().name));
  };

  // 1. The panel's cancel.
  if (now - s.cancel_checked >= sign_in_rule::cancel_check) {
    s.cancel_checked = now;
    // A cancel carrying another request's id does not end this sign-in. The check stands before
    // the poll, so when it is due a cancel wins over an approval arriving in the same tick.
    if (const auto cancel = connect::take_cancel(state_dir); cancel && *cancel == s.request_id) {
      daemon_log()->info("connect: sign-in cancelled from the panel");
      deliver(state_dir,
              outcome_of(s.request_id, whole_seconds(now), connect::State::cancelled, "Cancelled. Nothing was changed."));
      return;
    }
  }

  // 2. The ask in flight.
  auto failed = [&](const wire::WireError& error) -> bool {  // true: the sign-in ended
    if (!transient(error)) {
      daemon_log()->info("connect: {} refused the sign-in ({})", s.label, error.text());
      end_with(SignInEnding::refused(s.label, error));
      return true;
    }
    // One flag covers failed and unanswered asks and is not cleared again, so a long outage logs
    // one line per sign-in rather than one per ask.
    if (!s.retry_logged) {
      daemon_log()->info("connect: asking {} failed ({}); asking again", s.label, error.text());
      s.retry_logged = true;
    }
    const auto* limited = error.get<wire::WireError::RateLimited>();
    // The wait a rate limit asks for is kept up to the cap: were the cap 60, an answer of 20 would
    // wait 20 s and one of 600 would wait 60 s.
    s.next_ask = now + (limited ? std::min(static_cast<double>(limited->seconds), sign_in_rule::rate_limit_cap)
                                : sign_in_rule::retry_after);
    return false;
  };
  if (s.ask) {
    auto polled = poll(s.ask, now, sign_in_rule::ask_limit);
    if (std::holds_alternative<Waiting>(polled)) {
      // Returning here also passes over the time limit below, so an ask in flight may finish and
      // an approval it brings still counts.
      sign_in_ = std::move(s);
      return;
    }
    if (std::holds_alternative<GivenUp<std::monostate>>(polled)) {
      if (!s.retry_logged) {
        daemon_log()->info("connect: {} did not answer; asking again", s.label);
        s.retry_logged = true;
      }
      s.next_ask = now;
    } else if (std::holds_alternative<Closed<std::monostate>>(polled)) {
      if (failed(wire::WireError::NetworkFailure("the pairing worker ended without an answer"))) return;
    } else if (auto* answered = std::get_if<Answered<PairResult, std::monostate>>(&polled)) {
      if (!answered->answer) {
        if (failed(answered->answer.error())) return;
      } else if (std::holds_alternative<wire::PairAnswer::Waiting>(answered->answer->value)) {
        // Counted from the start of the ask, not from its answer, so slow answers do not stretch
        // the rhythm. If the answer took longer than ask_every, the next ask goes out further down
        // in this same tick.
        s.next_ask = answered->started + sign_in_rule::ask_every;
      } else if (const auto* approved = std::get_if<wire::PairAnswer::Approved>(&answered->answer->value)) {
        daemon_log()->info("connect: {} took this computer in; enrolling",
                       approved->tenant ? utf8::one_line(*approved->tenant) : s.label);
        deliver(state_dir, connecting_outcome(s.request_id, whole_seconds(now)));
        start_enrol(view, s.request_id, std::string(bare(s.home_service)), approved->code, now);
        return;
      } else {
        daemon_log()->info("connect: the sign-in was cancelled on the home's page");
        end_with(SignInEnding::cancelled());
        return;
      }
    }
  }

  // 3. The time limit.
  if (now - s.started > sign_in_rule::give_up) {
    daemon_log()->info("connect: nobody added this computer; the sign-in ended");
    end_with(SignInEnding::timed_out(sign_in_rule::give_up_minutes));
    return;
  }

  // 4. The next ask.
  if (!s.ask && now >= s.next_ask) {
    s.ask = Job<PairResult>{view.pair(s.home_service, s.secret, options_), now, {}, {}};
  }
  sign_in_ = std::move(s);
}

// These times are wall clock readings and have to move along when that clock steps. Otherwise,
// setting it back an hour would make now - last_request_file_ about -3600, which is below the 2 s
// period, and request files would go unread for that hour.
void PanelConnect::shift_wall(const WallShift& shift) {
  shift(last_request_file_);
  shift(job_);
  if (sign_in_) sign_in_->shift_wall(shift);
}

}  // namespace tolvaran::agent
