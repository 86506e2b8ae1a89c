// The GTK/WebKit backend under a virtual display: our pages talk to native code through the
// channel, foreign pages cannot, and our web views do not navigate away from our origin.
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/application.h"
#include "shell/built_in_web.h"
#include "shell/gtk/gtk_backend.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page reports one of three outcomes to its own server: no bridge at all, the bridge's reply
// as JSON, or a rejected call. The test expects the middle one, a reply that says ok is false, so
// a missing bridge or a rejected promise fails it too. The text is URI-encoded because JSON's
// quotes and braces travel in a query string.
constexpr const char* kForeignPage = R"(<!doctype html><html><body><script>
const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
const report = (what) => fetch("/report?r=" + encodeURIComponent(what));
if (!bridge) { report("no-bridge"); }
else bridge.postMessage({command: "shell_page_ready", args: {label: "foreign"}})
  .then((r) => report(JSON.stringify(r)), (e) => report("rejected:" + e));
</script></body></html>)";

struct LoopbackServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex m;
    std::vector<std::string> reports;
    std::vector<std::string> paths;

    LoopbackServer() {
        // Paths are collected in the logger rather than in a handler because no route exists for
        // /landed: a navigation there would get a 404 and leave its trace only here.
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(m);
            paths.push_back(req.path);
        });
        server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kForeignPage, "text/html");
        });
        server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m);
            reports.push_back(req.get_param_value("r"));
            res.set_content("ok", "text/plain");
        });
        // Binding happens before the thread starts, so the port is known when the constructor
        // returns. A failed bind gives a port that is not positive, which the test checks before
        // building any URL from it.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // The stop makes listen_after_bind return; without it the join would wait for good. The join
    // ends the handlers' use of the mutex and vectors before the members are destroyed.
    ~LoopbackServer() {
        server.stop();
        thread.join();
    }
    // Answers a copy taken under the lock, so a caller can walk through it while later reports
    // still arrive.
    std::vector<std::string> got() {
        std::lock_guard lock(m);
        return reports;
    }
    bool saw(const std::string& path) {
        std::lock_guard lock(m);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
};

// The size and the title are relied on further down: the pixel tests compute with 300 by 200, and
// the redraw test finds its window by the title "Probe main". Fields not set here keep their
// defaults, and each test changes the ones it needs on the returned value.
WindowConfig window(const std::string& label, const std::string& url) {
    WindowConfig c;
    c.label = label;
    c.title = "Probe " + label;
    c.url = url;
    c.width = 300;
    c.height = 200;
    return c;
}

// Matches the exact pair: first the window the call came from, then the label the page sent. The
// same label from another window does not count.
bool has_report(const std::vector<std::pair<std::string, std::string>>& reports, const std::string& window,
                const std::string& label) {
    return std::find(reports.begin(), reports.end(), std::pair{window, label}) != reports.end();
}

// A backend whose web views keep their data in the test's home.
Result<std::unique_ptr<GtkBackend>> backend_in(const test::TempHome& home, GtkBackendOptions options = {}) {
    // Both directories replace whatever the caller put in the options. Each test declares its
    // TempHome before its backend, so the backend is destroyed first and the directories outlast
    // it.
    options.data_dir = home.data_home() / "webview";
    options.cache_dir = home.cache_home() / "webview";
    return GtkBackend::create(std::move(options));
}

