#include "tolvaran/panel/commands/dispatch.hpp"

#include <array>
#include <memory>
#include <string>

#include "tolvaran/panel/commands/site.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::panel::commands {

namespace {

// What a command body is given beside its arguments.
struct Context {
  WindowOps& window;
  const SharedObjects& shared;
  platform::Opener& opener;
};

// A shared object a command needs; the argument error naming it when the panel registered none.
template <class T>
std::expected<std::shared_ptr<T>, std::string> shared_object(const webview::Args& args, const Context& cx,
                                                             std::string_view key) {
  auto object = cx.shared.get<T>();
  if (!object) return std::unexpected(webview::argument_error(args.command(), key, "the panel has none"));
  return object;
}

// A body's answer: null on success, its sentence otherwise.
CommandResult null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

// The two opening commands: one text argument, the configuration and the gate, then the body.
using Opening = std::expected<void, std::string> (*)(const Paths&, dismiss::Gate&, platform::Opener&, std::string_view);

CommandResult run_opening(const webview::Args& args, const Context& cx, std::string_view key, Opening body) {
  auto text = args.text(key);
  if (!text) return std::unexpected(text.error());
  auto paths = shared_object<Paths>(args, cx, "Paths");
  if (!paths) return std::unexpected(paths.error());
  auto gate = shared_object<dismiss::Gate>(args, cx, "Gate");
  if (!gate) return std::unexpected(gate.error());
  return null_or(body(**paths, **gate, cx.opener, *text));
}

CommandResult run_open_site(const webview::Args& args, const Context& cx) {
  return run_opening(args, cx, "page", open_site);
}

CommandResult run_open_dashboard(const webview::Args& args, const Context& cx) {
  return run_opening(args, cx, "url", open_dashboard);
}

CommandResult run_start_drag(const webview::Args& args, const Context& cx) {
  auto gate = shared_object<dismiss::Gate>(args, cx, "Gate");
  if (!gate) return std::unexpected(gate.error());
  auto placement = shared_object<anchor::Placement>(args, cx, "Placement");
  if (!placement) return std::unexpected(placement.error());
  return null_or(start_drag(cx.window, **gate, **placement));
}

struct Command {
  std::string_view name;
  bool task;
  CommandResult (*run)(const webview::Args&, const Context&);
};

constexpr std::array commands{
    Command{"open_site", true, run_open_site},
    Command{"open_dashboard", true, run_open_dashboard},
    Command{"start_drag", true, run_start_drag},
};

const Command* find(std::string_view name) {
  for (const Command& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

bool runs_as_task(std::string_view name) {
  const Command* c = find(name);
  return c != nullptr && c->task;
}

CommandHandler handler(platform::Opener& opener) {
  return [&opener](std::string_view name, const json::Value& args, WindowOps& window,
                   const SharedObjects& shared) -> CommandResult {
    const Command* c = find(name);
    if (c == nullptr) return std::unexpected(webview::not_found(name));
    return c->run(webview::Args(name, args), Context{window, shared, opener});
  };
}

}  // namespace tolvaran::panel::commands
