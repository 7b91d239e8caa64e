#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cstring>
#include <deque>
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

// The chosen rows, shared by the host and the handlers of its menus' items.
struct Chosen {
  std::deque<std::string> ids;
  std::function<void(std::string_view)> wake;
};

struct ItemData {
  Chosen* chosen;
  std::string id;
};

void item_activated(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->chosen->ids.push_back(item->id);
  if (item->chosen->wake) item->chosen->wake(item->id);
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

  // The indicator does not tell where its item is.
  std::optional<ItemRect> rect() const override { return std::nullopt; }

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
  std::string id_;
  PngFileIcons icons_;
  Chosen chosen_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<StatusHost> indicator_host(std::string id, std::filesystem::path icon_dir,
                                           std::function<void(std::string_view chosen)> wake) {
  return std::make_unique<IndicatorHost>(std::move(id), std::move(icon_dir), std::move(wake));
}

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
