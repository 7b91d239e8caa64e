#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/agent/tray/menu.hpp"
#include "tolvaran/agent/tray/platform/linux/png_file_icons.hpp"
#include "tolvaran/agent/tray/platform/linux/tray_gtk.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::tray {
namespace {

constexpr int row_icon_side = 32;

GdkPixbuf* pixbuf_of(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != std::size_t{row_icon_side} * row_icon_side * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, row_icon_side, row_icon_side,
                                                row_icon_side * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The item's place. The indicator tells nothing of where its item stands, so the place is taken
// from what the desktop does tell: the pointer's position when the item is clicked or its menu
// opens (the pointer is then on the item), the coordinates a StatusNotifier host passes with an
// activation, and, when neither came with this opening of the menu, the pointer's position when a
// row is chosen (the menu hangs from the item, so the pointer is near it). The place is the point
// in physical desktop pixels; the item's rectangle is the mark's square around it.
class ItemPlace {
 public:
  void set(double x, double y) {
    std::lock_guard hold(lock_);
    point_ = Point{x, y, std::chrono::steady_clock::now()};
  }
  // The pointer's position now, from the desktop's thread; only an X display tells where the
  // pointer is on the whole screen.
  void take_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1.0;
    set(x * scale, y * scale);
  }
  // A row was chosen: the pointer's position, unless the menu's opening just gave the place.
  void row_chosen() {
    {
      std::lock_guard hold(lock_);
      if (point_ && std::chrono::steady_clock::now() - point_->at < fresh) return;
    }
    take_pointer();
  }
  std::optional<std::pair<double, double>> point() const {
    std::lock_guard hold(lock_);
    if (!point_) return std::nullopt;
    return std::pair{point_->x, point_->y};
  }

 private:
  // A place taken this long before a row is chosen came with the menu's opening.
  static constexpr auto fresh = std::chrono::minutes(1);
  struct Point {
    double x, y;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex lock_;
  std::optional<Point> point_;
};

// The chosen rows, shared by the host and the handlers of its menus' items.
struct Chosen {
  std::deque<std::string> ids;
  std::function<void(std::string_view)> wake;
  std::shared_ptr<ItemPlace> place = std::make_shared<ItemPlace>();
};

struct ItemData {
  Chosen* chosen;
  std::string id;
};

void item_activated(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->chosen->place->row_chosen();
  item->chosen->ids.push_back(item->id);
  if (item->chosen->wake) item->chosen->wake(item->id);
}

// The menu pops up in this process (the XEmbed tray's fallback) on a click on the item.
void menu_shown(GtkWidget*, gpointer data) { static_cast<Chosen*>(data)->place->take_pointer(); }

// The desktop's thread takes the pointer's position for a D-Bus message seen on the bus's own
// thread.
gboolean take_pointer_now(gpointer data) {
  (*static_cast<std::shared_ptr<ItemPlace>*>(data))->take_pointer();
  return G_SOURCE_REMOVE;
}
void free_place(gpointer data) { delete static_cast<std::shared_ptr<ItemPlace>*>(data); }

void ask_pointer(const std::shared_ptr<ItemPlace>& place) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, take_pointer_now, new std::shared_ptr<ItemPlace>(place),
                             free_place);
}

// A StatusNotifier host reaches the item over the session bus; the indicator answers those calls
// but keeps their coordinates to itself. This filter sees each call first (on the bus's own
// thread) and keeps the place: the coordinates of an activation, or the pointer's position when
// the host scrolls on the item or opens its exported menu. It never changes a message.
constexpr std::string_view item_path_prefix = "/org/ayatana/NotificationItem/";

bool opens_root(std::string_view member, GVariant* body) {
  if (body == nullptr) return false;
  if (member == "AboutToShow" && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
    gint32 id = -1;
    g_variant_get(body, "(i)", &id);
    return id == 0;
  }
  if (member == "Event" && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
    gint32 id = -1;
    const gchar* event = nullptr;
    g_variant_get(body, "(i&svu)", &id, &event, nullptr, nullptr);
    return id == 0 && event != nullptr && std::string_view(event) == "opened";
  }
  if (member == "AboutToShowGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(ai)"))) {
    GVariant* ids = g_variant_get_child_value(body, 0);
    bool root = false;
    for (gsize i = 0; i < g_variant_n_children(ids) && !root; ++i) {
      GVariant* id = g_variant_get_child_value(ids, i);
      root = g_variant_get_int32(id) == 0;
      g_variant_unref(id);
    }
    g_variant_unref(ids);
    return root;
  }
  if (member == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    bool root = false;
    for (gsize i = 0; i < g_variant_n_children(events) && !root; ++i) {
      gint32 id = -1;
      const gchar* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      root = id == 0 && event != nullptr && std::string_view(event) == "opened";
    }
    g_variant_unref(events);
    return root;
  }
  return false;
}

