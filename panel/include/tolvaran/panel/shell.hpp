// The desktop web-view shell as the panel uses it: shared objects looked up by type, one handler
// of the page's commands, one setup step, a handler of window events, an application built from an
// application context, and an event loop that owns the main thread until the window has closed.
//
// The desktop implementation lives with the window code; tests drive start-up with a fake.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel {

// Objects shared with every command and handler, one per type, kept for the life of the process.
class SharedObjects {
 public:
  // Keeps `object` as the one of its type; false (and nothing kept) when that type has one.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    const auto [it, added] = objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (added) order_.push_back(it->first);
    return added;
  }

  // The object of type T; null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    const auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The types in the order they were registered.
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

// What the shell builds its application from: the window and security settings, the content
// policy and the page's assets. Opaque to start-up, which only hands it over.
class AppContext {
 public:
  virtual ~AppContext() = default;
};
// Makes the context; it does not fail except by panicking.
using ContextBuilder = std::function<std::unique_ptr<AppContext>()>;

// A page command's answer: compact JSON, or a sentence for the person.
using CommandResult = std::expected<std::string, std::string>;
using CommandHandler =
    std::function<CommandResult(std::string_view name, const json::Value& args, WindowOps& window,
                                const SharedObjects& shared)>;

struct WindowEvent {
  enum class Kind { focus, moved };
  Kind kind = Kind::focus;
  bool focused = false;       // focus: gained or lost
  WindowPosition position{};  // moved: the frame's new top-left corner
};
using WindowEventHandler = std::function<void(const WindowEvent& event, WindowOps& window, const SharedObjects& shared)>;

// Runs once when the event loop starts, with the window made; a failure stops the program.
using SetupStep = std::function<std::expected<void, std::string>(WindowOps& window, const SharedObjects& shared)>;

class Shell {
 public:
  virtual ~Shell() = default;

  SharedObjects& shared() { return shared_; }
  const SharedObjects& shared() const { return shared_; }

  virtual void on_command(CommandHandler handler) = 0;
  virtual void on_setup(SetupStep step) = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;

  // Builds the application (its window hidden) from the context; the error's description when
  // it cannot.
  virtual std::expected<void, std::string> build(std::unique_ptr<AppContext> context) = 0;
  // Runs the event loop, which calls the setup step first; returns the exit status once the
  // window has closed.
  virtual int run() = 0;

 private:
  SharedObjects shared_;
};

}  // namespace tolvaran::panel
