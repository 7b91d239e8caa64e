// The panel's page in the panel's own web view, on an X server (the test runs under xvfb-run):
// the preview drawn from the sample views in both themes, and the panel page with its commands
// answered by a fake of the panel program. The DOM is read through the view's script evaluation
// and snapshots are kept in the build folder as panel-preview-*.png.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/desktop/gtk_shell.hpp"
#include "tolvaran/webview/gtk_view.hpp"
// Last: it brings WebKit's and cairo's headers.
#include "support/page_script.hpp"

namespace tolvaran::panel::desktop {
namespace {

using namespace std::chrono_literals;

using test_support::Colour;
using test_support::spin_for;
using test_support::spin_until;
constexpr Colour dark_ground{0x16, 0x18, 0x1f};
constexpr Colour light_ground{0xff, 0xff, 0xff};

// The panel program as the page meets it: an answer per command name, each call recorded.
struct FakePanel {
  using Answer = std::function<void(const webview::Call&, webview::Reply)>;
  std::map<std::string, Answer> answers;
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments as JSON

  void answer(const std::string& name, const std::string& json) {
    answers[name] = [json](const webview::Call&, webview::Reply r) { r(json); };
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == name ? 1 : 0;
    return n;
  }
  // The arguments of the latest call of `name`, "" when none.
  std::string last(const std::string& name) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
  std::vector<double> numbers(const std::string& name, const std::string& key) const {
    std::vector<double> out;
    for (const auto& [n, args] : calls) {
      if (n != name) continue;
      auto v = json::parse(args);
      if (v && v->is_object() && v->find(key) != nullptr) out.push_back(v->find(key)->as_f64());
    }
    return out;
  }
};

// The page's sample view `name` as the asset table serves it.
std::string sample(const std::string& name) {
  auto text = panel_assets().get("/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("{}");
}

std::string text_member(const std::string& json_text, std::string_view key) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object() || v->find(key) == nullptr) return {};
  return std::string(v->find(key)->as_string());
}

// `view` with each named member replaced by the JSON text given for it.
std::string with(const std::string& view, const std::vector<std::pair<std::string, std::string>>& changes) {
  auto v = json::parse(view);
  EXPECT_TRUE(v);
  if (!v) return view;
  for (const auto& [key, text] : changes) {
    auto replacement = json::parse(text);
    EXPECT_TRUE(replacement) << key;
    bool found = false;
    for (auto& m : v->members()) {
      if (m.key == key && replacement) {
        *m.value = *replacement;
        found = true;
      }
    }
    EXPECT_TRUE(found) << key;
  }
  return json::to_string(*v);
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The one web view of this program. A view of the panel's kind starts a web process and a network
// process of its own, which costs seconds of processor time on a software-drawn X server, while
// every check here needs only a page of its own: so the checks share one view, and each gets it
// back as new (an empty page, no stored values, no cached files; see `Page`).
class SharedView {
 public:
  static SharedView& get() {
    if (instance_ == nullptr) instance_ = new SharedView();
    return *instance_;
  }
  // Closes the view, if one was opened.
  static void close() {
    delete instance_;
    instance_ = nullptr;
  }

  WebKitWebView* view() const { return view_; }
  const std::string& base() const { return base_; }
  std::vector<std::string>& loads() { return loads_; }
  void lend(std::shared_ptr<FakePanel> fake) { fake_ = std::move(fake); }

  // Leaves the view as a check should meet it: whatever the last page still sends is answered by
  // a fake that knows nothing (no check sees it), the last page is gone once an empty page of the
  // panel's scheme has finished loading (its scripts and timers with it), and the stored values
  // (the chart's range) and the cached files are cleared.
  void reset() {
    fake_ = std::make_shared<FakePanel>();
    finished_ = false;
    webkit_web_view_load_html(view_, "<!doctype html><title>between checks</title>", (base_ + "between").c_str());
    EXPECT_TRUE(test_support::spin_until([&] { return finished_; }, 20s)) << "the empty page did not load";
    bool cleared = false;
    webkit_website_data_manager_clear(
        webkit_web_view_get_website_data_manager(view_), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer done) {
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
          *static_cast<bool*>(done) = true;
        },
        &cleared);
    EXPECT_TRUE(test_support::spin_until([&] { return cleared; }, 20s)) << "the view's stored data was not cleared";
    loads_.clear();
  }

 private:
  SharedView() {
    webview::ViewSettings settings;
    settings.scheme = std::string(scheme);
    settings.host = std::string(host);
    settings.assets = &panel_assets();
    settings.bridge = std::string(bridge);
    settings.on_call = [this](webview::Call call, webview::Reply reply) {
      const std::shared_ptr<FakePanel> fake = fake_;  // held for this call, whatever is lent next
      fake->calls.emplace_back(call.name, json::to_string(call.args));
      auto it = fake->answers.find(call.name);
      if (it == fake->answers.end()) return reply(std::unexpected(webview::not_found(call.name)));
      it->second(call, reply);
    };
    base_ = webview::page_uri(settings, "/");
    view_ = webview::create_view(std::move(settings));
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* r, gpointer self) {
      static_cast<SharedView*>(self)->loads_.emplace_back(webkit_uri_request_get_uri(r));
    }), this);
    // Only the empty page's end counts: a check's page may still be loading when the check ends.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
      auto* shared = static_cast<SharedView*>(self);
      const char* uri = webkit_web_view_get_uri(view);
      if (event == WEBKIT_LOAD_FINISHED && uri != nullptr && uri == shared->base_ + "between") shared->finished_ = true;
    }), this);
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 640);
    gtk_widget_set_size_request(GTK_WIDGET(view_), 520, 640);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  ~SharedView() {
    fake_ = std::make_shared<FakePanel>();
    gtk_widget_destroy(window_);
  }

  static inline SharedView* instance_ = nullptr;
  std::shared_ptr<FakePanel> fake_ = std::make_shared<FakePanel>();
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::string base_;
  std::vector<std::string> loads_;
  bool finished_ = false;
};

