/*
 * Turns a command name and its JSON arguments into a call of the matching command body, and the
 * body's result into JSON text or an error sentence. The handler finds the name in one constant
 * table and calls that entry's function, which reads its arguments, fetches the shared objects it
 * needs and stops at the first that fails, before the body has run. The window and the shared
 * objects come in with each call, while the clock, the opener and the other outside services are
 * kept by the handler. The table also records which commands run as tasks, and that can be asked
 * by name without running anything.
 */
#include "tolvaran/panel/commands/dispatch.hpp"

#include <array>
#include <memory>
#include <string>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/commands/about.hpp"
#include "tolvaran/panel/commands/connect.hpp"
#include "tolvaran/panel/commands/flows.hpp"
#include "tolvaran/panel/commands/report.hpp"
#include "tolvaran/panel/commands/requests.hpp"
#include "tolvaran/panel/commands/site.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::panel::commands {

namespace {

// What a command body is given beside its arguments.
struct Context {
  // These are references, so a Context is good only during the call it was made for and must not
  // be kept by a body.
  WindowOps& window;
  const SharedObjects& shared;
  const Outside& outside;
};

// A shared object a command needs; the argument error naming it when the panel registered none.
template <class T>
std::expected<std::shared_ptr<T>, std::string> shared_object(const webview::Args& args, const Context& cx,
                                                             std::string_view key) {
  // The lookup goes by the type `T` alone; `key` serves only the error text, so a mismatched key
  // would still find the object but name the wrong one when it is missing. The shared pointer
  // keeps the object alive until the calling function returns.
  auto object = cx.shared.get<T>();
  if (!object) return std::unexpected(webview::argument_error(args.command(), key, "the panel has none"));
  return object;
}

// Answers are JSON texts, so a command with nothing to tell still answers this word and not an
// empty string.
constexpr std::string_view null_answer = "null";

// A body's answer: null on success, its sentence otherwise.
CommandResult null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string(null_answer);
}

// ---- the view and the asks ----

CommandResult run_panel_view(const webview::Args& args, const Context& cx) {
  // TOLVARAN_TRY yields the value or returns the error from the function at once, so the order of
  // these lines decides which error is reported when several things are wrong: here a bad range
  // comes before missing Paths.
  const auto range = TOLVARAN_TRY(read_range(args));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  // The view's result is already a command result and is passed on untouched, while most commands
  // below still have to turn theirs into JSON.
  return panel_view(*paths, range, cx.outside.clock, cx.outside.system);
}

CommandResult run_request_check(const webview::Args& args, const Context& cx) {
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  const auto t = TOLVARAN_TRY(request_check(*paths, *gate, cx.outside.clock));
  return json::to_string(t);
}