GDBusMessage* watch_bus(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const gchar* path = g_dbus_message_get_path(message);
  const gchar* interface = g_dbus_message_get_interface(message);
  const gchar* member = g_dbus_message_get_member(message);
  if (path == nullptr || interface == nullptr || member == nullptr) return message;
  if (!std::string_view(path).starts_with(item_path_prefix)) return message;
  const auto& place = *static_cast<std::shared_ptr<ItemPlace>*>(data);
  const std::string_view iface(interface), name(member);
  GVariant* body = g_dbus_message_get_body(message);
  if (iface == "org.kde.StatusNotifierItem") {
    if ((name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)"))) {
      gint32 x = 0, y = 0;
      g_variant_get(body, "(ii)", &x, &y);
      place->set(x, y);
    } else if (name == "Scroll" || name == "XAyatanaSecondaryActivate") {
      ask_pointer(place);
    }
  } else if (iface == "com.canonical.dbusmenu" && opens_root(name, body)) {
    ask_pointer(place);
  }
  return message;
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// The menu's rows carry an image beside their title. GtkImageMenuItem is the item whose image the
// indicator's menu export (and the XEmbed fallback's own menu) shows; GTK 3 marks it deprecated
// without a replacement that the export understands.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkWidget* new_row(const MenuEntry& entry) {
  const std::string title = utf8::lossy(entry.title);
  GtkWidget* item = gtk_image_menu_item_new_with_label(title.c_str());
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
  gtk_widget_set_sensitive(item, entry.enabled);
  if (GdkPixbuf* pixbuf = pixbuf_of(entry.icon)) {
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
    g_object_unref(pixbuf);
  }
  return item;
}

void set_row_image(GtkWidget* item, std::span<const std::uint8_t> rgba) {
  GdkPixbuf* pixbuf = pixbuf_of(rgba);
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : nullptr);
  if (pixbuf) g_object_unref(pixbuf);
}
G_GNUC_END_IGNORE_DEPRECATIONS

class GtkNativeMenu final : public NativeMenu {
 public:
  GtkNativeMenu(std::span<const MenuEntry> entries, Chosen& chosen) : menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
    // Mapped: on the screen, as a popup (the menu is also shown, unmapped, when it is built).
    g_signal_connect(menu_, "map", G_CALLBACK(menu_shown), &chosen);
    for (const MenuEntry& entry : entries) {
      if (entry.separator_before) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
      }
      GtkWidget* item = new_row(entry);
      gtk_widget_show(item);
      g_signal_connect_data(item, "activate", G_CALLBACK(item_activated), new ItemData{&chosen, entry.id},
                            free_item_data, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      items_.push_back(item);
    }
    // The items are shown; the menu itself only when it pops up.
  }
  ~GtkNativeMenu() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkNativeMenu(const GtkNativeMenu&) = delete;
  GtkNativeMenu& operator=(const GtkNativeMenu&) = delete;

  void set_title(std::size_t row, std::string_view title) override {
    if (row < items_.size()) gtk_menu_item_set_label(GTK_MENU_ITEM(items_[row]), utf8::lossy(title).c_str());
  }
  void set_enabled(std::size_t row, bool enabled) override {
    if (row < items_.size()) gtk_widget_set_sensitive(items_[row], enabled);
  }
  void set_icon(std::size_t row, std::span<const std::uint8_t> rgba) override {
    if (row < items_.size()) set_row_image(items_[row], rgba);
  }

  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;
  std::vector<GtkWidget*> items_;
};