// The shared view lent to one check: the page's calls go to `fake` and are recorded there, the
// loads are this check's own; at its end the view is left as new for the next.
class Page {
 public:
  explicit Page(std::shared_ptr<FakePanel> fake) : shared_(SharedView::get()) {
    shared_.loads().clear();
    shared_.lend(std::move(fake));
    view_ = shared_.view();
  }
  ~Page() { shared_.reset(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void load(const std::string& path) { webkit_web_view_load_uri(view_, (base() + path).c_str()); }

  // The value of a script expression, as text ("" when it failed).
  std::string eval(const std::string& script) { return test_support::evaluate(view_, script); }

  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 20s) {
    return test_support::wait_for(view_, condition, limit);
  }

  // A snapshot of what the view shows, saved as `png`; its pixel at (x, y).
  std::optional<Colour> snapshot(const std::string& png, int x, int y) {
    auto shot = test_support::snapshot(view_, png, {{x, y}});
    if (!shot) return std::nullopt;
    return shot->front();
  }

  const std::vector<std::string>& loads() const { return shared_.loads(); }
  const std::string& base() const { return shared_.base(); }

 private:
  SharedView& shared_;
  WebKitWebView* view_ = nullptr;
};

class PanelPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display: run under xvfb-run";
  }
  static void TearDownTestSuite() { SharedView::close(); }
};

// The panel program with a healthy view and nothing asked of it at start.
std::shared_ptr<FakePanel> healthy_panel() {
  auto fake = std::make_shared<FakePanel>();
  for (const char* intent : {"leave_intent", "connect_intent", "download_intent"}) fake->answer(intent, "false");
  fake->answer("panel_view", sample("healthy.json"));
  fake->answers["fit_height"] = [](const webview::Call& c, webview::Reply r) {
    r(json::format_f64(webview::Args(c.name, c.args).number("height").value_or(0)));
  };
  for (const char* done : {"dismiss", "start_drag", "support_mode"}) fake->answer(done, "null");
  return fake;
}

TEST_F(PanelPage, ThePreviewDrawsEachSampleInEachThemeFromThePanelsOwnFiles) {
  struct Case {
    std::string sample;
    std::string theme;
    Colour ground;
  };
  const Case cases[] = {
      {"healthy", "light", light_ground}, {"healthy", "dark", dark_ground},  {"outage", "light", light_ground},
      {"outage", "dark", dark_ground},    {"noagent", "light", light_ground}, {"noagent", "dark", dark_ground},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample + " " + c.theme);
    Page page(std::make_shared<FakePanel>());
    page.load("preview.html?view=" + c.sample + ".json&theme=" + c.theme);
    ASSERT_TRUE(page.wait_for("document.querySelector('.panel .headline')")) << page.eval("document.body.innerHTML");
    EXPECT_EQ(page.eval("document.documentElement.dataset.theme"), c.theme);
    EXPECT_EQ(page.eval("document.querySelector('.headline').textContent"),
              text_member(sample(c.sample + ".json"), "headline"));
    // No platform in the samples: the generic look, monospace and framed.
    EXPECT_EQ(page.eval("String(document.documentElement.dataset.platform)"), "undefined");
    EXPECT_NE(page.eval("getComputedStyle(document.body).fontFamily").find("monospace"), std::string::npos);
    // The preview sized the page as the panel's window would be.
    EXPECT_TRUE(page.wait_for("document.documentElement.style.getPropertyValue('--panel-h') !== ''"));
    spin_for(300ms);
    const std::string png = std::string(TOLVARAN_SHOT_DIR) + "/panel-preview-" + c.sample + "-" + c.theme + ".png";
    const auto corner = page.snapshot(png, 6, 6);
    ASSERT_TRUE(corner) << "no snapshot";
    EXPECT_EQ(*corner, c.ground) << "see " << png;
    // Everything the page asked for came from the panel's own scheme.
    ASSERT_FALSE(page.loads().empty());
    for (const std::string& uri : page.loads()) EXPECT_TRUE(uri.starts_with(page.base())) << uri;
  }
}

TEST_F(PanelPage, EscapeClosesTheMenuFirstAndThenThePanel) {
  auto fake = healthy_panel();
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.headline')"));
  const std::string escape =
      "(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
      "true}))";
  page.eval("document.querySelector('[data-more]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('.more-menu')"));
  EXPECT_EQ(page.eval("document.querySelector('[data-more]').getAttribute('aria-expanded')"), "true");
  page.eval(escape);
  ASSERT_TRUE(page.wait_for("!document.querySelector('.more-menu')"));
  spin_for(200ms);
  EXPECT_EQ(fake->count("dismiss"), 0);
  page.eval(escape);
  EXPECT_TRUE(spin_until([&] { return fake->count("dismiss") == 1; }, 30s));
}

