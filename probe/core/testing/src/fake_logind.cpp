// The private bus and the stand-in for logind.
#include "tolvaran/core/testing/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvaran::testing {

// ---- the private bus ----

PrivateBus::PrivateBus() {
  // Each early return below leaves its reason in `why_not_` and assigns no address; what was made
  // so far is left to the destructor.
  const char* tool = "/usr/bin/dbus-daemon";
  if (::access(tool, X_OK) != 0) {
    why_not_ = "no /usr/bin/dbus-daemon on this machine (package dbus)";
    return;
  }
  // `mkdtemp` writes the chosen name over the X's in place, so it needs a string of its own to
  // modify.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvaran-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_not_ = "no temporary folder for the bus";
    return;
  }
  // Set only once the folder exists, because the destructor deletes everything under `dir_`.
  dir_ = tmpl;
  const std::filesystem::path config = dir_ / "bus.conf";
  {
    // The inner scope closes the stream, so the whole file is written out before the daemon reads
    // it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  }
  int pipe_fds[2];
  // Close-on-exec keeps these two descriptors out of the daemon; it gets the copy made at
  // descriptor 3, the number named in `--print-address=3`.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    why_not_ = "no pipe for the bus's address";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  // Its complaints about limits it may not raise here are no news for the test's output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string config_arg = "--config-file=" + config.string();
  // With `--nofork` the spawned pid is the daemon itself, so the destructor can signal it and wait
  // for it.
  std::vector<char*> argv{const_cast<char*>(tool), const_cast<char*>(config_arg.c_str()),
                          const_cast<char*>("--print-address=3"), const_cast<char*>("--nofork"), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    why_not_ = "dbus-daemon could not be started";
    return;
  }
  pid_ = pid;
  // The address is printed once the bus listens.
  std::string line;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The short poll lets the ten-second limit be checked about every 100 ms even when nothing is
  // printed.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // Zero means the daemon ended without a full line. That shows up as end of file only because
    // this process closed its own write end above.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (const auto nl = line.find('\n'); nl != std::string::npos) {
    address_ = line.substr(0, nl);
  } else {
    why_not_ = "dbus-daemon printed no address";
  }
}

// Also stops a daemon that started but printed no address. Waiting for it reaps the child and
// ensures that it has gone before its folder is removed.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// ---- the stand-in for logind ----

namespace {

// GDBus checks incoming arguments against this description, so `on_call` can unpack four strings
// without testing their types. The `h` result is an index into the descriptors sent with the
// reply.
constexpr const char* manager_xml = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b" name="start"/></signal>
    <signal name="PrepareForShutdown"><arg type="b" name="start"/></signal>
  </interface>
</node>)";

}  // namespace

// Shared by the bus thread and the callers' threads. The mutex guards the fields declared after
// it; `loop` and `connection` are written before `started` is set under the mutex, so they can be
// read once the constructor has returned.
struct FakeLogind::State {
  std::string address;
  std::thread thread;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;

  mutable std::mutex mutex;
  std::condition_variable started_cv;
  bool started = false;
  bool ready = false;
  bool refuse = false;
  std::vector<int> kept;  // read ends of the inhibitors handed out
  std::string last_inhibit;

  ~State() {
    for (int fd : kept) ::close(fd);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread's default at that moment, which brings `on_call` onto this thread.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    info = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = false;
    if (connection != nullptr) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name appear can already
      // call the object.
      const guint registered = g_dbus_connection_register_object(connection, "/org/freedesktop/login1",
                                                                 info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        ok = registered != 0 && answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    {
      // `started` is set on failure too, otherwise the constructor would wait forever; `ready`
      // carries the outcome.
      std::lock_guard hold(mutex);
      started = true;
      ready = ok;
    }
    started_cv.notify_all();
    if (connection != nullptr) g_main_loop_run(loop);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the bus thread. `Inhibit` is the one method described, so the method name is not
  // looked at.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const gchar* what = nullptr;
    const gchar* who = nullptr;
    const gchar* why = nullptr;
    const gchar* mode = nullptr;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::unique_lock hold(self->mutex);
    // Noted before the refusal check, so refused requests show as well. Arguments "sleep", "app",
    // "busy" and "delay" give "sleep app busy delay". The strings are borrowed from `params`,
    // hence the copy.
    self->last_inhibit = std::string(what) + " " + who + " " + why + " " + mode;
    if (self->refuse) {
      // Unlocked first, so that no reply is sent with the mutex held.
      hold.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "inhibitors are refused in this test");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      hold.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    self->kept.push_back(ends[0]);
    hold.unlock();
    // Index 0 in the reply refers to this single descriptor. Dropping the list afterwards matters:
    // a write end left open here would make the inhibitor look held after the client had let go.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  // Broadcasts from the caller's thread and flushes, so the signal has left this process on
  // return. It needs a connection, which `ready()` being true guarantees.
  void emit(const char* signal, bool starting) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  signal, g_variant_new("(b)", starting ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // Nothing is written to these pipes, so a held one has no event and the poll returns 0 at once.
  // Released ones stay in `kept`: with three given and one closed, this returns 2 while
  // `inhibitors_given()` stays 3.
  std::size_t held() const {
    std::lock_guard hold(mutex);
    std::size_t n = 0;
    for (int fd : kept) {
      pollfd p{fd, POLLIN, 0};
      // A read end whose every write end is closed reads as hung up.
      if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++n;
    }
    return n;
  }
};

FakeLogind::FakeLogind(const std::string& address) : state_(std::make_unique<State>()) {
  state_->address = address;
  // The thread uses a raw pointer to the state, so the destructor must join it before the state
  // goes.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  std::unique_lock hold(state_->mutex);
  state_->started_cv.wait(hold, [this] { return state_->started; });
}

FakeLogind::~FakeLogind() {
  if (state_->loop != nullptr) g_main_loop_quit(state_->loop);
  state_->thread.join();
}

bool FakeLogind::ready() const {
  std::lock_guard hold(state_->mutex);
  return state_->ready;
}
void FakeLogind::refuse_inhibitors(bool refuse) {
  std::lock_guard hold(state_->mutex);
  state_->refuse = refuse;
}
std::size_t FakeLogind::inhibitors_given() const {
  std::lock_guard hold(state_->mutex);
  return state_->kept.size();
}
std::size_t FakeLogind::inhibitors_held() const { return state_->held(); }
std::string FakeLogind::last_inhibit() const {
  std::lock_guard hold(state_->mutex);
  return state_->last_inhibit;
}
void FakeLogind::prepare_for_sleep(bool starting) { state_->emit("PrepareForSleep", starting); }
void FakeLogind::prepare_for_shutdown(bool starting) { state_->emit("PrepareForShutdown", starting); }

// Waits for exactly `n`, looking every 5 ms, since a client closes its descriptor in its own time.
// The count is checked before the limit, so a limit of 0 still gets one look.
bool FakeLogind::await_held(std::size_t n, int limit_ms) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (inhibitors_held() != n) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvaran::testing
