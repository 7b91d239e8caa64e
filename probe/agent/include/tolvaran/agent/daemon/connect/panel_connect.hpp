// Thread: called only on the daemon's measuring thread; `pair_worker` is the body of the "pair" worker.
// Connecting this computer from the panel: a connect request with an enrolment link or code
// enrols on the "enrol" worker; a sign-in hands the panel a home service's sign-in page and asks
// that service on the "pair" worker, every few seconds, whether somebody added this computer.
// Here: the pending sign-in, how a sign-in ends, the outcomes written to connect-result.json, and
// the flow as a part of the daemon that owns the enrolment and the sign-in in flight.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/exchanges.hpp"

namespace tolvaran::agent {

// One answer of the home service's pairing poll.
using PairResult = std::expected<wire::PairAnswer, wire::WireError>;

// Time rules of a sign-in, in seconds.
namespace sign_in_rule {
inline constexpr double cancel_check = 2.0;   // the cancel file is read at most this often
inline constexpr double ask_every = 3.0;      // from each ask's start
inline constexpr double ask_limit = 40.0;     // an ask not answered by then is asked again
inline constexpr double retry_after = 9.0;    // after a transient failure
inline constexpr double rate_limit_cap = 60.0;  // the most a rate limit's Retry-After is honoured
inline constexpr double give_up = 900.0;
inline constexpr int give_up_minutes = 15;
}  // namespace sign_in_rule

// The pending sign-in.
struct SignIn {
  std::string request_id;
  std::string home_service;  // the URL as the brand lists it
  std::string label;         // its host part, for the log and the sentences
  std::string secret;        // the pairing secret, 64 hexadecimal digits
  double started = 0.0;
  double next_ask = 0.0;
  double cancel_checked = 0.0;
  bool retry_logged = false;  // each sign-in logs at most one retry line
  std::optional<Job<PairResult>> ask;  // the ask in flight

  void shift_wall(const WallShift& shift) {
    shift(started);
    shift(next_ask);
    shift(cancel_checked);
    shift(ask);
  }
};

// How a sign-in ended without enrolling.
struct SignInEnding {
  enum class Kind : std::uint8_t { timed_out, cancelled, refused };
  Kind kind = Kind::timed_out;
  int minutes = 0;                       // timed out
  std::string label;                     // refused
  std::optional<wire::WireError> error;  // refused

  static SignInEnding timed_out(int minutes) { return {Kind::timed_out, minutes, {}, {}}; }
  static SignInEnding cancelled() { return {Kind::cancelled, 0, {}, {}}; }
  static SignInEnding refused(std::string label, wire::WireError error) {
    return {Kind::refused, 0, std::move(label), std::move(error)};
  }
};

// Whether a failed ask is worth asking again: no answer, a rate limit, the service unavailable,
// an answer that could not be read, or an unexpected status above 499.
bool transient(const wire::WireError& error);

// The "failed" outcome of a connect request, in words for the person.
connect::Outcome connect_failure(std::string_view id, std::int64_t at, const enrol::EnrolError& error);
// The "failed" outcome of a sign-in that ended without enrolling; `brand` names the product.
connect::Outcome connect_sign_in_words(std::string_view id, std::int64_t at, const SignInEnding& ending,
                                       std::string_view brand);
// "connecting", with an empty message.
connect::Outcome connecting_outcome(std::string_view id, std::int64_t at);

// The body of the "pair" worker: one pairing poll of the home service at `home_service`, with a
// client made as the daemon's sink client is.
PairResult pair_worker(const std::string& home_service, const std::string& secret,
                       const wire::ClientOptions& options);

// The rest of the daemon as connecting from the panel sees it.
class ConnectView {
 public:
  virtual ~ConnectView() = default;

  virtual StateDir state_dir() const = 0;
  // The enrolment: both present when enrolled.
  virtual const std::optional<std::string>& device_id() const = 0;
  virtual const std::optional<std::string>& sink_url() const = 0;
  virtual bool leave_in_flight() const = 0;
  // The home services a sign-in may go to, as the brand lists them.
  virtual const std::vector<brand::HomeService>& home_services() const = 0;
  // Starts the "enrol" worker.
  virtual Receiver<enrol::EnrolResult> enrol(enrol::EnrolJob job) = 0;
  // Starts the "pair" worker: one ask of the home service.
  virtual Receiver<PairResult> pair(std::string home_service, std::string secret, wire::ClientOptions options) = 0;
  // An enrolment made here finished: the daemon rereads it at once.
  virtual void enrolled(double now) = 0;
};

// Connecting from the panel: connect-request.json taken every 2 s, the enrolment in flight on the
// "enrol" worker and the pending sign-in.
class PanelConnect {
 public:
  // The steps of the tick, in their order: the enrolment in flight, the pending sign-in, then the
  // request file while no enrolment is in flight.
  void step(ConnectView& view, double now);
  // Moves every kept wall time with a clock step; what is in flight keeps the time it has left.
  void shift_wall(const WallShift& shift);

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  void finish(ConnectView& view, double now);
  void sign_in_step(ConnectView& view, double now);
  void take_request(ConnectView& view, double now);
  // Starts the enrolment of a request on the "enrol" worker and looks at it at once.
  void start_enrol(ConnectView& view, const std::string& request_id, const std::string& sink, const std::string& code,
                   double now);
  // A sign-in request: the home service matched, the page handed over and the first ask sent.
  void start_sign_in(ConnectView& view, const connect::Request& request, double now);

  std::optional<Job<enrol::EnrolResult, std::string>> job_;  // with the request's id
  std::optional<SignIn> sign_in_;
  // The roots and clock of the clients the flow makes.
  wire::ClientOptions options_;
  double last_request_file_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tolvaran::agent
