/*
 * Runs the tray item one turn at a time: first_turn creates it, and each later turn handles menu
 * choices, compares the shared snapshot with what is on display and passes on the differences.
 * app_ holds what is on display; while it is empty there is no item, and turn just waits for the
 * run flag to clear. Requests to open a window are parked in pending_open, where the details panel
 * can wait for the item's rectangle. A turn returns nothing to carry on, or an exit code once the
 * daemon has been joined.
 */
#include "tolvaran/agent/tray/loop.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/agent/tray/open_request.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;

// tray-anchor.json as written: the item's rectangle with one decimal, the time with three.
struct AnchorItem {
  double x = 0, y = 0, w = 0, h = 0;

  // Written raw because the text is already a finished number: 12 becomes 12.0 and 3.26 becomes
  // 3.3.
  static void one_decimal(json::Writer& w, const double& v) { w.raw(fmt::format("{:.1f}", v)); }
  static constexpr auto json_fields() {
    using T = AnchorItem;
    return json::fields<T>("struct AnchorItem", json::field("x", &T::x).write_with(&one_decimal),
                           json::field("y", &T::y).write_with(&one_decimal),
                           json::field("w", &T::w).write_with(&one_decimal),
                           json::field("h", &T::h).write_with(&one_decimal));
  }
};

struct AnchorFile {
  AnchorItem item;
  double t = 0;

  static void three_decimals(json::Writer& w, const double& v) { w.raw(fmt::format("{:.3f}", v)); }
  static constexpr auto json_fields() {
    using T = AnchorFile;
    return json::fields<T>("struct AnchorFile", json::field("item", &T::item),
                           json::field("t", &T::t).write_with(&three_decimals));
  }
};

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::platform"); }
std::shared_ptr<spdlog::logger> loop_logger() { return log::get("tolvaran_agent::tray::platform::event_loop"); }
std::shared_ptr<spdlog::logger> panel_logger() { return log::get("tolvaran_agent::tray::panel"); }

// A pending details signal waits this long for the item's rectangle.
constexpr auto anchor_wait = std::chrono::seconds(3);

}  // namespace

// The order is the order of the shot walk. shot_walk has the count 6 written into its bounds, so a
// change in length must be made there too.
const std::array<ShotEntry, 6> shot_entries{{
    {"excellent", TrayMark::scored(94)},
    {"degraded", TrayMark::scored(61)},
    {"outage", TrayMark::of(MarkKind::outage)},
    {"no-data", TrayMark::of(MarkKind::no_data)},
    {"paused", TrayMark::of(MarkKind::paused)},
    {"update-ready", TrayMark::scored(94, true)},
}};

std::string anchor_text(const AnchorRecord& a) { return json::to_string(AnchorFile{{a.x, a.y, a.w, a.h}, a.t}); }

// Shows the index while there is one and the tray is not paused. Otherwise it takes the first
// letter or digit of the brand name in upper case, or a filled circle if there is none.
std::string title_of(const TraySnapshot& s, std::string_view brand_name) {
  if (s.index && !s.paused) return std::to_string(*s.index);
  const std::string name(brand_name);
  // The GLib calls in the loop require valid UTF-8, so a name that fails this check goes straight
  // to the circle.
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    for (const char* p = name.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
      if (!g_unichar_isalnum(g_utf8_get_char(p))) continue;
      const char* next = g_utf8_next_char(p);
      // Upper case can be longer than the source, as with the German sharp s, which becomes SS.
      // GLib allocates the result, so it is copied and then freed.
      gchar* upper = g_utf8_strup(p, next - p);
      std::string out(upper);
      g_free(upper);
      return out;
    }
  }
  return "\u25CF";
}

std::uint32_t mark_px_for(double scale) {
  // Scale 1 gives 18, scale 2 gives 36, and 1.25 gives 22.5, which rounds to 23.
  const double px = std::round(scale * 18.0);  // half away from zero
  // Written as a negated comparison so that NaN also ends here. Both bounds are checked before the
  // cast, which is undefined for values that do not fit.
  if (!(px >= 8.0)) return 8;
  if (px > 256.0) return 256;
  return static_cast<std::uint32_t>(px);
}