class IndicatorHost final : public StatusHost {
 public:
  IndicatorHost(std::string id, std::filesystem::path icon_dir, std::function<void(std::string_view)> wake)
      : id_(std::move(id)), icons_(std::move(icon_dir)) {
    chosen_.wake = std::move(wake);
  }
  ~IndicatorHost() override {
    if (bus_ != nullptr) {
      g_dbus_connection_remove_filter(bus_, filter_);
      g_object_unref(bus_);
    }
    if (indicator_) g_object_unref(indicator_);
  }

  StatusIcons& icons() override { return icons_; }

  std::unique_ptr<NativeMenu> new_menu(std::span<const MenuEntry> entries) override {
    return std::make_unique<GtkNativeMenu>(entries, chosen_);
  }

  std::expected<void, std::string> create(NativeMenu& menu, std::string_view tooltip,
                                          const std::optional<StatusIcon>& icon) override {
    const std::string file = icon ? icon->file.string() : std::string();
    indicator_ = app_indicator_new(id_.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return std::unexpected(std::string("the indicator could not be made"));
    app_indicator_set_menu(indicator_, GTK_MENU(static_cast<GtkNativeMenu&>(menu).widget()));
    set_tooltip(tooltip);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    watch_session_bus();
    return {};
  }

  std::string item_id() const override { return indicator_ ? app_indicator_get_id(indicator_) : id_; }

  void set_menu(NativeMenu& menu) override {
    if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(static_cast<GtkNativeMenu&>(menu).widget()));
  }
  void set_icon(const StatusIcon& icon) override {
    if (indicator_) app_indicator_set_icon_full(indicator_, icon.file.c_str(), "status");
  }
  void set_title(std::string_view title) override {
    // The label beside the icon; the guide gives the widest label its room.
    if (indicator_) app_indicator_set_label(indicator_, utf8::lossy(title).c_str(), "100");
  }
  void set_tooltip(std::string_view tooltip) override {
    if (indicator_) app_indicator_set_title(indicator_, utf8::lossy(tooltip).c_str());
  }

  // The indicator does not tell where its item is: the rectangle is the mark's square around the
  // place last seen (ItemPlace), none before the item or its menu was first used.
  std::optional<ItemRect> rect() const override {
    const auto point = chosen_.place->point();
    if (!point) return std::nullopt;
    const double side = mark_px_for(scale());
    return ItemRect{point->first - side / 2, point->second - side / 2, side, side};
  }

  std::vector<std::string> take_chosen() override {
    std::vector<std::string> out(chosen_.ids.begin(), chosen_.ids.end());
    chosen_.ids.clear();
    return out;
  }

  double scale() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return 1.0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? gdk_monitor_get_scale_factor(monitor) : 1.0;
  }

  bool light_bar() const override { return light_menu_bar(); }

  std::string describe() const override {
    if (!indicator_) return "no indicator behind it";
    const char* icon = app_indicator_get_icon(indicator_);
    const char* label = app_indicator_get_label(indicator_);
    return fmt::format("indicator {}, status {}, icon {}, label {}", app_indicator_get_id(indicator_),
                       app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE ? "active" : "passive",
                       icon ? icon : "none", utf8::quoted(label ? label : ""));
  }

 private:
  // The indicator speaks to a StatusNotifier host on the shared session bus; the filter watches
  // the same connection. Without a bus there is no host, and the menu pops up in this process.
  void watch_session_bus() {
    if (bus_ != nullptr) return;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    filter_ = g_dbus_connection_add_filter(bus_, watch_bus, new std::shared_ptr<ItemPlace>(chosen_.place), free_place);
  }

  std::string id_;
  PngFileIcons icons_;
  Chosen chosen_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
};

}  // namespace

std::unique_ptr<StatusHost> indicator_host(std::string id, std::filesystem::path icon_dir,
                                           std::function<void(std::string_view chosen)> wake) {
  return std::make_unique<IndicatorHost>(std::move(id), std::move(icon_dir), std::move(wake));
}

// Only the tests ask for the widget, through their support header.
GtkWidget* gtk_menu_of(NativeMenu& menu) { return static_cast<GtkNativeMenu&>(menu).widget(); }

bool light_menu_bar() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return true;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return true;
  std::optional<std::string> scheme;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    if (value) scheme = value;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return light_from_color_scheme(scheme);
}

}  // namespace tolvaran::tray