TEST_F(PanelPage, OnlyAPlainPressOnTheHeadersWordsStartsADrag) {
  auto fake = healthy_panel();
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.brandline b')"));
  const auto press = [&](const std::string& selector, int detail) {
    return page.eval("String(document.querySelector('" + selector +
                     "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, detail: " +
                     std::to_string(detail) + "})))");
  };
  EXPECT_EQ(press(".brandline b", 1), "false");  // its default action suppressed
  ASSERT_TRUE(spin_until([&] { return fake->count("start_drag") == 1; }, 30s));
  EXPECT_EQ(press(".close", 1), "true");
  EXPECT_EQ(press(".more-open svg", 1), "true");
  EXPECT_EQ(press(".brandline b", 2), "true");
  spin_for(300ms);
  EXPECT_EQ(fake->count("start_drag"), 1);
  for (const std::string& uri : page.loads()) EXPECT_TRUE(uri.starts_with(page.base())) << uri;
}

TEST_F(PanelPage, AWindowThatCannotGrowShrinksTheChartThenTurnsTight) {
  auto fake = healthy_panel();
  fake->answers["fit_height"] = [](const webview::Call& c, webview::Reply r) {
    r(json::format_f64(webview::Args(c.name, c.args).number("height").value_or(0) - 100));
  };
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.panel.tight')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("document.querySelector('.panel').className"), "panel tight");
  EXPECT_EQ(page.eval("document.querySelector('[data-chart]').style.height"), "44px");
  const std::vector<double> asked = fake->numbers("fit_height", "height");
  ASSERT_GE(asked.size(), 2u);
  // The first shortfall took the chart from 84 to its least, 44 pixels, and no further.
  EXPECT_EQ(asked[0] - asked[1], 40.0);
}