// All three switches and both objects are in hand before `set_notices` is called, so a missing or
// mistyped switch changes nothing.
CommandResult run_set_notices(const webview::Args& args, const Context& cx) {
  const auto outages = TOLVARAN_TRY(args.boolean("outages"));
  const auto wifi = TOLVARAN_TRY(args.boolean("wifi"));
  const auto quality = TOLVARAN_TRY(args.boolean("quality"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  return null_or(set_notices(*paths, *gate, cx.outside.clock, outages, wifi, quality));
}

// Missing Paths is the one error reported here: a history that cannot be read merely leaves the
// footprint out of the record.
CommandResult run_about(const webview::Args& args, const Context& cx) {
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  return json::to_string(about(*paths, cx.outside.clock));
}

// ---- the web pages and the window ----

// The two opening commands: one text argument, the configuration and the gate, then the body.
using Opening = std::expected<void, std::string> (*)(const Paths&, dismiss::Gate&, platform::Opener&, std::string_view);

CommandResult run_opening(const webview::Args& args, const Context& cx, std::string_view key, Opening body) {
  const auto text = TOLVARAN_TRY(args.text(key));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  return null_or(body(*paths, *gate, cx.outside.opener, text));
}

// The key given to `run_opening` is the argument name the caller must send, and it differs for
// each opening command.
CommandResult run_open_site(const webview::Args& args, const Context& cx) {
  return run_opening(args, cx, "page", open_site);
}

CommandResult run_open_dashboard(const webview::Args& args, const Context& cx) {
  return run_opening(args, cx, "url", open_dashboard);
}

// `connect_open` has the same signature, so it goes the same way, but its text is a request id and
// not something to open.
CommandResult run_connect_open(const webview::Args& args, const Context& cx) {
  return run_opening(args, cx, "id", connect_open);
}

CommandResult run_start_drag(const webview::Args& args, const Context& cx) {
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  const auto placement = TOLVARAN_TRY(shared_object<anchor::Placement>(args, cx, "Placement"));
  return null_or(start_drag(cx.window, *gate, *placement));
}

// The objects are fetched before the argument here, so a missing Placement is reported ahead of a
// bad height.
CommandResult run_fit_height(const webview::Args& args, const Context& cx) {
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto placement = TOLVARAN_TRY(shared_object<anchor::Placement>(args, cx, "Placement"));
  const auto height = TOLVARAN_TRY(args.number("height"));
  const PanelClock clock(cx.outside.clock);
  const auto applied = TOLVARAN_TRY(anchor::fit_height(cx.window, *paths, *placement, height, clock));
  // The answer is the value `fit_height` returned, which need not be the height that was asked
  // for.
  return json::to_string(applied);
}

// Reads no argument and needs no shared object, so it has no error to answer.
CommandResult run_dismiss(const webview::Args&, const Context& cx) {
  dismiss_window(cx.window);
  return std::string(null_answer);
}

// ---- the flows ----

// What the command line asked the page to open first: true once, then false.
template <class State>
CommandResult run_intent(const webview::Args& args, const Context& cx, std::string_view key) {
  // `State` must offer `take_intent`. The type and the key are passed separately, so each caller
  // has to keep the two in step.
  const auto state = TOLVARAN_TRY(shared_object<State>(args, cx, key));
  return json::to_string(state->take_intent());
}

CommandResult run_connect_intent(const webview::Args& args, const Context& cx) {
  return run_intent<ConnectState>(args, cx, "ConnectState");
}

CommandResult run_leave_intent(const webview::Args& args, const Context& cx) {
  return run_intent<LeaveState>(args, cx, "LeaveState");
}

// The download intent has no state object of its own; it is kept in the SupportState that the
// support commands use.
CommandResult run_download_intent(const webview::Args& args, const Context& cx) {
  return run_intent<SupportState>(args, cx, "SupportState");
}

// `support_mode` gives no result to pass on, so null is answered directly and only the three
// lookups can fail.
CommandResult run_support_mode(const webview::Args& args, const Context& cx) {
  const auto enabled = TOLVARAN_TRY(args.boolean("enabled"));
  const auto support = TOLVARAN_TRY(shared_object<SupportState>(args, cx, "SupportState"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  support_mode(*support, *gate, enabled);
  return std::string(null_answer);
}

// ---- connecting ----

// A body's request id, answered as a JSON text, or its sentence.
CommandResult id_or(std::expected<std::string, std::string> asked) {
  // The id is text, so its JSON form carries quotes: the id ab1 is answered as "ab1", quotes
  // included.
  if (!asked) return std::unexpected(std::move(asked.error()));
  return json::to_string(*asked);
}

// Both texts are required by name, so an argument error for either comes before `connect_request`
// looks at whether the entry is empty.
CommandResult run_connect_request(const webview::Args& args, const Context& cx) {
  const auto entry = TOLVARAN_TRY(args.text("entry"));
  const auto server = TOLVARAN_TRY(args.text("server"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  const auto connect = TOLVARAN_TRY(shared_object<ConnectState>(args, cx, "ConnectState"));
  return id_or(connect_request(*paths, *gate, *connect, cx.outside.clock, entry, server));
}

// Only the presence and type of `service` are settled here; whether it is a home service is
// decided in `connect_sign_in`.
CommandResult run_connect_sign_in(const webview::Args& args, const Context& cx) {
  const auto service = TOLVARAN_TRY(args.text("service"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  const auto connect = TOLVARAN_TRY(shared_object<ConnectState>(args, cx, "ConnectState"));
  return id_or(connect_sign_in(*paths, *gate, *connect, cx.outside.clock, service));
}

// No gate is fetched, so asking for progress, however often, is not reported as activity.
CommandResult run_connect_status(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  return json::to_string(connect_status(*paths, id));
}

// Answers true or false as `connect_cancel` returned it, whereas `connect_stop` below answers null
// or a sentence.
CommandResult run_connect_cancel(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  return json::to_string(connect_cancel(*paths, id));
}

CommandResult run_connect_stop(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  return null_or(connect_stop(*paths, cx.outside.clock, id));
}

// Both objects are fetched before the body runs, so a missing gate leaves the flag in ConnectState
// as it was.
CommandResult run_connect_mode(const webview::Args& args, const Context& cx) {
  const auto open = TOLVARAN_TRY(args.boolean("open"));
  const auto connect = TOLVARAN_TRY(shared_object<ConnectState>(args, cx, "ConnectState"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  connect_mode(*connect, *gate, open);
  return std::string(null_answer);
}

// ---- leaving ----

CommandResult run_leave_request(const webview::Args& args, const Context& cx) {
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  const auto leave = TOLVARAN_TRY(shared_object<LeaveState>(args, cx, "LeaveState"));
  // A sentence from `leave_request` leaves here as the command's error, so the line below sees
  // only a real id; the effect is that of `id_or`.
  const auto id = TOLVARAN_TRY(leave_request(*paths, *gate, *leave, cx.outside.clock));
  return json::to_string(id);
}

// Unlike `connect_status`, the leave status needs the LeaveState besides the files under Paths, so
// it fails when that object is not registered.
CommandResult run_leave_status(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto leave = TOLVARAN_TRY(shared_object<LeaveState>(args, cx, "LeaveState"));
  return json::to_string(leave_status(*paths, *leave, id));
}

CommandResult run_leave_cancel(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto leave = TOLVARAN_TRY(shared_object<LeaveState>(args, cx, "LeaveState"));
  return json::to_string(leave_cancel(*paths, *leave, id));
}

// ---- the reports ----

ReportOutside report_outside(const Context& cx) {
  // Made afresh for each report command. Of the system it passes on only the host, so the reports
  // do not get the VPN server from here.
  return ReportOutside{cx.outside.clock, cx.outside.system.host, cx.outside.folders, cx.outside.send};
}

// A body's record answered in its compact JSON form, or its sentence.
template <class T>
CommandResult json_or(std::expected<T, std::string> done) {
  // Uses the record's own `to_json`, so `T` must have that member; the other helpers go through
  // `json::to_string`.
  if (!done) return std::unexpected(std::move(done.error()));
  return done->to_json();
}

// `hours` is read as a whole number; no range is checked at this point.
CommandResult run_report_download(const webview::Args& args, const Context& cx) {
  const auto hours = TOLVARAN_TRY(args.whole("hours"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto gate = TOLVARAN_TRY(shared_object<dismiss::Gate>(args, cx, "Gate"));
  return json_or(report_download(*paths, *gate, report_outside(cx), hours));
}

CommandResult run_support_prepare(const webview::Args& args, const Context& cx) {
  const auto description = TOLVARAN_TRY(args.text("description"));
  const auto category = TOLVARAN_TRY(args.text("category"));
  const auto hours = TOLVARAN_TRY(args.whole("hours"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto support = TOLVARAN_TRY(shared_object<SupportState>(args, cx, "SupportState"));
  return json_or(support_prepare(*paths, *support, report_outside(cx), description, category, hours));
}

// Preparing, saving and sending all receive the same SupportState, and saving and sending pick out
// their report by `id`.
CommandResult run_support_save(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto support = TOLVARAN_TRY(shared_object<SupportState>(args, cx, "SupportState"));
  return json_or(support_save(*paths, *support, report_outside(cx), id));
}

// The consent is passed on as given, so a false value still reaches `support_send`, which has to
// deal with it; a missing one stops before that call.
CommandResult run_support_send(const webview::Args& args, const Context& cx) {
  const auto id = TOLVARAN_TRY(args.text("id"));
  const auto consent = TOLVARAN_TRY(args.boolean("consent"));
  const auto paths = TOLVARAN_TRY(shared_object<Paths>(args, cx, "Paths"));
  const auto support = TOLVARAN_TRY(shared_object<SupportState>(args, cx, "SupportState"));
  return json_or(support_send(*paths, *support, report_outside(cx), id, consent));
}

// ---- the table ----

struct Command {
  // Compared exactly, case included, with the name in the call.
  std::string_view name;
  // Runs on the shell's workers: it may wait on a launcher or the window system. The others run
  // on the main loop, one at a time, and do only short file and database work.
  bool task;
  // A plain function pointer, which lets the table be a compile-time constant; a function put here
  // must have this exact signature and cannot carry state of its own.
  CommandResult (*run)(const webview::Args&, const Context&);
};

// A command exists only by its entry here, and the array takes its length from the list. The order
// matters only if a name appeared twice, when the first would win. Because tasks run beside the
// main loop, an object reached from both kinds, such as the Gate used by `open_site` and
// `request_check`, has to bear use from several threads at once.
constexpr std::array commands{
    Command{"panel_view", false, run_panel_view},
    Command{"request_check", false, run_request_check},
    Command{"set_notices", false, run_set_notices},
    Command{"about", false, run_about},
    Command{"open_site", true, run_open_site},
    Command{"open_dashboard", true, run_open_dashboard},
    Command{"fit_height", false, run_fit_height},
    Command{"start_drag", true, run_start_drag},
    Command{"dismiss", false, run_dismiss},
    Command{"connect_intent", false, run_connect_intent},
    Command{"connect_request", false, run_connect_request},
    Command{"connect_sign_in", false, run_connect_sign_in},
    Command{"connect_status", false, run_connect_status},
    Command{"connect_cancel", false, run_connect_cancel},
    Command{"connect_stop", false, run_connect_stop},
    Command{"connect_mode", false, run_connect_mode},
    Command{"connect_open", true, run_connect_open},
    Command{"leave_request", false, run_leave_request},
    Command{"leave_status", false, run_leave_status},
    Command{"leave_cancel", false, run_leave_cancel},
    Command{"leave_intent", false, run_leave_intent},
    Command{"download_intent", false, run_download_intent},
    Command{"support_mode", false, run_support_mode},
    Command{"support_prepare", true, run_support_prepare},
    Command{"support_save", true, run_support_save},
    Command{"support_send", true, run_support_send},
    Command{"report_download", true, run_report_download},
};

// Walks the table from the start. The pointer leads into a constant that lives as long as the
// program, so callers may hold it freely; an unknown name gives null, which both callers test
// before use.
const Command* find(std::string_view name) {
  for (const Command& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// An unknown name answers false, the same as a main loop command; it is the handler that reports
// it as not found.
bool runs_as_task(std::string_view name) {
  const Command* c = find(name);
  return c != nullptr && c->task;
}

// The lambda captures `outside` by copy, so the returned handler does not depend on the parameter,
// which is gone once this function returns.
CommandHandler handler(Outside outside) {
  return [outside](std::string_view name, const json::Value& args, WindowOps& window,
                   const SharedObjects& shared) -> CommandResult {
    const Command* c = find(name);
    if (c == nullptr) return std::unexpected(webview::not_found(name));
    // The Args and the Context are temporaries that live until `run` returns, which is enough
    // because the result is handed back by value.
    return c->run(webview::Args(name, args), Context{window, shared, outside});
  };
}

// Builds the handler for the real system. The folders and the send options are static: they are
// set up once, on the first call, shared by every handler made here, and outlive this function.
CommandHandler handler(platform::Opener& opener, platform::VpnServer& vpn_server) {
  static const Folders folders = Folders::system();
  static const support::SendOptions send{};
  return handler(Outside{opener, clock::system(), view::System{vpn_server, platform::system_host()}, folders, send});
}

}  // namespace tolvaran::panel::commands