// Text for the log. It does not follow the enumerators throughout: degraded is written as Lookups
// and no_data as Idle.
std::string mark_name(const TrayMark& mark) {
  switch (mark.kind) {
    case MarkKind::scored: return fmt::format("Scored({})", mark.index);
    case MarkKind::outage: return "Outage";
    case MarkKind::degraded: return "Lookups";
    case MarkKind::no_data: return "Idle";
    case MarkKind::paused: return "Paused";
  }
  return "Idle";
}

ViewOptions tray_options(bool updater, bool panel) {
  ViewOptions o;
  o.score_row = o.enrol_row = o.leave_row = o.allow_router_row = o.wide_menu = true;
  o.updater = updater;
  o.panel = panel;
  return o;
}

// Fills in enrolment details from the state directory while the snapshot does not say it is
// enrolled. An enrolled snapshot is returned untouched, so live values win over those on disk.
TraySnapshot enrolment_from_disk(TraySnapshot s, const StateDir& state_dir) {
  if (s.enrolled) return s;
  if (auto loaded = identity::Identity::load(state_dir); loaded && *loaded) {
    const identity::Identity& id = **loaded;
    // A device id without a sink URL, or the reverse, does not count as enrolled, though whichever
    // is there is still copied.
    s.enrolled = id.device_id().has_value() && id.sink_url().has_value();
    s.device_id = id.device_id();
    s.sink_url = id.sink_url();
  }
  auto store = store::Store::open_existing(StateDir(state_dir).history_db());
  // Without a history database the identity read above is still returned.
  if (!store) return s;
  auto meta = [&](std::string_view key) -> std::optional<std::string> {
    auto value = store->meta_get(key);
    // A failed read, an absent key and an empty value all count as no value.
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return **value;
  };
  s.dashboard_url = weblaunch::checked_dashboard_url(
      meta("dashboard_url"), s.sink_url ? std::optional<std::string_view>(*s.sink_url) : std::nullopt);
  s.tenant = store::load_tenant(*store);
  return s;
}

TrayLoop::TrayLoop(Setup setup) : s_(std::move(setup)) {}

TrayLoop::~TrayLoop() { (void)stop_daemon(); }

// The flag must be cleared before the join, or the join would wait for a daemon that was not told
// to stop. A second call finds nothing to join, so the destructor can repeat it. The code is 1 if
// the daemon never set started.
int TrayLoop::stop_daemon() {
  s_.run_flag->store(false);
  if (s_.daemon.joinable()) s_.daemon.join();
  return s_.started->load() ? 0 : 1;
}

std::optional<int> TrayLoop::first_turn() {
  TraySnapshot snapshot = enrolment_from_disk(s_.shared->snapshot(), s_.state_dir);
  const ViewOptions options = tray_options(s_.updater, s_.panel);

  if (s_.host == nullptr) {
    logger()->error("tray: {}; running headless", s_.no_host_reason);
  } else {
    StatusHost& host = *s_.host;
    TrayView view = tray::view(snapshot, s_.brand_name, options);
    TrayMenu menu = build_menu(host, view, host.light_bar());
    const double now = s_.deps.clocks.wall();
    const TrayMark mark = mark_of(snapshot, now);
    // Drawn at 36 pixels for a dark bar as a first guess. The size and background are asked for
    // once the item exists, and the mark is redrawn below if they differ.
    auto icon = icon::render_mark(host.icons(), mark, 36, false);
    if (auto created = host.create(*menu.menu, view.tooltip, icon); !created) {
      logger()->error("tray: {}; running headless", created.error());
    } else {
      TrayApp app;
      app.created_at = s_.deps.clocks.mono();
      app.view = std::move(view);
      app.menu = std::move(menu);
      app.mark = mark;
      app.options = options;
      app.icon = icon;
      app.shot_active = s_.shot_dir && s_.shot_dir().has_value();
      // Has to come before update_title, mark_size and show_icon are used, since the title and
      // icon state they compare or store lives in app_.
      app_ = std::move(app);
      update_title();
      const auto [px, light] = mark_size();
      if (px != 36 || light) {
        show_icon(mark, px, light);
        logger()->debug("tray: the bar wants {}px on a {} background; redrawn for it", px, light ? "Light" : "Dark");
      }
      logger()->info("tray: item created; id {}, mark {}px, title {}, {} menu entries, {}", host.item_id(),
                     app_->mark_px, utf8::quoted(app_->title), app_->view.rows.size(), describe_item(false));
    }
  }
  if (!app_) loop_logger()->warn("tray: no item; running headless");

  if (s_.move_to_applications && s_.move_to_applications()) {
    // Makes the exit code 0 whatever the daemon reports. The flag is cleared here, and the next
    // turn does the actual stopping.
    moved_ = true;
    s_.run_flag->store(false);
    return std::nullopt;
  }
  if (s_.opened) {
    if (!app_) {
      loop_logger()->info("opened, with no status item to show a window from");
    } else if (!app_->pending_open) {
      // Only noted here; pending_open acts on it in a later turn, once the rectangle is known or
      // the wait is over.
      app_->pending_open = std::pair{s_.deps.clocks.mono(), std::string("opened")};
    }
  }
  return std::nullopt;
}