TEST_F(PanelPage, AStartForADownloadShowsNothingButTheEmptyPanelUntilTheReportView) {
  auto fake = healthy_panel();
  fake->answer("download_intent", "true");
  std::optional<webview::Reply> held;
  fake->answers["support_mode"] = [&held](const webview::Call&, webview::Reply r) { held = r; };
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(spin_until([&] { return held.has_value() && fake->count("panel_view") >= 1; }, 20s));
  spin_for(500ms);  // the view's answer has long been drawn, had it been drawn
  EXPECT_EQ(page.eval("document.getElementById('root').innerHTML"), "<div class=\"panel\"></div>");
  page.eval(
      "window.sawStatus = false; new MutationObserver(() => { if (document.querySelector('.drag-region')) "
      "window.sawStatus = true; }).observe(document.body, {subtree: true, childList: true})");
  (*held)("null");
  ASSERT_TRUE(page.wait_for("document.querySelector('.report-view')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("String(window.sawStatus)"), "false");
  ASSERT_GE(fake->count("support_mode"), 1);
  EXPECT_EQ(fake->calls[0].first, "leave_intent");
  for (const auto& [name, args] : fake->calls) {
    if (name == "support_mode") {
      EXPECT_EQ(args, "{\"enabled\":true}");
    }
  }
}

TEST_F(PanelPage, TheOldStoredMinuteRangeShowsFiveMinutesAndStaysStored) {
  auto fake = healthy_panel();
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.range-control')"));
  page.eval("localStorage.setItem('tolvaran.panel.history-range', '1m'); location.reload()");
  ASSERT_TRUE(spin_until([&] { return fake->count("leave_intent") == 2; }, 20s));
  ASSERT_TRUE(page.wait_for("document.querySelector('.range-control [aria-pressed=\"true\"]')"));
  EXPECT_EQ(page.eval("document.querySelector('.range-control [aria-pressed=\"true\"]').textContent"), "5 min");
  EXPECT_EQ(page.eval("localStorage.getItem('tolvaran.panel.history-range')"), "1m");
  EXPECT_EQ(fake->last("panel_view"), "{\"range\":\"5m\"}");
  // A choice is stored and asked at once.
  page.eval("[...document.querySelectorAll('.range-control button')].find(b => b.textContent === '1 hour').click()");
  ASSERT_TRUE(spin_until([&] { return fake->last("panel_view") == "{\"range\":\"1h\"}"; }, 30s));
  EXPECT_EQ(page.eval("localStorage.getItem('tolvaran.panel.history-range')"), "1h");
}

TEST_F(PanelPage, AFailingViewShowsItsSentenceAndTheDefaultRangeIsAsked) {
  auto fake = healthy_panel();
  fake->answers["panel_view"] = [](const webview::Call&, webview::Reply r) {
    r(std::unexpected(std::string("the view could not be built")));
  };
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.headline')"));
  EXPECT_EQ(page.eval("document.querySelector('.headline').textContent"),
            "The panel could not read this machine's state: the view could not be built");
  EXPECT_EQ(page.eval("document.querySelectorAll('.panel > .close[data-close]').length"), "1");
  EXPECT_EQ(fake->calls.size() >= 4 ? fake->calls[3].second : "", "{\"range\":\"30m\"}");
}

// A view whose route has four stops: a sparkline where the leg has points, a dotted line where
// none of its 36 entries has one.
TEST_F(PanelPage, AFourStopRouteNarrowsItsColumnsAndDrawsEachLegsSeries) {
  auto fake = healthy_panel();
  fake->answer("panel_view", with(sample("healthy.json"),
                                  {{"route", R"([{"kind":"machine","name":"This machine","detail":"wlan0","known":true},
                                                {"kind":"router","name":"Router","detail":"192.168.1.1","known":true},
                                                {"kind":"edge","name":"ISP edge","detail":"","known":true},
                                                {"kind":"internet","name":"Internet","detail":"","known":true}])"},
                                   {"hops", R"([{"label":"Wi-Fi","ms":2.1,"loss":0,"band":"ok","down":false,"series":"local"},
                                               {"label":"To ISP","ms":6,"loss":0,"band":"ok","down":false,"series":"isp"},
                                               {"label":"Beyond","ms":null,"loss":null,"band":"none","down":true,"series":"beyond"}])"}}));
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.route [data-spark-line]')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("document.querySelector('.route').dataset.stops"), "4");
  EXPECT_EQ(page.eval("getComputedStyle(document.querySelector('.route .chain')).gridTemplateColumns.split(' ').filter((w, i) => i % 2 === 0).join(' ')"),
            "72px 72px 72px 72px");
  EXPECT_EQ(page.eval("[...document.querySelectorAll('[data-route-icon]')].map(e => e.dataset.routeIcon).join(' ')"),
            "machine router edge internet");
  // The Wi-Fi leg has its points; the two legs past the edge have none in the sample's points.
  EXPECT_EQ(page.eval("[...document.querySelectorAll('.hop')].map(h => h.querySelector('.spark svg') ? 'spark' : "
                      "h.querySelector('[data-route-dotted]').dataset.routeDotted).join(' ')"),
            "spark none none");
  EXPECT_EQ(page.eval("document.querySelector('[data-leg=\"Beyond\"]').className"), "hop down");
  EXPECT_EQ(page.eval("document.querySelector('[data-leg=\"Beyond\"] .fig').textContent"), "down");
  EXPECT_EQ(page.eval("document.querySelector('[data-leg=\"Wi-Fi\"] .spark svg').getAttribute('aria-label')"),
            "Wi-Fi, the last three minutes");
  // Live: the newest point has its ring.
  EXPECT_EQ(page.eval("String(document.querySelectorAll('[data-leg=\"Wi-Fi\"] [data-spark-ring]').length)"), "1");
}

// The link facts with the signal strip beside a local first leg, the own traffic with its meter
// and tip, and the path note with its details.
TEST_F(PanelPage, TheLinkStripOwnTrafficAndPathNoteOpenTheirTips) {
  std::string spark = "[";
  for (int i = 0; i < 36; ++i) {
    spark += (i ? "," : "") + std::string("{\"t\":") + std::to_string(1700000000 + i * 5) +
             ",\"local\":2,\"total\":20,\"wan\":18,\"loss\":0,\"sig\":" + std::to_string(-50 - i) + "}";
  }
  spark += "]";
  auto fake = healthy_panel();
  fake->answer("panel_view",
               with(sample("healthy.json"),
                    {{"spark", spark},
                     {"link", R"({"band":"5 GHz","channel":36,"width_mhz":80,"rssi_dbm":-61,"signal":"good",
                                  "tx_rate_mbps":866,"generation":"Wi-Fi 5"})"},
                     {"own", R"({"down":"12 Mbps","up":"1.2 Mbps","most":null,"tip":"first line\nsecond line","share":0.254})"},
                     {"path_note", R"("The router answered slowly.")"},
                     {"path_note_tip", R"(["one","two","three"])"}}));
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelectorAll('[data-signal-bar]').length === 36")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("document.querySelector('[data-path-link]').className"), "link on-path");
  EXPECT_EQ(page.eval("document.querySelector('[data-link-signal]').textContent"), "Signal · good\u221261 dBm");
  EXPECT_EQ(page.eval("document.querySelector('.sigstrip svg').getAttribute('aria-label')"),
            "Wi-Fi signal, the last three minutes: \u221285 to \u221250 dBm · now \u221285 dBm");
  EXPECT_EQ(page.eval("document.querySelector('[data-band-flag]') === null && document.querySelector('.rest .fact').title"),
            "5 GHz · ch 36 · 80 MHz");
  EXPECT_EQ(page.eval("document.querySelector('[data-own-meter] .fill').style.width"), "25%");
  EXPECT_EQ(page.eval("document.querySelector('[data-own-traffic]').dataset.ownTraffic"), "busy");
  page.eval("document.querySelector('[data-own-info]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-own-tip]')"));
  EXPECT_EQ(page.eval("String(document.querySelectorAll('[data-own-tip] > div').length)"), "2");
  EXPECT_EQ(page.eval("document.querySelector('[data-path-note]').dataset.pathNote"), "warn");
  page.eval("document.querySelector('[data-path-note-info]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-path-note-tip]')"));
  EXPECT_EQ(page.eval("[...document.querySelectorAll('[data-path-note-tip] > div')].map(d => d.textContent).join('|')"), "one|two|three");
  // A poll later the tips are still open and the strip is the same element.
  page.eval("window.strip = document.querySelector('.sigstrip svg')");
  const int polls = fake->count("panel_view");
  ASSERT_TRUE(spin_until([&] { return fake->count("panel_view") > polls; }, 30s));
  spin_for(200ms);
  EXPECT_EQ(page.eval("String(document.querySelector('.sigstrip svg') === window.strip && !!document.querySelector('[data-own-tip]'))"),
            "true");
}