// The application's loop occupies the test's thread, so a second thread plays out the scenario and
// ends the loop when it is through. Nearly all expectations stand after the join, when both sides
// have stopped and the collected reports are complete.
TEST(GtkBackend, OurPagesUseTheChannelForeignPagesCannotAndNavigationStaysHome) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    LoopbackServer server;
    ASSERT_GT(server.port, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);

    // The opener fills this list while the watcher thread polls its size, hence the lock around
    // both.
    std::mutex opened_m;
    std::vector<std::string> opened;
    // The opener only records the URL and answers success, so no browser or mail program is
    // started and the test can compare exactly what would have been opened.
    auto backend = backend_in(home, {.opener = [&](const std::string& url) -> Status {
                                         std::lock_guard lock(opened_m);
                                         opened.push_back(url);
                                         return {};
                                     }});
    ASSERT_TRUE(backend) << backend.error().message;

    AppContext ctx;
    // The page's later fetch of asset: URLs needs asset: in connect-src; with 'self' alone the
    // policy itself would refuse it, and the file scope would go untested. As script-src lacks
    // 'unsafe-inline', an inline script in our page must not run.
    ctx.config.content_security_policy =
        "default-src 'self'; script-src 'self'; connect-src 'self' asset:; object-src 'none';";
    const auto shots = home.data_home() / "Quillo/Screenshots";
    std::filesystem::create_directories(shots / "Temporary");
    // The space in the name makes the page ask for "shot%20one.png", so serving the file also
    // shows that the path is percent-decoded before it is looked up.
    std::ofstream(shots / "Temporary/shot one.png") << "PIXELS";
    std::ofstream(shots / "outside.png") << "SECRET";
    // Only what lies under Temporary is in scope. The file outside.png sits one directory above
    // it, within reach of a path with ".." in it, and must stay unreadable.
    ctx.file_scope = LocalFileScope({(shots / "Temporary/**").string()});
    // Both of our windows load the same page; the query string is what makes the second one report
    // "recorder" while the first reports an empty label. The third loads from the loopback server,
    // so its origin is not ours.
    ctx.config.windows = {window("main", "index.html"), window("recorder", "index.html?window=recorder"),
                          window("foreign", origin + "/foreign.html")};
    ctx.assets.emplace(quillo_probe_web_assets());
    // The scope admits https and mailto links. The file: link clicked later matches neither
    // pattern and so must not reach the opener.
    ctx.capability.opener_scope = {"https://*", "mailto:*"};
    Builder builder;
    builder.on_setup([](Application&) -> Status { return {}; });
    auto built = builder.build(**backend, std::move(ctx));
    ASSERT_TRUE(built);
    Application& app = *built->app;

    std::atomic<bool> done{false};
    // Page scripts are run through on_main_thread, since the web views belong to the thread that
    // runs the loop. A step that times out does not stop the thread: it still reaches the exit
    // call, so run returns and the expectations below tell which report is missing.
    std::thread watcher([&] {
        // One deadline covers all the waits together, so a scenario that is stuck in several
        // places still ends after about 40 seconds plus the fixed sleeps.
        auto deadline = std::chrono::steady_clock::now() + 40s;
        // Polls every 50 ms. The predicate is asked once more after the loop, so a wait that
        // begins past the deadline still gives the true state, and the caller learns whether the
        // condition holds.
        auto wait_until = [&](auto pred) {
            while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
            return pred();
        };
        // All three pages must have spoken before anything is sent to them. If one stays silent
        // the remaining steps are skipped, as they would only use up the deadline.
        bool pages = wait_until([&] {
            auto r = app.page_reports();
            return has_report(r, "main", "") && has_report(r, "recorder", "recorder") && !server.got().empty();
        });
        if (pages) {
            // The page answers an event by reporting its payload, so the object comes back as the
            // label event:{"x":1}, which shows both delivery and an unchanged payload.
            app.emit_to("main", "probe-echo", json{{"x", 1}});
            wait_until([&] { return has_report(app.page_reports(), "main", "event:{\"x\":1}"); });
            // A script navigation away is refused; the page stays ours and can still call.
            (void)app.on_main_thread([&] {
                (**backend).evaluate_in_page("main", "location.href = '" + origin + "/landed';");
            });
            // That a navigation did not happen cannot be polled for. A second is left for it to
            // reach the server, and only then is the page asked where it is.
            std::this_thread::sleep_for(1s);
            (void)app.on_main_thread([&] {
                (**backend).evaluate_in_page(
                    "main",
                    "window.webkit.messageHandlers.quillo.postMessage({command:'shell_page_ready',"
                    "args:{label:'still:' + location.origin}});");
            });
            // The label is put together inside the page from location.origin. Had the page moved,
            // it would carry the loopback address, or no report would arrive, as a foreign page
            // may not call.
            wait_until([&] { return has_report(app.page_reports(), "main", "still:quillo-app://localhost"); });
            // Local files: inside the scope they are served to our page, outside they are not.
            (void)app.on_main_thread([&] {
                (**backend).evaluate_in_page(
                    "main",
                    "const q = (p) => fetch('asset://localhost' + p).then((r) => r.ok ? r.text() : 'status', () => 'refused');"
                    "Promise.all([q(" + json(shots.string() + "/Temporary/shot%20one.png").dump() + "), q(" +
                        json(shots.string() + "/Temporary/%2E%2E/outside.png").dump() + ")]).then(([a, b]) =>"
                    " window.webkit.messageHandlers.quillo.postMessage({command:'shell_page_ready',"
                    " args:{label:'asset:' + a + '|' + b}}));");
            });
            // Waits for any answer with this prefix, not for the right one, so a wrong answer ends
            // the wait at once and shows up in the expectation below. The second path hides ".."
            // as %2E%2E: once decoded it still begins with Temporary/ but names outside.png above
            // it.
            wait_until([&] {
                for (const auto& [w, l] : app.page_reports()) {
                    if (l.starts_with("asset:")) return true;
                }
                return false;
            });
            // Clicked links leave for the user's browser (or mail program), never in the web view;
            // a URL outside the opener's scope opens nothing. (Scripts run by the shell count as a
            // user's action, so their clicks stand in for real ones here.)
            (void)app.on_main_thread([&] {
                (**backend).evaluate_in_page(
                    "main",
                    "for (const [href, target] of [['https://example.invalid/help', ''],"
                    " ['mailto:someone@example.invalid', '_blank'], ['file:///etc/passwd', '']]) {"
                    " const a = document.createElement('a'); a.href = href; if (target) a.target = target;"
                    " document.body.appendChild(a); a.click(); }"
                    // A page's own new window goes the same way.
                    "window.open('https://example.invalid/recordings/1', '_blank', 'noopener');");
            });
            // Four URLs are tried: three links and one window.open. The file: link is out of
            // scope, so three openings are all that should come.
            wait_until([&] {
                std::lock_guard lock(opened_m);
                return opened.size() >= 3;
            });
            // Leaves time for an unwanted fourth opening to arrive; without it the exact
            // comparison at the end could pass before the file: link had been dealt with.
            std::this_thread::sleep_for(300ms);
        }
        done = true;
        // Reached whatever happened above. It ends the loop on the test's thread; without it run
        // would not return and the join would not be reached.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    auto reports = app.page_reports();
    EXPECT_TRUE(has_report(reports, "main", "")) << "main page did not report";
    EXPECT_TRUE(has_report(reports, "recorder", "recorder"));
    EXPECT_TRUE(has_report(reports, "main", "event:{\"x\":1}")) << "event did not reach the page";
    EXPECT_TRUE(has_report(reports, "main", "still:quillo-app://localhost"));
    // The label joins both answers: PIXELS is the content of the file in scope, and "refused"
    // means the second fetch was rejected outright. An answer with an error status would have read
    // "status" instead.
    EXPECT_TRUE(has_report(reports, "main", "asset:PIXELS|refused"));
    // The policy header blocked the probe's inline script.
    EXPECT_FALSE(has_report(reports, "main", "inline-script-ran"));
    // The foreign page got an error answer and never reached the test command.
    for (const auto& [w, _] : reports) EXPECT_NE(w, "foreign");
    auto foreign = server.got();
    // Exactly one report means that the foreign page loaded once and had one outcome. It is an
    // ASSERT because the next line reads the first element.
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_NE(foreign[0].find("\"ok\":false"), std::string::npos) << foreign[0];
    EXPECT_FALSE(server.saw("/landed"));
    std::lock_guard lock(opened_m);
    // The comparison covers order as well: the two links in the order they were clicked, then the
    // window the page opened itself.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/help", "mailto:someone@example.invalid",
                                                "https://example.invalid/recordings/1"}));
}