std::optional<int> TrayLoop::turn() {
  if (!app_) {
    if (s_.run_flag->load()) return std::nullopt;
    const int code = stop_daemon();
    return moved_ ? 0 : code;
  }
  StatusHost& host = *s_.host;
  // Choices come first, so a quit chosen from the menu is seen by end_check in this same turn.
  for (const std::string& id : host.take_chosen()) action_of(id);

  if (app_->panel_slot.pid && !s_.deps.panel.is_open(app_->panel_slot)) panel_logger()->debug("panel: closed");

  const auto since = std::chrono::duration_cast<std::chrono::seconds>(s_.deps.clocks.mono() - app_->created_at).count();
  // Under 10 seconds is stage 1, under 60 is stage 2, and the rest is stage 3. Each stage is
  // logged at most once; if the first turn comes after 70 seconds, stages 1 and 2 are skipped.
  const std::uint8_t stage = since < 10 ? 1 : since < 60 ? 2 : 3;
  if (stage > app_->logged_stage) {
    app_->logged_stage = stage;
    logger()->info("tray: at {}s; title {}, mark {}, {}", since, utf8::quoted(app_->title), mark_name(app_->mark),
                   describe_item(since >= 10));
  }

  const double now = s_.deps.clocks.wall();
  publish_anchor(now);

  // Dealt with before the snapshot is taken, so the redraw below uses state read after the dialog
  // call.
  if (auto outcome = s_.shared->take_leave_outcome()) {
    const std::string title = outcome->state == leave::State::left
                                  ? fmt::format("{} left the service", s_.brand_name)
                                  : fmt::format("{} did not leave the service", s_.brand_name);
    mac_dialog::alert_ok(s_.deps.dialogs, title, outcome->message);
  }

  const TraySnapshot snapshot = s_.shared->snapshot();
  TrayView view = tray::view(snapshot, s_.brand_name, app_->options);
  TrayMark mark = mark_of(snapshot, now);
  // The shot walk replaces just the mark; the menu, tooltip and title stay live.
  if (auto shown = shot_walk()) mark = *shown;

  const auto [px, light] = mark_size();
  if (!(mark == app_->mark) || px != app_->mark_px || light != app_->light) show_icon(mark, px, light);

  // An unchanged view leaves the menu alone. The new view is stored last because refresh_menu
  // still reads it.
  if (view != app_->view) {
    if (view.tooltip != app_->view.tooltip) host.set_tooltip(view.tooltip);
    refresh_menu(app_->menu, host, view, host.light_bar());
    app_->view = std::move(view);
  }
  update_title();
  // A request read here can be acted on by pending_open at once, and end_check comes last so that
  // it sees a quit from any action above.
  read_open_request(now);
  pending_open();
  return end_check();
}