// A computer kept to itself is offered Connect while its view is fresh; a stale view keeps its
// index as a number but empties the gauge's ring.
TEST_F(PanelPage, TheEnrolmentLineOffersConnectOnlyOnAFreshViewOfAComputerKeptToItself) {
  struct Case {
    std::string stale;
    std::string connect;
    std::string arcs;
  };
  for (const Case& c : {Case{"false", "1", "1"}, Case{"true", "0", "0"}}) {
    SCOPED_TRACE("stale " + c.stale);
    auto fake = healthy_panel();
    fake->answer("panel_view", with(sample("healthy.json"),
                                    {{"stale", c.stale}, {"enrolled", "false"}, {"enrolment", R"("Not enrolled")"}}));
    Page page(fake);
    page.load("index.html");
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-enrolment-row]')")) << page.eval("document.body.innerHTML");
    EXPECT_EQ(page.eval("document.querySelector('[data-enrolment]').textContent"), "Not enrolled");
    EXPECT_EQ(page.eval("String(document.querySelectorAll('[data-enrolment-row] .foot-connect').length)"), c.connect);
    EXPECT_EQ(page.eval("String(document.querySelectorAll('.gauge [data-gauge-arc]').length)"), c.arcs);
    EXPECT_EQ(page.eval("document.querySelector('.head .idx').textContent"), "96");
    EXPECT_EQ(page.eval("String(document.querySelectorAll('.stale-tag').length)"), c.stale == "true" ? "1" : "0");
  }
}

TEST_F(PanelPage, TheHealthySampleFillsItsGaugeInTheThemesOkColour) {
  const std::pair<std::string, Colour> themes[] = {{"dark", {0x9e, 0xce, 0x6a}}, {"light", {0x3d, 0x8b, 0x55}}};
  for (const auto& [theme, ok] : themes) {
    SCOPED_TRACE(theme);
    Page page(std::make_shared<FakePanel>());
    page.load("preview.html?view=healthy.json&theme=" + theme);
    ASSERT_TRUE(page.wait_for("document.querySelector('.gauge [data-gauge-arc]')")) << page.eval("document.body.innerHTML");
    EXPECT_EQ(page.eval("document.querySelector('.gauge').getAttribute('class')"), "gauge ok");
    spin_for(300ms);
    // The ring's right-hand side, a quarter of the way round from the top: inside the arc of 96.
    const std::string box = page.eval("(r => `${Math.round(r.left + 23 + 19)} ${Math.round(r.top + 23)}`)"
                                      "(document.querySelector('.gauge').getBoundingClientRect())");
    int x = 0;
    int y = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%d %d", &x, &y), 2) << box;
    const std::string png = std::string(TOLVARAN_SHOT_DIR) + "/panel-status-healthy-" + theme + ".png";
    const auto colour = page.snapshot(png, x, y);
    ASSERT_TRUE(colour) << "no snapshot";
    EXPECT_EQ(*colour, ok) << "see " << png;
  }
}

TEST_F(PanelPage, TheChartReadsOutThePointUnderThePointerAndShowsItsScale) {
  auto fake = healthy_panel();
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('.chart-box svg [data-chart-bar]')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("document.querySelector('.chart-box svg').dataset.chartLive"), "true");
  EXPECT_EQ(page.eval("document.querySelector('[data-chart-now]').textContent"),
            "now p50 18.5 ms · p95 30.0 ms · jitter 2.0 ms");
  EXPECT_EQ(page.eval("document.querySelector('.chart .cap').textContent"), "Latency · last 30 minutes");
  // As wide as the chart box.
  EXPECT_EQ(page.eval("String(document.querySelector('.chart-box svg').getAttribute('width') == "
                      "Math.round(document.querySelector('.chart-box').getBoundingClientRect().width))"),
            "true");
  const std::string move =
      "(s => { const r = s.getBoundingClientRect(); s.dispatchEvent(new PointerEvent('pointermove', "
      "{bubbles: true, clientX: r.left + r.width * 0.25, clientY: r.top + 10})); })"
      "(document.querySelector('.chart-box svg'))";
  page.eval(move);
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-chart-readout]')"));
  const std::string readout = page.eval("document.querySelector('[data-chart-readout]').textContent");
  // A live chart reads out seconds: "HH:MM:SS · past router … · local …".
  EXPECT_TRUE(readout.size() > 8 && readout[2] == ':' && readout[5] == ':' && readout.find(" · past router ") == 8) << readout;
  EXPECT_EQ(page.eval("document.querySelector('[data-chart-readout]').className"), "chart-readout");
  // The selection survives the next poll.
  const int polls = fake->count("panel_view");
  ASSERT_TRUE(spin_until([&] { return fake->count("panel_view") > polls; }, 30s));
  spin_for(200ms);
  EXPECT_EQ(page.eval("document.querySelector('[data-chart-readout]').textContent"), readout);
  page.eval("document.querySelector('.chart-box svg').dispatchEvent(new PointerEvent('pointerleave'))");
  EXPECT_TRUE(page.wait_for("!document.querySelector('[data-chart-readout]')"));
}