// Hidden windows' pages wait for the first window's page to make its first call, so start-up pays
// for one page; only a window whose page opens the camera gets media capture.
TEST(GtkBackend, HiddenPagesWaitForTheFirstPageToMountAndOnlyCameraPagesCapture) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    // The limit is longer than the watcher's 60 seconds, so if the hidden pages load during the
    // test, it is the mounted message that released them and not the time running out.
    auto backend = backend_in(home, {.deferred_page_load_limit = 120s});
    ASSERT_TRUE(backend) << backend.error().message;

    AppContext ctx;
    ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; object-src 'none';";
    // The first window's page makes no call of its own; the test makes its first one, then says
    // for it that its interface is up.
    WindowConfig camera = window("camera", "index.html?window=camera");
    // Only this window is given media capture. The recorder window loads the same page without it
    // and serves as the counterpart, so the difference in their answers comes from this setting.
    camera.media_capture = true;
    ctx.config.windows = {window("main", "clear.html"), window("recorder", "index.html?window=recorder"), camera};
    ctx.assets.emplace(quillo_probe_web_assets());
    Builder builder;
    builder.on_setup([](Application&) -> Status { return {}; });
    auto built = builder.build(**backend, std::move(ctx));
    ASSERT_TRUE(built);
    Application& app = *built->app;

    // The watcher writes both snapshots and the test reads them only after the join, so they need
    // no lock.
    std::vector<std::pair<std::string, std::string>> before_first_call;
    std::vector<std::pair<std::string, std::string>> before_mounted;
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        auto wait_until = [&](auto pred) {
            while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
            return pred();
        };
        // Long enough for the hidden pages to have loaded and called, had they not waited.
        std::this_thread::sleep_for(3s);
        // Expected to be empty: main's page makes no call of its own and the other two should not
        // have loaded. A report here comes from a page that did not wait.
        before_first_call = app.page_reports();
        // typeof gives "undefined" where the page has no navigator.mediaDevices and "object" where
        // it has, so a single script run in each window tells whether capture is available there.
        const std::string call =
            "window.webkit.messageHandlers.quillo.postMessage({command:'shell_page_ready',"
            "args:{label:'media:' + typeof navigator.mediaDevices}});";
        // Evaluated until the page has loaded and the call arrives.
        wait_until([&] {
            (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", call); });
            std::this_thread::sleep_for(200ms);
            return !app.page_reports().empty();
        });
        // A call is not the word: the hidden pages still wait.
        std::this_thread::sleep_for(2s);
        // By now main has called at least once and two more seconds have passed. If the first call
        // alone released the hidden pages, their reports would be in this snapshot.
        before_mounted = app.page_reports();
        (void)app.on_main_thread(
            [&] { (**backend).evaluate_in_page("main", "window.webkit.messageHandlers.quillo.postMessage({shell:'mounted'});"); });
        // Both hidden pages must report after the mounted message. This also shows that they are
        // loaded, so the script run in them next finds a page that can answer.
        if (wait_until([&] {
                auto r = app.page_reports();
                return has_report(r, "recorder", "recorder") && has_report(r, "camera", "camera");
            })) {
            for (const char* label : {"recorder", "camera"}) {
                (void)app.on_main_thread([&] { (**backend).evaluate_in_page(label, call); });
            }
            // Each page's own answer: the main page may have answered more than once.
            wait_until([&] {
                auto r = app.page_reports();
                // The camera page may give either answer here, so a wrong "undefined" ends the
                // wait right away and the last expectation reports it, instead of the deadline
                // passing first.
                return has_report(r, "recorder", "media:undefined") &&
                       (has_report(r, "camera", "media:object") || has_report(r, "camera", "media:undefined"));
            });
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    // The message reads front() of the vector, which is valid because gtest evaluates the streamed
    // part only on failure, and failure here means the vector has an element.
    EXPECT_TRUE(before_first_call.empty()) << before_first_call.front().first << " called first";
    ASSERT_FALSE(before_mounted.empty());
    for (const auto& [label, _] : before_mounted) EXPECT_EQ(label, "main") << "loaded before the first page mounted";
    auto reports = app.page_reports();
    ASSERT_FALSE(reports.empty());
    // Reports are kept in order of arrival, so the first one must be the call made for main, ahead
    // of anything from the hidden windows.
    EXPECT_EQ(reports.front(), (std::pair<std::string, std::string>{"main", "media:undefined"}));
    EXPECT_TRUE(has_report(reports, "recorder", "media:undefined"));
    EXPECT_TRUE(has_report(reports, "camera", "media:object"));
}

// A plugin's page script: the shell runs it at document start in every window (a hidden one's
// deferred page and a reload included), before the page's own scripts and whatever the page's
// policy says about scripts.
class PageScriptPlugin final : public Plugin {
public:
    std::string_view name() const override { return "page-script"; }
    // The label records three things at the moment the script runs: the document's readyState, how
    // many script elements exist, and a counter kept on window. The counter would read 2 if the
    // script ran twice in one document; a reload brings a fresh window object, so it starts from 1
    // again.
    Result<PluginOutcome> initialize(Application& app) override {
        app.backend().add_page_script(
            "window.webkit.messageHandlers.quillo.postMessage({command: 'shell_page_ready', args: {label: 'early:' +"
            " document.readyState + ':' + document.scripts.length + ':' + (window.quilloEarly = (window.quilloEarly || 0) + 1)}});");
        return PluginOutcome{};
    }
};

TEST(GtkBackend, APluginsPageScriptRunsAtDocumentStartInEveryWindow) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto backend = backend_in(home);
    ASSERT_TRUE(backend) << backend.error().message;

    AppContext ctx;
    ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; object-src 'none';";
    WindowConfig main = window("main", "index.html");
    // Main is made visible and the recorder is not, which gives the test one page that loads at
    // once and one that is deferred.
    main.visible = true;
    ctx.config.windows = {main, window("recorder", "index.html?window=recorder")};
    ctx.assets.emplace(quillo_probe_web_assets());
    Builder builder;
    builder.plugin(std::make_unique<PageScriptPlugin>());
    builder.on_setup([](Application&) -> Status { return {}; });
    auto built = builder.build(**backend, std::move(ctx));
    ASSERT_TRUE(built);
    Application& app = *built->app;

    // What an early run reports: "loading" because the document is still being parsed, 0 because
    // no script element has been met yet, and 1 because it is the first run in this document.
    const std::string early = "early:loading:0:1";
    // Takes a new snapshot of the reports on each call, so the same helper serves the watcher
    // while pages are still calling and the expectations after the loop has ended.
    auto count = [&](const std::string& window, const std::string& label) {
        auto r = app.page_reports();
        return std::count(r.begin(), r.end(), std::pair{window, label});
    };
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + 40s;
        auto wait_until = [&](auto pred) {
            while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
            return pred();
        };
        // The reload waits until both pages have made their own report, so main's first document
        // has finished its part. Its second report then marks the reloaded document as done too.
        if (wait_until([&] { return count("main", "") == 1 && count("recorder", "recorder") == 1; })) {
            (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", "location.reload();"); });
            wait_until([&] { return count("main", "") == 2; });
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    auto reports = app.page_reports();
    // All reports in one line, printed with a failure, since the order in which they came is what
    // matters here.
    std::string seen;
    for (const auto& [w, l] : reports) seen += w + "=" + l + " ";
    // Once per document, each time before the page's own report.
    EXPECT_EQ(count("main", early), 2) << seen;
    // One run, because this window's document is loaded once; main has two documents through its
    // reload and so expects two.
    EXPECT_EQ(count("recorder", early), 1) << seen;
    for (const std::string label : {"main", "recorder"}) {
        // Reports are in order of arrival, so the first one from each window must be the plugin's.
        // If the page's own script had run first, its label would stand here instead.
        auto first = std::find_if(reports.begin(), reports.end(), [&](const auto& r) { return r.first == label; });
        ASSERT_NE(first, reports.end());
        EXPECT_EQ(first->second, early) << seen;
    }
}

// An application of the probe pages in these windows, granted these shell operations.
Result<Builder::Built> build_with_probe_pages(GtkBackend& backend, std::vector<WindowConfig> windows,
                                              std::initializer_list<const char*> operations = {}) {
    AppContext ctx;
    ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; object-src 'none';";
    ctx.config.windows = std::move(windows);
    ctx.assets.emplace(quillo_probe_web_assets());
    // Callers name operations without the prefix, for instance "window.set_outline"; the
    // capability holds them with it.
    for (const char* op : operations) ctx.capability.operations.insert(std::string(kShellOperationPrefix) + op);
    // The grant is tied to the window labelled main, so a test whose page is to use an operation
    // has to give its window that label. With no operations the patterns keep their default.
    if (operations.size()) ctx.capability.window_patterns = {"main"};
    Builder builder;
    builder.on_setup([](Application&) -> Status { return {}; });
    return builder.build(backend, std::move(ctx));
}

// Shows the window at p, from the test's thread; answers its X window.
unsigned long show_at(Application& app, GtkBackend& backend, const std::string& label, Point p) {
    // 0 stands for "no window" and stays so if the call on the main thread does not complete or
    // the backend knows no id. Callers test for it before asking the display about the window.
    unsigned long id = 0;
    // The main thread is busy loading the pages at first, for longer on a loaded machine.
    auto done = app.on_main_thread(
        [&] {
            (void)backend.set_position(label, p);
            (void)backend.show_window(label);
            id = backend.x11_window_id(label).value_or(0);
        },
        30s);
    // An EXPECT, because gtest's ASSERT returns without a value and cannot be used in a function
    // that must answer an id.
    EXPECT_TRUE(done) << done.error().message;
    return id;
}

// A see-through window asked to show before its page has drawn maps only once the page has mounted:
// no frame of it reaches the screen empty (a black box), and once up it shows its page.
TEST(GtkBackend, AWindowShownBeforeItsPageDrewMapsOnlyOnceThePageHasMounted) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto backend = backend_in(home, {.map_after_page_mounted = true});
    ASSERT_TRUE(backend) << backend.error().message;

    WindowConfig late = window("main", "late.html");
    late.decorations = false;
    late.transparent = true;
    auto built = build_with_probe_pages(**backend, {late}, {"window.set_outline"});
    ASSERT_TRUE(built);
    Application& app = *built->app;

    // One look at the window: whether X has it mapped, whether the page has reported its drawing,
    // and whether the backend counts it as shown. The test then compares these over time.
    struct Sample {
        bool mapped = false, drawn = false, visible = false;
    };
    std::vector<Sample> samples;
    std::optional<test::WindowImage> first_mapped;
    std::thread watcher([&] {
        const unsigned long id = show_at(app, **backend, "main", {300, 300});
        // Every 100 ms until a second after it mapped.
        for (auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
            Sample now;
            now.drawn = has_report(app.page_reports(), "main", "drawn");
            // With no id the display is not asked, and a query that fails counts as not mapped.
            now.mapped = id && (*display)->is_mapped(id).value_or(false);
            (void)app.on_main_thread([&] { now.visible = (**backend).window_visible("main").value_or(false); });
            samples.push_back(now);
            // Entered once, at the first sample that finds the window mapped. The inner loop keeps
            // its latest picture even when the colour is still wrong, so that the expectation at
            // the end has something to judge.
            if (now.mapped && !first_mapped) {
                // The page's picture follows within a few frames; a loaded machine may take longer.
                for (auto limit = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < limit;) {
                    std::this_thread::sleep_for(100ms);
                    auto shot = test::capture_screen_of_window((*display)->name(), id);
                    if (!shot) continue;
                    first_mapped = std::move(*shot);
                    if (first_mapped->looks_like(first_mapped->width / 2, first_mapped->height / 2,
                                                 test::rgb("#0080ff")))
                        break;
                }
                // Shortens the outer loop to one more second and, thanks to min, cannot lengthen
                // it beyond the original 8 seconds.
                until = std::min(until, std::chrono::steady_clock::now() + 1s);
            }
            std::this_thread::sleep_for(100ms);
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    ASSERT_FALSE(samples.empty());
    // The number of samples stands for "not mapped yet", as no index can equal it. The first
    // mapped sample replaces it and later ones leave it alone.
    size_t mapped_at = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_TRUE(samples[i].visible) << "the window counts as shown from the request on (sample " << i << ")";
        if (samples[i].mapped && mapped_at == samples.size()) mapped_at = i;
        EXPECT_FALSE(samples[i].mapped && !samples[i].drawn) << "mapped before its page drew, sample " << i;
    }
    ASSERT_LT(mapped_at, samples.size()) << "never mapped";
    // Samples are at least 100 ms apart, so index 10 means that a second or more passed before the
    // window mapped. The page's 1.5 seconds would give about 15 samples at best; the lower bound
    // allows for slower sampling.
    EXPECT_GE(mapped_at, 10u) << "the page takes 1.5 s; the window waited for it";
    ASSERT_TRUE(first_mapped);
    EXPECT_TRUE(first_mapped->looks_like(first_mapped->width / 2, first_mapped->height / 2, test::rgb("#0080ff")));
}

// An opaque window asked to show before its page has drawn, with the window manager's frame and
// without, is mapped at once (it keeps its place in the stack) but shows nothing of itself until its
// page's picture: every look at the screen every 100 ms finds either what lay there before or the
// page's colour, never the window's own unpainted background.
TEST(GtkBackend, AnOpaqueWindowShownBeforeItsPageDrewShowsNothingOfItselfUntilThen) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    const auto page = test::rgb("#0080ff");
    // The screen before the show.
    auto root = (*display)->run_client("xwininfo", {"-root"});
    ASSERT_TRUE(root && root->status.success());
    const auto at = root->out.find("Window id: ");
    ASSERT_NE(at, std::string::npos) << root->out;
    // Skips the 11 characters of "Window id: ". With base 16, stoul accepts the leading 0x and
    // stops at the blank after the number.
    const unsigned long root_id = std::stoul(root->out.substr(at + 11), nullptr, 16);

    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "with the window manager's frame" : "without a frame");
        const std::string name = framed ? "framed" : "bare";
        test::TempHome home;
        auto backend = backend_in(home, {.map_after_page_mounted = true});
        ASSERT_TRUE(backend) << backend.error().message;
        WindowConfig late = window("main", "late.html");
        late.decorations = framed;
        auto built = build_with_probe_pages(**backend, {late});
        ASSERT_TRUE(built);
        Application& app = *built->app;
        // The whole screen before this round's window is shown, taken anew for both rounds. Later
        // pictures are compared with it to tell whether the window's area still shows what lay
        // there before.
        auto before = test::capture_window((*display)->name(), root_id);
        ASSERT_TRUE(before) << before.error().message;

        std::vector<std::string> faults;
        bool mapped_early = false, showed_page = false, kept = false;
        std::thread watcher([&] {
            const unsigned long id = show_at(app, **backend, "main", {300, 300});
            for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
                const bool drawn = has_report(app.page_reports(), "main", "drawn");
                const bool mapped = id && (*display)->is_mapped(id).value_or(false);
                // Here an early mapping is what the test wants to see, unlike for the see-through
                // window above, which must not be mapped before its page has drawn.
                if (mapped && !drawn) mapped_early = true;
                // An unmapped window has no area on the screen to capture, so a failed result
                // takes the picture's place and the checks below are skipped for this round of the
                // loop.
                auto shot = mapped ? test::capture_screen_of_window((*display)->name(), id) : Result<test::WindowImage>(fail("unmapped"));
                if (shot) {
                    // The centre in the window's own coordinates; adding the picture's x and y
                    // gives the same point on the screen. For a 300 by 200 picture at 300,300 that
                    // is 150,100 in the window and 450,400 in the picture taken before.
                    const int x = shot->width / 2, y = shot->height / 2;
                    if (shot->looks_like(x, y, page)) {
                        if (!showed_page) (void)shot->save_png(test::e2e_screenshot_path("opaque-window-first-frame-" + name));
                        showed_page = true;
                        // Goes on looking for half a second after the page first shows, so a
                        // window that falls back to its bare background is caught as well.
                        until = std::min(until, std::chrono::steady_clock::now() + 500ms);
                    } else if (!shot->looks_like(x, y, before->at(shot->x + x, shot->y + y))) {
                        const auto p = shot->at(x, y);
                        // The pixel is neither the page's colour nor what lay there before, so the
                        // window showed something of its own. Its colour is noted, and whether the
                        // page had reported drawing by then.
                        faults.push_back(fmt::format("{},{},{} (page drawn: {})", int(p.r), int(p.g), int(p.b), drawn));
                        (void)shot->save_png(test::e2e_screenshot_path("opaque-window-before-its-page-" + name));
                    } else if (!kept) {
                        // Saves only the first picture in which the mapped window still lets the
                        // old screen show; otherwise one would be written at every look.
                        kept = true;
                        (void)shot->save_png(test::e2e_screenshot_path("opaque-window-mapped-before-its-page-" + name));
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
            app.exit(0);
        });
        EXPECT_EQ(app.run(), 0);
        watcher.join();

        EXPECT_TRUE(mapped_early) << "the window waited for its page to be mapped";
        EXPECT_TRUE(showed_page) << "the page's colour never showed";
        for (const auto& f : faults) ADD_FAILURE() << "the window showed itself before its page: " << f;
    }
}

// An opaque window not yet drawn keeps its place in the stack once drawn: a press on it meanwhile
// reaches the window the screen shows there, which the window manager raises and which keeps the
// focus; another program's window opened meanwhile stays on top; one minimized stays minimized.
TEST(GtkBackend, AnOpaqueWindowDrawnLateStaysUnderWhatTheUserTookMeanwhile) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    // The windows from the bottom of the stack to the top, as the last comparison reads them. A
    // failed query gives an empty list, which then fails the check that both windows are in it.
    auto stacking = [&] { return (*display)->stacking().value_or(std::vector<unsigned long>{}); };
    enum class Meanwhile { press_under, other_program, minimized };
    for (const auto meanwhile : {Meanwhile::press_under, Meanwhile::other_program, Meanwhile::minimized}) {
        const bool other_program = meanwhile == Meanwhile::other_program;
        SCOPED_TRACE(other_program                        ? "another program's window opened meanwhile"
                     : meanwhile == Meanwhile::minimized ? "minimized meanwhile"
                                                          : "a press on the window under it");
        test::TempHome home;
        auto backend = backend_in(home, {.map_after_page_mounted = true});
        ASSERT_TRUE(backend) << backend.error().message;
        WindowConfig under = window("under", "late.html");
        WindowConfig late = window("main", "late.html");
        under.visible = true;
        auto built = build_with_probe_pages(**backend, {late, under});
        ASSERT_TRUE(built);
        Application& app = *built->app;

        // Asks on the main thread and answers false when the window has no state or the call does
        // not complete, so a wait for focus simply goes on.
        auto focused = [&](const char* label) {
            bool f = false;
            (void)app.on_main_thread(
                [&] {
                    auto state = (**backend).window_state(label);
                    f = state && state->focused;
                },
                30s);
            return f;
        };
        std::optional<process::Child> xmessage;
        unsigned long main_id = 0, other_id = 0, under_id = 0;
        std::vector<unsigned long> stack;
        bool under_took_the_press = false, drawn = false, main_focused = false, main_mapped = false;
        std::thread watcher([&] {
            // The main thread is busy loading the pages at first, for longer on a loaded machine.
            (void)app.on_main_thread(
                [&] {
                    (void)(**backend).set_position("under", {300, 300});
                    under_id = (**backend).x11_window_id("under").value_or(0);
                },
                30s);
            // The window under it is up and drawn first.
            if (test::wait_until([&] { return has_report(app.page_reports(), "under", "drawn") && focused("under"); }, 10s, 50ms)) {
                // Loaded again, so that its page draws 1.5 s after the show.
                (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", "location.reload();"); }, 30s);
                std::this_thread::sleep_for(500ms);
                // Both windows are 300 by 200 and placed at 300,300, so they cover each other, and
                // the press at 450,400 falls on the middle of both. Which one receives it depends
                // only on how the window not yet drawn treats input.
                main_id = show_at(app, **backend, "main", {300, 300});
                (void)app.on_main_thread([&] { (void)(**backend).focus_window("main"); }, 30s);
                std::this_thread::sleep_for(300ms);
                if (other_program) {
                    // Another process with the virtual display's environment, so its window opens
                    // there and not on the user's desktop. At 320,320 and of the same size, it
                    // overlaps the new window, which gives their order in the stack a meaning.
                    auto spawned = process::spawn({.program = "/usr/bin/xmessage",
                                                   .args = {"-geometry", "300x200+320+320", "opened meanwhile"},
                                                   .stdout_mode = process::Stream::null,
                                                   .stderr_mode = process::Stream::null,
                                                   .env = (*display)->child_environment()});
                    if (spawned) {
                        xmessage = std::move(*spawned);
                        // With --sync, xdotool waits until a visible window of that class exists,
                        // then prints its id in decimal. If the search fails, other_id stays 0 and
                        // an assertion below says so.
                        auto found = (*display)->run_client("xdotool", {"search", "--sync", "--onlyvisible", "--class", "Xmessage"});
                        if (found && found->status.success()) other_id = std::stoul(found->out);
                    }
                } else if (meanwhile == Meanwhile::minimized) {
                    // Once the window manager has it (a request before is not its to answer).
                    (void)test::wait_until([&] { auto ids = stacking(); return std::find(ids.begin(), ids.end(), main_id) != ids.end(); },
                                           10s, 50ms);
                    // Asks up to three times, giving each request 3 seconds to unmap the window.
                    // The inner wait takes a failed query as "still mapped", so an error does not
                    // pass for a successful minimize.
                    for (int attempt = 0; attempt < 3 && (*display)->is_mapped(main_id).value_or(false); ++attempt) {
                        (void)(*display)->run_client("xdotool", {"windowminimize", std::to_string(main_id)});
                        (void)test::wait_until([&] { return !(*display)->is_mapped(main_id).value_or(true); }, 3s, 50ms);
                    }
                } else {
                    (void)(*display)->run_client("xdotool", {"mousemove", "450", "400", "click", "1"});
                    // (A press on the new window once shown would leave the focus with it.)
                    under_took_the_press = test::wait_until([&] { return focused("under"); }, 1s, 50ms);
                }
                drawn = test::wait_until([&] { return has_report(app.page_reports(), "main", "drawn"); }, 6s, 50ms);
                // Waits for something that should not happen, so a good run spends the full 1.5
                // seconds here. Only then are the mapping and the stack read, when a late raise
                // would have taken effect.
                main_focused = test::wait_until([&] { return focused("main"); }, 1500ms, 50ms);
                main_mapped = (*display)->is_mapped(main_id).value_or(false);
                stack = stacking();
            }
            app.exit(0);
        });
        EXPECT_EQ(app.run(), 0);
        watcher.join();
        // Ended only after the watcher is done, so the other program's window is still there when
        // the stack is read.
        if (xmessage) (void)xmessage->terminate(2s);
        ASSERT_TRUE(drawn) << "the new window's page never drew";
        // For a minimized window it counts only that drawing its page did not bring it back, so
        // the checks of focus and stacking are passed over.
        if (meanwhile == Meanwhile::minimized) {
            EXPECT_FALSE(main_mapped) << "the window minimized before its page drew came back";
            continue;
        }
        EXPECT_FALSE(main_focused) << "the new window took the focus once drawn";
        if (other_program) {
            ASSERT_NE(other_id, 0u) << "the other program's window was not found";
        } else {
            EXPECT_TRUE(under_took_the_press) << "the press did not reach the window under the new one";
        }
        // The window that must end up on top: the other program's in one case, the one that took
        // the press in the other.
        const unsigned long theirs_id = other_program ? other_id : under_id;
        const auto ours = std::find(stack.begin(), stack.end(), main_id), theirs = std::find(stack.begin(), stack.end(), theirs_id);
        // Both must be found before their positions are compared, since the end iterator would
        // otherwise count as the topmost place.
        ASSERT_TRUE(ours != stack.end() && theirs != stack.end()) << "a window is not managed";
        EXPECT_GT(theirs - stack.begin(), ours - stack.begin()) << "the new window went over the one the user took meanwhile";
    }
}

// A window without the window manager's title bar: a press held on its page moves it with the
// pointer, a click that has already ended moves nothing, and the page's maximise control toggles.
TEST(GtkBackend, APressHeldOnThePageMovesItsUndecoratedWindowAndTheMaximiseControlToggles) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto backend = backend_in(home);
    ASSERT_TRUE(backend) << backend.error().message;

    WindowConfig main = window("main", "index.html");
    main.decorations = false;
    main.resizable = true;
    auto built = build_with_probe_pages(**backend, {main}, {"window.start_dragging", "window.toggle_maximize"});
    ASSERT_TRUE(built);
    Application& app = *built->app;

    // Gives a default WindowState when the backend has none or the call fails, so a wait on
    // maximized reads a plain value each time.
    auto state = [&] {
        WindowState s;
        (void)app.on_main_thread([&] {
            if (auto got = (**backend).window_state("main")) s = *got;
        });
        return s;
    };
    auto xdotool = [&](std::vector<std::string> args) { (void)(*display)->run_client("xdotool", args); };
    // The page asks for the drag on every press; each answer comes back as a report.
    const std::string listen =
        "const bridge = window.webkit.messageHandlers.quillo;"
        "const answer = (a) => bridge.postMessage({command: 'shell_page_ready', args: {label: 'drag:' + a}});"
        "document.addEventListener('mousedown', () => bridge.postMessage("
        "{command: 'shell:window.start_dragging', args: {}}).then((r) => answer(JSON.stringify(r)), (e) => answer(e)));";
    // These keep their zeros if the page does not report. The drag then measures 0 instead of 200
    // and both flags stay false, so skipped steps cannot pass for success.
    Point start{}, after_click{}, after_drag{};
    bool maximized = false, restored = false;
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + 40s;
        auto wait_until = [&](auto pred) {
            while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
            return pred();
        };
        (void)app.on_main_thread([&] {
            (void)(**backend).set_position("main", {200, 200});
            (void)(**backend).show_window("main");
        });
        if (wait_until([&] { return has_report(app.page_reports(), "main", ""); })) {
            (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", listen); });
            std::this_thread::sleep_for(500ms);
            // Read back rather than taken as the 200,200 asked for, as a window manager may place
            // a window elsewhere. The pointer's targets are computed from it.
            start = state().position;
            // Each press on the page leads to one report with this prefix, whether the drag was
            // accepted or refused, so the count tells when the shell has answered a given press.
            auto answers = [&] {
                int n = 0;
                for (const auto& [w, l] : app.page_reports()) n += l.starts_with("drag:") ? 1 : 0;
                return n;
            };
            // A click: the button is up again before the page's call arrives.
            xdotool({"mousemove", std::to_string(start.x + 150), std::to_string(start.y + 100), "click", "1"});
            // Once the answer is in, the pointer travels with no button held. Had the late request
            // still begun a move, the window would follow it and after_click would differ from
            // start.
            wait_until([&] { return answers() == 1; });
            xdotool({"mousemove", std::to_string(start.x + 400), std::to_string(start.y + 400)});
            std::this_thread::sleep_for(300ms);
            after_click = state().position;
            // A press held while the pointer travels.
            xdotool({"mousemove", std::to_string(after_click.x + 150), std::to_string(after_click.y + 100), "mousedown", "1"});
            // The pointer moves only after the shell has answered, while the button is still down,
            // so the whole path falls within the drag.
            wait_until([&] { return answers() == 2; });
            // Ten steps of 20 across and 10 down, with a pause between them as in a real drag, add
            // up to 200 by 100, the distance expected at the end.
            for (int step = 1; step <= 10; ++step) {
                xdotool({"mousemove", std::to_string(after_click.x + 150 + 20 * step),
                         std::to_string(after_click.y + 100 + 10 * step)});
                std::this_thread::sleep_for(20ms);
            }
            xdotool({"mouseup", "1"});
            std::this_thread::sleep_for(500ms);
            after_drag = state().position;
            const std::string toggle =
                "window.webkit.messageHandlers.quillo.postMessage({command: 'shell:window.toggle_maximize', args: {}});";
            (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", toggle); });
            // The same script is sent twice: the first must maximise the window and the second
            // undo it. Waiting in between keeps the second from arriving before the first has
            // taken effect.
            maximized = wait_until([&] { return state().maximized; });
            (void)app.on_main_thread([&] { (**backend).evaluate_in_page("main", toggle); });
            restored = wait_until([&] { return !state().maximized; });
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    std::string seen;
    for (const auto& [w, l] : app.page_reports()) seen += l + " ";
    EXPECT_EQ(after_click.x, start.x) << seen;
    EXPECT_EQ(after_click.y, start.y);
    // A few pixels of tolerance for the drag, whereas the click above must leave the position
    // exactly as it was.
    EXPECT_NEAR(after_drag.x - after_click.x, 200, 4) << seen;
    EXPECT_NEAR(after_drag.y - after_click.y, 100, 4);
    EXPECT_TRUE(maximized);
    EXPECT_TRUE(restored);
}

// A part of a window drawn again alone (as an X expose asks once a window that covered it has
// gone, or a shaped window's rows) shows its page wherever it lies, not the window's background.
TEST(GtkBackend, APartOfAWindowDrawnAgainAloneShowsItsPage) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto backend = backend_in(home);
    ASSERT_TRUE(backend) << backend.error().message;

    WindowConfig page = window("main", "late.html");
    page.decorations = false;
    auto built = build_with_probe_pages(**backend, {page}, {"window.set_outline"});
    ASSERT_TRUE(built);
    Application& app = *built->app;

    struct Strip {
        int y, height;
    };
    // The top rows, rows above the middle, the bottom rows (the window is 200 high).
    const std::vector<Strip> strips{{0, 20}, {30, 40}, {150, 50}};
    const auto blue = test::rgb("#0080ff");
    std::vector<std::string> faults;
    std::thread watcher([&] {
        unsigned long id = 0;
        (void)app.on_main_thread([&] {
            (void)(**backend).set_position("main", {300, 300});
            (void)(**backend).show_window("main");
            id = (**backend).x11_window_id("main").value_or(0);
        });
        // Takes a picture every 100 ms until one satisfies the caller or the time is up. The pause
        // comes before each picture, which gives a requested redraw time to reach the screen.
        auto shows = [&](std::chrono::milliseconds within, auto&& good) {
            for (auto limit = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < limit;) {
                std::this_thread::sleep_for(100ms);
                auto shot = test::capture_screen_of_window((*display)->name(), id);
                if (shot && good(*shot)) return true;
            }
            return false;
        };
        // The page has to be up before parts of it are redrawn; otherwise an undrawn page would be
        // reported as a fault of the strips.
        if (!shows(10s, [&](const test::WindowImage& shot) { return shot.looks_like(shot.width / 2, shot.height / 2, blue); })) {
            faults.push_back("the page never showed");
        } else {
            for (const auto& s : strips) {
                (void)app.on_main_thread([&] {
                    // GTK is used here directly, so this runs on the main thread. The list itself
                    // belongs to the caller and is freed below, while the windows in it do not.
                    GList* toplevels = gtk_window_list_toplevels();
                    for (GList* l = toplevels; l; l = l->next) {
                        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
                        GdkRectangle r{0, s.y, 300, s.height};
                        // A toplevel may have no title or no GdkWindow yet, so both are checked
                        // before use. TRUE includes child windows, so whatever lies within the
                        // strip is drawn again along with the toplevel.
                        if (gdk && title && std::string_view(title) == "Probe main") gdk_window_invalidate_rect(gdk, &r, TRUE);
                    }
                    g_list_free(toplevels);
                });
                int unlike = 0;
                const bool drawn = shows(2s, [&](const test::WindowImage& shot) {
                    // Reset for each picture, so the count reported in a failure belongs to the
                    // last picture and is not a sum over all of them.
                    unlike = 0;
                    for (int y = s.y; y < s.y + s.height; ++y)
                        for (int x = 0; x < shot.width; ++x) unlike += shot.looks_like(x, y, blue) ? 0 : 1;
                    return unlike == 0;
                });
                if (!drawn) faults.push_back(fmt::format("rows {} to {}: {} pixels not the page's", s.y, s.y + s.height, unlike));
            }
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();
    for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace quillo::shell

namespace quillo::shell {
namespace {

// Which pixels a window's X shape keeps for its page's rounded outline.
TEST(GtkBackendOutline, TheShapeKeepsTheRoundedRectanglesPixelsAndCutsTheirCorners) {
    struct Case {
        // Each case lists pixels the region must contain and pixels it must leave out, chosen
        // close to the edges. A shape from 8 with a width of 160 covers 8 to 167, so 167 is in and
        // 168 is out.
        const char* name;
        // With radius 12 the first corner's arc is centred on 20,20. Measured from pixel centres,
        // 14,14 lies about 7.8 away and is kept, while 9,9 lies about 14.8 away and is cut.
        std::vector<RoundedRect> shapes;
        // On the top edge 17,8 is about 11.8 from that centre and stays, but 10,8 is about 14.9
        // away and goes. In the last case the radius is held to 20, half the side, so 3,3 at about
        // 23.3 from the middle is outside.
        std::vector<std::pair<int, int>> inside, outside;
    };
    const Case cases[] = {
        {"a square card", {{8, 8, 160, 160, 0}}, {{8, 8}, {167, 167}}, {{7, 8}, {168, 100}}},
        {"a card with 12-point corners",
         {{8, 8, 160, 160, 12}},
         {{88, 8}, {8, 88}, {14, 14}, {161, 161}, {17, 8}},
         {{8, 8}, {9, 9}, {167, 8}, {8, 167}, {167, 167}, {10, 8}}},
        {"two cards and an empty one",
         {{8, 8, 160, 160, 12}, {8, 178, 160, 160, 12}, {0, 0, 0, 40, 4}},
         {{88, 100}, {88, 250}},
         {{88, 172}, {9, 179}}},
        {"a radius larger than half the side rounds to a circle",
         {{0, 0, 40, 40, 100}},
         {{20, 20}, {20, 0}, {0, 20}},
         {{3, 3}, {36, 36}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller owns the returned region and destroys it at the end of the round. The checks
        // in between are EXPECTs, which do not leave the function, so the destroy is reached even
        // when a point is wrong.
        cairo_region_t* region = outline_region(c.shapes);
        for (auto [x, y] : c.inside) EXPECT_TRUE(cairo_region_contains_point(region, x, y)) << x << "," << y;
        for (auto [x, y] : c.outside) EXPECT_FALSE(cairo_region_contains_point(region, x, y)) << x << "," << y;
        cairo_region_destroy(region);
    }
}

}  // namespace
}  // namespace quillo::shell