// Stops on a quit or a cleared run flag, and joins the daemon in both cases. A quit or a move
// gives 0; otherwise the daemon's own result is the exit code.
std::optional<int> TrayLoop::end_check() {
  if (!app_->quit && s_.run_flag->load()) return std::nullopt;
  const int code = stop_daemon();
  return moved_ || app_->quit ? 0 : code;
}

void TrayLoop::action_of(std::string_view id) {
  if (!app_) return;
  const std::uint8_t code = action_code(id);
  if (id == "panel" || id == "leave") {
    // Forgetting the anchor makes publish_anchor write again even if the item has not moved, so
    // the file is fresh before the action runs.
    app_->anchor.reset();
    publish_anchor(s_.deps.clocks.wall());
  }
  const ActionContext cx{*s_.shared, *s_.run_flag, s_.state_dir, s_.brand_name, app_->options, app_->panel_slot};
  // A quit is only recorded here; end_check does the stopping.
  if (handle_action(code, cx, s_.deps)) app_->quit = true;
}

// Writes the rectangle when a side or position has moved by more than 2, or when the last record
// is 60 seconds old. A shift in x from 1200 to 1202 is ignored, and one to 1203 is written.
void TrayLoop::publish_anchor(double now) {
  const auto rect = s_.host->rect();
  // An item without space is not published, so anchor stays empty and pending_open keeps waiting.
  if (!rect || rect->w == 0 || rect->h == 0) return;
  if (app_->anchor && now - app_->anchor->t < 60.0 && std::fabs(rect->x - app_->anchor->x) <= 2.0 &&
      std::fabs(rect->y - app_->anchor->y) <= 2.0 && std::fabs(rect->w - app_->anchor->w) <= 2.0 &&
      std::fabs(rect->h - app_->anchor->h) <= 2.0) {
    return;
  }
  const AnchorRecord tried{rect->x, rect->y, rect->w, rect->h, now};
  auto written = statefile::write_atomic(StateDir(s_.state_dir) / StateDir::tray_anchor, anchor_text(tried),
                                         statefile::WriteMode{.replace = true, .flush = true});
  // Warns only while no anchor is held. The record is kept even after a failed write, so the next
  // try waits for a move or the 60 seconds instead of coming every turn.
  if (!written && !app_->anchor) logger()->warn("tray: could not publish the panel's anchor: {}", written.error().text());
  app_->anchor = tried;
}

void TrayLoop::update_title() {
  const std::string title = title_of(s_.shared->snapshot(), s_.brand_name);
  if (title == app_->title) return;
  logger()->debug("tray: title {} -> {}", utf8::quoted(app_->title), utf8::quoted(title));
  s_.host->set_title(title);
  app_->title = title;
}

// A missing rectangle is normal just after creation, so turn passes specific as true only from 10
// seconds on. The text then tells a zero-sized rectangle from none at all.
std::string TrayLoop::describe_item(bool specific) const {
  const auto rect = s_.host->rect();
  std::string part = "rect ";
  if (rect && rect->w != 0 && rect->h != 0) {
    part += fmt::format("{}x{} at ({}, {})", std::lround(rect->w), std::lround(rect->h), std::lround(rect->x),
                        std::lround(rect->y));
  } else if (specific) {
    part += rect ? "zero-sized: the platform knows the item and gives it no space"
                 : "none: the platform reports no rectangle for it";
  } else {
    part += "not laid out yet (normal at creation)";
  }
  return fmt::format("{}; {}", part, s_.host->describe());
}

std::pair<std::uint32_t, bool> TrayLoop::mark_size() const {
  return {mark_px_for(s_.host->scale()), s_.host->light_bar()};
}

// If no icon could be made, the old one stays up. The mark, size and background are recorded all
// the same, so turn does not retry until one of them changes.
void TrayLoop::show_icon(const TrayMark& mark, std::uint32_t px, bool light) {
  if (auto icon = icon::render_mark(s_.host->icons(), mark, px, light)) {
    s_.host->set_icon(*icon);
    app_->icon = icon;
  }
  app_->mark = mark;
  app_->mark_px = px;
  app_->light = light;
}