TEST_F(PanelPage, ACheckAskedFromTheMenuWaitsForTheAgentThenShowsItsProgress) {
  auto fake = healthy_panel();
  const double asked = std::floor(unix_now()) + 0.5;
  fake->answer("request_check", json::format_f64(asked));
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-more]')"));
  EXPECT_EQ(page.eval("String(document.querySelector('.check-status'))"), "null");
  page.eval("document.querySelector('[data-more]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-check]')"));
  EXPECT_EQ(page.eval("document.querySelector('[data-check]').textContent"), "Run a speed check");
  page.eval("document.querySelector('[data-check]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('.check-status')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(fake->count("request_check"), 1);
  EXPECT_EQ(page.eval("document.querySelector('.check-line').textContent"), "Starting a check…");
  EXPECT_EQ(page.eval("String(document.querySelectorAll('.check-line .spin').length)"), "1");
  page.eval("document.querySelector('[data-more]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-check]')"));
  EXPECT_EQ(page.eval("String(document.querySelector('[data-check]').disabled)"), "true");

  // The agent reports the check it took: running, the download under way.
  const std::string check = R"({"stage":"running","since":)" + json::format_f64(asked - 3.5) + R"(,"asked":)" +
                            json::format_f64(asked) +
                            R"(,"down_mbps":null,"up_mbps":null,"ping_idle_ms":null,"ping_loaded_ms":null,"phase":"download"})";
  fake->answer("panel_view", with(sample("healthy.json"), {{"check", check}}));
  ASSERT_TRUE(page.wait_for("document.querySelector('.check-line').textContent.startsWith('Downloading… ')"))
      << page.eval("document.querySelector('.check-line').textContent");
  EXPECT_EQ(page.eval("[...document.querySelectorAll('.check-progress .seg')].map(s => s.className).join(' | ')"),
            "seg now | seg todo");
}

// Words of a newer agent that the view passes on: a band is shown as written and uncoloured, an
// empty one as no score; a check stage the page does not list offers a check, and a phase it does
// not name (even one that names a property every script object has) is a check under way.
TEST_F(PanelPage, WordsOfANewerAgentShowPlainly) {
  struct Case {
    std::string band;   // as JSON
    std::string check;  // stage and phase as JSON members
    std::string band_line;
    std::string check_line;  // "" when the check status is not shown
    std::string progress;
  };
  const double since = std::floor(unix_now()) - 3.0;
  const Case cases[] = {
      {R"("stellar")", R"("stage":"a-tea-break","since":null,"phase":null)", "stellar · live score", "", ""},
      {R"("")", R"("stage":"running","since":)" + json::format_f64(since) + R"(,"phase":"constructor")",
       "no score · live score", "Checking speed… ", "seg todo | seg todo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band + " " + c.check);
    auto fake = healthy_panel();
    const std::string check =
        "{" + c.check +
        R"(,"asked":null,"down_mbps":null,"up_mbps":null,"ping_idle_ms":null,"ping_loaded_ms":null})";
    fake->answer("panel_view", with(sample("healthy.json"), {{"band", c.band}, {"check", check}}));
    Page page(fake);
    page.load("index.html");
    ASSERT_TRUE(page.wait_for("document.querySelector('.score-text .band')")) << page.eval("document.body.innerHTML");
    EXPECT_EQ(page.eval("document.querySelector('.score-text .band').textContent"), c.band_line);
    EXPECT_EQ(page.eval("document.querySelector('.score-text .idx').getAttribute('class')"), "idx none");
    EXPECT_EQ(page.eval("document.querySelector('.gauge').getAttribute('class')"), "gauge none");
    EXPECT_EQ(page.eval("document.querySelector('.score-text .idx').textContent"), "96");
    if (c.check_line.empty()) {
      EXPECT_EQ(page.eval("String(document.querySelector('.check-status'))"), "null");
    } else {
      EXPECT_EQ(page.eval("document.querySelector('.check-line').textContent.startsWith('" + c.check_line + "')"),
                "true")
          << page.eval("document.querySelector('.check-line').textContent");
      EXPECT_EQ(page.eval("[...document.querySelectorAll('.check-progress .seg')].map(s => s.className).join(' | ')"),
                c.progress);
    }
    // The more menu's check item: offered while nothing runs, busy with the same words while one does.
    page.eval("document.querySelector('[data-more]').click()");
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-check]')"));
    const std::string item = page.eval("document.querySelector('[data-check]').textContent");
    EXPECT_EQ(item.starts_with(c.check_line.empty() ? "Run a speed check" : c.check_line), true) << item;
    EXPECT_EQ(page.eval("String(document.querySelector('[data-check]').disabled)"),
              c.check_line.empty() ? "false" : "true");
  }
}

// Sets a text field's value as typing does and clicks the button whose words are `words`.
std::string typed(const std::string& selector, const std::string& text) {
  return "(() => { const el = document.querySelector('" + selector + "'); el.value = '" + text +
         "'; el.dispatchEvent(new Event('input', {bubbles: true})); })()";
}
std::string clicked(const std::string& words) {
  return "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '" + words + "').click()";
}

// Loads the panel page and chooses the more menu's item `words`; false when the menu never showed.
bool open_from_menu(Page& page, const std::string& words) {
  page.load("index.html");
  if (!page.wait_for("document.querySelector('[data-more]')")) return false;
  page.eval("document.querySelector('[data-more]').click()");
  if (!page.wait_for("document.querySelector('.more-menu')")) return false;
  page.eval(clicked(words));
  return true;
}