// Each call saves the picture shown by the call before and then moves to the next entry. Step 0
// has nothing to save and step 6 saves the last entry and ends the walk, so six pictures take
// seven calls.
std::optional<TrayMark> TrayLoop::shot_walk() {
  if (!app_->shot_active || !s_.shot_dir) return std::nullopt;
  const auto dir = s_.shot_dir();
  if (!dir) return std::nullopt;
  if (app_->shot_step >= 1 && app_->shot_step <= 6) {
    const ShotEntry& entry = shot_entries[app_->shot_step - 1];
    // Gives names such as degraded-36px-dark.png.
    const fs::path file = *dir / fmt::format("{}-{}px-{}.png", entry.name, app_->mark_px, app_->light ? "light" : "dark");
    // The indicator shows a picture file: the picture of the item is that file.
    std::string failure;
    // A failure at any stage is logged and skips that picture; the walk goes on.
    if (!app_->icon || app_->icon->file.empty()) {
      failure = "no picture file behind the item's icon";
    } else if (auto bytes = statefile::read_file_capped(app_->icon->file, 1 << 20, statefile::Links::refuse); !bytes) {
      failure = bytes.error().text();
    } else if (auto written = statefile::write_atomic(file, bytes->bytes, statefile::WriteMode{.replace = true, .flush = false});
               !written) {
      failure = written.error().text();
    }
    if (failure.empty()) logger()->info("tray: wrote {}", file.string());
    else logger()->warn("tray: no picture of {}: {}", entry.name, failure);
  }
  if (app_->shot_step < 6) {
    const ShotEntry& next = shot_entries[app_->shot_step];
    ++app_->shot_step;
    logger()->info("tray: showing {} for the shot walk", next.name);
    return next.mark;
  }
  app_->shot_active = false;
  logger()->info("tray: the shot walk is done; back to the live mark");
  return std::nullopt;
}

void TrayLoop::read_open_request(double now) {
  const StateDir dir(s_.state_dir);
  auto read = dir.read_capped(StateDir::open_request);
  // No file is the normal case. Any other read error falls through, so the file is removed as
  // well.
  if (!read && read.error().os_code == ENOENT) return;
  std::error_code ec;
  // Removed before its content is judged, so an oversized or refused request is not read again
  // each turn.
  fs::remove(dir / StateDir::open_request, ec);
  if (!read || read->over) return;
  if (!open_request_accepted(read->bytes, now)) return;
  // A request already waiting keeps its time and reason, so repeated requests cannot stretch the
  // wait.
  if (!app_->pending_open) {
    app_->pending_open = std::pair{s_.deps.clocks.mono(), std::string("opened again, as another copy")};
  }
}

void TrayLoop::pending_open() {
  if (!app_->pending_open) return;
  const TraySnapshot snapshot = enrolment_from_disk(s_.shared->snapshot(), s_.state_dir);
  // Copied out because pending_open is reset before reason is logged.
  const auto [at, reason] = *app_->pending_open;
  if (app_->options.enrol_row && !snapshot.enrolled) {
    app_->pending_open.reset();
    logger()->info("{}; showing {}", reason, "the enrolment dialog");
    action_of("enrol");
    std::error_code ec;
    // Drops a request that arrived during the enrol action, which would otherwise open the dialog
    // again.
    fs::remove(StateDir(s_.state_dir) / StateDir::open_request, ec);
    return;
  }
  if (!app_->options.panel) {
    app_->pending_open.reset();
    logger()->info("{}; this install has no window to show", reason);
    return;
  }
  // Waits for a published rectangle, but no longer than anchor_wait. After that the panel is
  // opened without one, and action_of tries once more to publish it.
  if (!app_->anchor && s_.deps.clocks.mono() - at < anchor_wait) return;
  app_->pending_open.reset();
  logger()->info("{}; showing {}", reason, "the details");
  action_of("panel");
}

}  // namespace tolvaran::tray