// One Escape does one thing: in an open view, form, question or menu it closes only that, and
// the panel stays; with nothing open it closes the panel. Pressed where the focus is (inside the
// view) or on the page itself (the focus nowhere in particular, as after a click on a button that
// then went away).
TEST_F(PanelPage, EscapeClosesOnlyWhatIsOpenAndThePanelOnlyWhenNothingIs) {
  struct Case {
    std::string name;
    bool enrolled;
    std::vector<std::string> open;  // scripts run one after the other, each waited for below
    std::string shown;              // what is there once opened
    bool on_page;                   // pressed on the page's body rather than where the focus is
    std::string after;              // what is there after the press
    std::string gone;               // what is not
    int dismissed;
  };
  const std::string settings = "document.querySelector('[data-settings]').click()";
  const std::string more = "document.querySelector('[data-more]').click()";
  const std::string status = ".drag-region";
  const std::string panel = ".settings-panel";
  const std::vector<Case> cases{
      {"settings", true, {settings}, panel, false, status, panel, 0},
      {"settings, pressed on the page", true, {settings}, panel, true, status, panel, 0},
      {"report view", true, {more, clicked("Download a report")}, ".report-view", false, status, ".report-view", 0},
      {"report view, pressed on the page", true, {more, clicked("Download a report")}, ".report-view", true, status,
       ".report-view", 0},
      {"support view", true, {more, clicked("Report a problem")}, ".support-view", false, status, ".support-view", 0},
      {"connect form", false, {settings, clicked("Connect")}, ".connect-form", false, panel, ".connect-form", 0},
      {"connect form, pressed on the page", false, {settings, clicked("Connect")}, ".connect-form", true, panel,
       ".connect-form", 0},
      {"leave question", true, {settings, clicked("Leave this service")}, ".leave-confirm", false, panel,
       ".leave-confirm", 0},
      {"more menu", true, {more}, ".more-menu", false, status, ".more-menu", 0},
      {"nothing open", true, {}, status, false, status, ".settings-panel", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = healthy_panel();
    fake->answer("panel_view", with(sample("healthy.json"), {{"enrolled", c.enrolled ? "true" : "false"}}));
    fake->answer("about", R"({"tagline":null,"site":null,"footprint":null,"home_services":[]})");
    fake->answer("connect_mode", "null");
    Page page(fake);
    page.load("index.html");
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-settings]')"));
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      page.eval(c.open[i]);
      // Each step's next control is there before it is used.
      if (i + 1 < c.open.size()) {
        ASSERT_TRUE(page.wait_for("document.querySelector('.more-menu, .settings-panel')"));
      }
    }
    ASSERT_TRUE(page.wait_for("document.querySelector('" + c.shown + "')")) << page.eval("document.body.innerHTML");
    spin_for(200ms);  // the view's own focus has settled
    const std::string target = c.on_page ? "document.body" : "(document.activeElement || document.body)";
    page.eval(target +
              ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}))");
    EXPECT_TRUE(page.wait_for("document.querySelector('" + c.after + "') && !document.querySelector('" + c.gone + "')"))
        << page.eval("document.body.innerHTML");
    spin_for(300ms);  // a dismissal asked by the same press would have been called by now
    EXPECT_EQ(fake->count("dismiss"), c.dismissed);
  }
}

TEST_F(PanelPage, TheReportViewSavesAFileAndOffersTheMessageToSendWithIt) {
  auto fake = healthy_panel();
  fake->answer("report_download",
               R"({"path":"/home/a/Downloads/tolvaran-report-2026-03-07-1005.json.gz",)"
               R"("name":"tolvaran-report-2026-03-07-1005.json.gz","from":1772852400,"to":1772874000,)"
               R"("tz_offset_s":3600,"headline":"Your connection was steady.","read_at":"https://tolvaran.example/report"})");
  Page page(fake);
  ASSERT_TRUE(open_from_menu(page, "Download a report"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.panel.support-panel .support-editor h1')"));
  EXPECT_EQ(fake->last("support_mode"), "{\"enabled\":true}");
  page.eval("document.querySelector('input[name=hours][value=\"6\"]').click()");
  page.eval(clicked("Download"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.saved-report textarea')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(fake->last("report_download"), "{\"hours\":6}");
  const std::string message = page.eval("document.querySelector('.saved-report textarea').value");
  EXPECT_NE(message.find("It covers 04:00 to 10:00 on 7 March, measured"), std::string::npos) << message;
  EXPECT_NE(message.find("Tolvaran's summary: Your connection was steady."), std::string::npos) << message;
  // The text area shows the whole message.
  EXPECT_EQ(page.eval("(() => { const t = document.querySelector('.saved-report textarea'); "
                      "return String(t.scrollHeight <= t.clientHeight + 2); })()"),
            "true");
  const std::string png = std::string(TOLVARAN_SHOT_DIR) + "/panel-report-saved.png";
  ASSERT_TRUE(page.snapshot(png, 6, 6)) << "no snapshot";

  // Back closes the view and tells the panel program.
  page.eval(clicked("Back"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.drag-region')"));
  EXPECT_EQ(fake->last("support_mode"), "{\"enabled\":false}");
}

TEST_F(PanelPage, TheSupportViewGoesFromTheFormToTheReviewToTheReference) {
  auto fake = healthy_panel();
  fake->answer("support_prepare",
               R"({"report":{"version":1,"id":"sr_0123456789abcdef0123456789abcdef","created_at":1772874000,)"
               R"("from":1772870400,"to":1772874000,"category":"connection","description":"It drops every evening.",)"
               R"("agent":{"events":[{"t":1772872000}],"files":[{"name":"agent.log","status":"included"}]}},)"
               R"("destination":"https://sink.example","bytes":2300})");
  fake->answer("support_send", R"({"id":"sr_0123456789abcdef0123456789abcdef","expires_at":"2026-03-14T08:00:00Z"})");
  Page page(fake);
  ASSERT_TRUE(open_from_menu(page, "Report a problem"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.support-view form textarea')"));
  page.eval(typed(".support-view form textarea", "It drops every evening."));
  page.eval("document.querySelector('input[name=category][value=\"app\"]').click()");
  page.eval(clicked("Prepare report"));
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-send]')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(fake->last("support_prepare"), R"({"description":"It drops every evening.","category":"app","hours":1})");
  EXPECT_EQ(page.eval("document.querySelector('[data-size]').textContent"), "3 KiB · 1 diagnostic event summaries");
  EXPECT_EQ(page.eval("String(document.querySelector('[data-send]').disabled)"), "true");
  page.eval("document.querySelector('.support-consent input').click()");
  ASSERT_TRUE(page.wait_for("!document.querySelector('[data-send]').disabled"));
  const std::string png = std::string(TOLVARAN_SHOT_DIR) + "/panel-support-review.png";
  ASSERT_TRUE(page.snapshot(png, 6, 6)) << "no snapshot";
  page.eval(clicked("Send report"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.support-sent')"));
  EXPECT_EQ(fake->last("support_send"), R"({"id":"sr_0123456789abcdef0123456789abcdef","consent":true})");
  EXPECT_NE(page.eval("document.querySelector('.support-sent').textContent").find("Reference: sr_0123456789abcdef"),
            std::string::npos);
}

// The settings panel opened from its button: a switch is saved once the view shows it, the
// footprint and the About block come from `about`, and a leave runs to the agent's outcome.
TEST_F(PanelPage, TheSettingsPanelSavesASwitchShowsTheFootprintAndLeaves) {
  auto fake = healthy_panel();
  const auto view = [](const std::string& notices) { return with(sample("healthy.json"), {{"notices", notices}}); };
  fake->answer("panel_view", view(R"({"outages":true,"wifi":true,"quality":false})"));
  // The sample's view is of 1700000098: its history began 36 hours before.
  fake->answer("about", R"({"tagline":"Your connection, measured.","site":"tolvaran.example",)"
                        R"("footprint":{"history_bytes":12345678,"history_from":1699870498,"checks_week":0,)"
                        R"("check_bytes_week":0},"home_services":[]})");
  for (const char* done : {"set_notices", "connect_mode"}) fake->answer(done, "null");
  fake->answer("leave_request", R"("0123456789abcdef")");
  fake->answer("leave_status", R"({"state":"done","outcome":{"id":"0123456789abcdef","at":1700000100,"state":"left",)"
                               R"("sink":"https://sink.example.net","device_id":"d1","answer":"confirmed",)"
                               R"("set_aside":null,"message":"Left Example Fibre.\n\nThe history stays here."}})");
  Page page(fake);
  page.load("index.html");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-settings]')"));
  page.eval("document.querySelector('[data-settings]').click()");
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-footprint-history]')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("document.querySelector('.settings-title h1').textContent"), "Settings");
  EXPECT_EQ(page.eval("document.querySelector('[data-footprint-history]').textContent"), "1 day · 12 MB");
  EXPECT_EQ(page.eval("document.querySelector('[data-footprint-checks]').textContent"), "none this week");
  EXPECT_EQ(page.eval("[...document.querySelectorAll('.about-links [data-site]')].map(b => b.dataset.site).join(' ')"),
            "/ /ai-agents");
  EXPECT_EQ(fake->count("about"), 1);

  page.eval("document.querySelector('[data-notice=\"wifi\"]').click()");
  ASSERT_TRUE(spin_until([&] { return fake->count("set_notices") == 1; }, 30s));
  EXPECT_EQ(fake->last("set_notices"), R"({"outages":true,"wifi":false,"quality":false})");
  ASSERT_TRUE(page.wait_for("document.querySelector('.settings-saving')"));
  fake->answer("panel_view", view(R"({"outages":true,"wifi":false,"quality":false})"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('.settings-saving')"));
  EXPECT_EQ(page.eval("String(document.querySelector('[data-notice=\"wifi\"]').checked)"), "false");
  EXPECT_EQ(page.eval("String(document.querySelectorAll('.settings-failed').length)"), "0");

  page.eval(clicked("Leave this service"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.leave-confirm')"));
  EXPECT_EQ(page.eval("document.querySelector('.leave-title').textContent"), "Leave Example Fibre?");
  ASSERT_TRUE(page.wait_for("document.activeElement.textContent === 'Cancel'"));
  page.eval(clicked("Leave"));
  ASSERT_TRUE(page.wait_for("document.querySelector('.leave-outcome.left')")) << page.eval("document.body.innerHTML");
  EXPECT_EQ(page.eval("[...document.querySelectorAll('.leave-outcome p')].map(p => p.textContent).join('|')"),
            "Left Example Fibre.|The history stays here.");
  EXPECT_EQ(fake->last("leave_status"), R"({"id":"0123456789abcdef"})");
  const std::string png = std::string(TOLVARAN_SHOT_DIR) + "/panel-settings-left.png";
  ASSERT_TRUE(page.snapshot(png, 6, 6)) << "no snapshot";
}

}  // namespace
}  // namespace tolvaran::panel::desktop
