/*
 * Drives an Application over a HeadlessBackend, then exercises the task runtime on real threads.
 * In the first part a Builder collects handlers, plugins and states and builds the application
 * against a backend owned by the test. The test acts through page calls, window events or the
 * main-thread queue, and reads the results back from the backend's records. Many tests go through
 * Started, whose event loop has already run and ended, so their calls are made directly from the
 * test's own thread. The second part works on pools of one async and one blocking thread, where a
 * task that wrongly kept its thread would stall the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/application.h"
#include "shell/headless/headless_backend.h"
#include "shell/plugins.h"
#include "shell/runtime.h"

namespace quillo::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives "main" the bare page and other labels their name in the query: "recorder" becomes
// index.html?window=recorder. The creation test and the table of document addresses spell out the
// resulting address, so a change here must be made there too.
WindowConfig window(const std::string& label) {
    WindowConfig c;
    c.label = label;
    c.title = label;
    c.url = label == "main" ? "index.html" : "index.html?window=" + label;
    return c;
}

// Declares one window per label, while the grant stays the same whatever the labels are. Refusal
// tests rest on that gap: a window named "stray" exists but matches no pattern, and
// shell:window.show is left out of the operations. A test that needs a further operation inserts
// it into the returned context before building.
AppContext context(std::vector<std::string> labels = {"main", "recorder"}) {
    AppContext ctx;
    for (const auto& l : labels) ctx.config.windows.push_back(window(l));
    ctx.config.package.name = "Quillo";
    ctx.config.package.version = "0.5.200";
    ctx.capability.window_patterns = {"main", "recorder", "screenshot-editor-*"};
    ctx.capability.operations = {"shell:window.is_visible", "shell:app.version", "shell:window.set_position",
                                 "shell:opener.open_url", "shell:event.emit_to", "shell:window.set_outline",
                                 "shell:window.composited"};
    ctx.capability.opener_scope = {"https://*", "mailto:*"};
    return ctx;
}

// Writes its name to a log shared between plugins when it is initialised, so the log shows both
// the order and which plugins were never reached. The log is held by reference and must outlive
// the plugin.
class OrderPlugin final : public Plugin {
public:
    // An empty exit lets the build go on; a value, 0 included, asks it to stop with that code.
    OrderPlugin(std::string name, std::vector<std::string>& log, std::optional<int> exit = {})
        : name_(std::move(name)), log_(log), exit_(exit) {}
    std::string_view name() const override { return name_; }
    Result<PluginOutcome> initialize(Application&) override {
        log_.push_back(name_);
        return PluginOutcome{exit_};
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::optional<int> exit_;
};

// An application that has been built, run and ended, ready for direct calls. The backend is
// declared before the application, so it is destroyed after it. The command handler keeps a
// pointer to this object, which therefore has to stay where it was constructed.
struct Started {
    HeadlessBackend backend;
    std::unique_ptr<Application> app;
    std::vector<std::string> commands_seen;

    explicit Started(AppContext ctx = context()) {
        Builder b;
        // Stands in for the program's own commands: it notes the name and echoes the arguments.
        // Tests read commands_seen to tell which calls got past the shell's own handling.
        b.on_command([this](Application&, const PageCall& call, CommandReply reply) {
            commands_seen.push_back(call.command);
            reply(json{{"echo", call.args}});
        });
        // Asking for the exit during set-up makes run() return at once with the declared windows
        // already created. Without it the constructor would have nothing to end the loop.
        b.on_setup([](Application& app) -> Status {
            app.backend().exit(0);
            return {};
        });
        auto built = b.build(backend, std::move(ctx));
        EXPECT_TRUE(built);
        app = std::move(built->app);
        EXPECT_EQ(app->run(), 0);
    }
};

// The labels are captured inside the set-up, so the comparison shows that the windows were there
// by then and in declaration order.
TEST(Application, DeclaredWindowsAreCreatedHiddenInOrderBeforeTheSetUp) {
    HeadlessBackend backend;
    std::vector<std::string> seen_at_setup;
    Builder b;
    b.on_setup([&](Application& app) -> Status {
        seen_at_setup = app.backend().window_labels();
        // A code other than 0 shows that run() hands back the code given to exit and not a
        // default.
        app.backend().exit(7);
        return {};
    });
    auto built = b.build(backend, context({"main", "capture-picker", "recorder"}));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->app->run(), 7);
    EXPECT_EQ(seen_at_setup, (std::vector<std::string>{"main", "capture-picker", "recorder"}));
    for (const auto& label : seen_at_setup) EXPECT_FALSE(backend.window(label)->state.visible) << label;
    EXPECT_EQ(backend.window("recorder")->document_uri, "quillo-app://localhost/index.html?window=recorder");
}

TEST(Application, AWindowThatCannotBeCreatedOrAFailedSetUpEndsWith101) {
    // Shared by both blocks and checked once at the end: neither kind of failed start may deliver
    // a run event, not even the exit event.
    std::vector<RunEvent::Kind> events;
    auto record = [&](Application&, const RunEvent& e) { events.push_back(e.kind); };
    {
        HeadlessBackend backend;
        // "recorder" is the second declared window, so the failure comes after "main" has been
        // created, and the set-up must still not run.
        backend.fail_create_label = "recorder";
        bool setup_ran = false;
        Builder b;
        b.on_setup([&](Application&) -> Status {
            setup_ran = true;
            return {};
        });
        b.on_run_event(record);
        auto built = b.build(backend, context());
        testing::internal::CaptureStderr();
        EXPECT_EQ(built->app->run(), 101);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to setup app: could not create window 'recorder': window recorder cannot be created\n");
        // The same text is kept for the crash report of the exit.
        EXPECT_EQ(built->app->fatal_error(),
                  "Failed to setup app: could not create window 'recorder': window recorder cannot be created");
        EXPECT_FALSE(setup_ran);
    }
    {
        HeadlessBackend backend;
        Builder b;
        b.on_setup([](Application&) -> Status { return fail("no status item"); });
        b.on_run_event(record);
        auto built = b.build(backend, context());
        testing::internal::CaptureStderr();
        EXPECT_EQ(built->app->run(), 101);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no status item\n");
        EXPECT_EQ(built->app->fatal_error(), "Failed to setup app: no status item");
        // A fatal set-up error ends the program as it stands: no exit steps, no clean-up.
        EXPECT_FALSE(backend.cleaned_up());
    }
    EXPECT_TRUE(events.empty());
}

// A page ends the program or restarts it: the exit event comes first, then the shell's clean-up,
// then the restart (only when asked for).
TEST(Application, TheEndOfTheLoopRunsTheExitStepsThenTheCleanUpThenARequestedRestart) {
    struct Case {
        const char* operation;
        json args;
        int code;
        bool restarted;
    } cases[] = {
        {"shell:process.exit", json::object(), 0, false},
        {"shell:process.exit", {{"code", 3}}, 3, false},
        {"shell:process.restart", json::object(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + c.args.dump());
        HeadlessBackend backend;
        std::vector<std::string> log;
        Builder b;
        // Ready and exit are logged as they arrive. The exit entry also records whether the
        // clean-up had already happened: in the wrong order it would read "exit after clean-up"
        // and the comparison with {"ready", "exit"} would fail.
        b.on_run_event([&](Application&, const RunEvent& e) {
            if (e.kind == RunEvent::Kind::ready) log.push_back("ready");
            if (e.kind == RunEvent::Kind::exit) log.push_back(backend.cleaned_up() ? "exit after clean-up" : "exit");
        });
        AppContext ctx = context();
        // The default grant holds neither process operation; without this the call would be
        // refused and nothing would end the loop.
        ctx.capability.operations.insert(c.operation);
        auto built = b.build(backend, std::move(ctx));
        ASSERT_TRUE(built);
        std::optional<CommandResult> answer;
        // Posted before run(), so the call is made from within the loop, as a page's would be. The
        // answer stays empty if the task never ran.
        backend.post([&] { answer = backend.call_from_page("main", c.operation, c.args); });
        EXPECT_EQ(built->app->run(), c.code);
        // Two separate failures are told apart here: no answer at all, and an answer that is an
        // error.
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().dump() : "no answer");
        EXPECT_EQ(log, (std::vector<std::string>{"ready", "exit"}));
        EXPECT_TRUE(backend.cleaned_up());
        EXPECT_EQ(backend.restarted(), c.restarted);
        EXPECT_EQ(built->app->restart_requested(), c.restarted);
    }
}

TEST(Application, AReopenReportsWhetherAnyWindowIsVisible) {
    HeadlessBackend backend;
    std::vector<bool> reopened;
    Builder b;
    b.on_run_event([&](Application&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::reopen) reopened.push_back(e.has_visible_windows);
    });
    // Both reopens happen in the set-up. Declared windows start hidden, so the first reports
    // false; after "recorder" alone is shown, the second reports true.
    b.on_setup([](Application& app) -> Status {
        app.reopen();
        (void)app.backend().show_window("recorder");
        app.reopen();
        app.exit(0);
        return {};
    });
    auto built = b.build(backend, context());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->app->run(), 0);
    EXPECT_EQ(reopened, (std::vector<bool>{false, true}));
}

// A plugin's exit code is not a build error: the build succeeds with a null application and the
// code beside it, and whoever calls it must check for null before running. Later plugins are not
// initialised and no window is created.
TEST(Application, PluginsInitialiseInOrderAndAHandOverStopsTheBuild) {
    HeadlessBackend backend;
    std::vector<std::string> log;
    Builder b;
    b.plugin(std::make_unique<OrderPlugin>("single-instance", log, 0));
    b.plugin(std::make_unique<OrderPlugin>("deep-link", log));
    auto built = b.build(backend, context());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->app, nullptr);
    EXPECT_EQ(built->exit_code, 0);
    EXPECT_EQ(log, std::vector<std::string>{"single-instance"});
    EXPECT_TRUE(backend.creation_order().empty());

    // The same plugins without an exit code, on a fresh backend and an emptied log, show that all
    // three are initialised in the order they were added.
    HeadlessBackend backend2;
    log.clear();
    Builder b2;
    for (const char* n : {"single-instance", "deep-link", "opener"}) b2.plugin(std::make_unique<OrderPlugin>(n, log));
    ASSERT_TRUE(b2.build(backend2, context()));
    EXPECT_EQ(log, (std::vector<std::string>{"single-instance", "deep-link", "opener"}));
}

struct StateA {
    int value = 4;
};
struct StateB {};

// The registry is keyed by type, so a second StateA is refused although it is a different object.
// The refusal names the type in readable form, and the count stays at 2 because the duplicate was
// not added.
TEST(Application, StatesAreRegisteredOncePerType) {
    Builder b;
    EXPECT_TRUE(b.manage(std::make_shared<StateA>()));
    EXPECT_TRUE(b.manage(std::make_shared<StateB>()));
    auto again = b.manage(std::make_shared<StateA>());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("StateA"), std::string::npos);
    HeadlessBackend backend;
    auto built = b.build(backend, context());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->app->state<StateA>()->value, 4);
    EXPECT_EQ(built->app->states().size(), 2u);
    EXPECT_EQ(built->app->state<int>(), nullptr);
}

TEST(Application, OnlyOurOwnTopLevelDocumentsReachCommandsAndShellOperations) {
    Started s;
    const std::string foreign = "http://127.0.0.1:8080/index.html";
    // One document address and command with the expected outcome. The refused addresses include
    // near misses: our host as a prefix of a longer one, our host in the user part before "@", and
    // our scheme in capitals with another host.
    struct Case {
        std::string uri;
        std::string command;
        bool ok;
    } cases[] = {
        {"quillo-app://localhost/index.html?window=recorder", "shell_page_ready", true},
        {"quillo-app://localhost/index.html?window=recorder", "some_command", true},
        {"quillo-app://localhost/index.html?window=recorder", "shell:app.version", true},
        {foreign, "shell_page_ready", false},
        {foreign, "some_command", false},
        {foreign, "shell:app.version", false},
        {"quillo-app://localhost.example.com/index.html", "some_command", false},
        {"quillo-app://localhost@evil/index.html", "some_command", false},
        {"QUILLO-APP://other/index.html", "some_command", false},
        {"about:blank", "some_command", false},
        {"", "some_command", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.command);
        // Every row calls from the "recorder" window, which the grant covers, so the document's
        // address alone decides the refusals.
        auto r = s.backend.call_from_document("recorder", c.uri, c.command, {{"label", "recorder"}});
        // A refusal is still an answer: the outer value must be present, and the inner one tells
        // success from error.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), c.ok);
    }
    // Refused calls never reached the dispatch or the test command.
    EXPECT_EQ(s.commands_seen, std::vector<std::string>{"some_command"});
    EXPECT_EQ(s.app->page_reports().size(), 1u);
}

// The answer and the report carry both names: the window the call really came from and the label
// the page claimed. A null label is accepted, a number is an error.
TEST(Application, TestCommandAnswersWithTheCallersWindowNotTheClaimedOne) {
    Started s;
    auto r = s.backend.call_from_page("recorder", std::string(kPageReadyCommand), {{"label", "main"}});
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((**r)["window"], "recorder");
    EXPECT_EQ((**r)["label"], "main");
    auto none = s.backend.call_from_page("main", std::string(kPageReadyCommand), {{"label", nullptr}});
    ASSERT_TRUE(none && none->has_value());
    EXPECT_TRUE((**none)["label"].is_null());
    auto bad = s.backend.call_from_page("main", std::string(kPageReadyCommand), {{"label", 3}});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->has_value());
    auto reports = s.app->page_reports();
    // Three calls but two reports: the one with the malformed label is not recorded.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"recorder", "main"}));
}

TEST(Application, ShellOperationsFollowTheGrant) {
    Started s(context({"main", "recorder", "stray"}));
    // Unwraps the outer optional, so the checks below see the command's own result. A call that
    // got no answer would not be caught here.
    auto call = [&](const std::string& label, const std::string& op, json args = json::object()) {
        return *s.backend.call_from_page(label, op, std::move(args));
    };
    EXPECT_EQ(call("main", "shell:app.version").value(), "0.5.200");
    EXPECT_EQ(call("recorder", "shell:window.is_visible").value(), false);
    // A window whose label matches no pattern, and an operation outside the grant.
    EXPECT_FALSE(call("stray", "shell:window.is_visible"));
    EXPECT_FALSE(call("main", "shell:window.show"));
    auto refused = call("main", "shell:window.show");
    EXPECT_NE(refused.error().get<std::string>().find("shell:window.show"), std::string::npos);
    // The program's own commands answer from any window.
    EXPECT_TRUE(call("stray", "anything"));

    // Coordinates have to be JSON numbers that fit: the text "10" is refused, and so is 1 << 40
    // (1099511627776), which exceeds a 32-bit integer and must not be cut down to some other
    // position.
    EXPECT_TRUE(call("recorder", "shell:window.set_position", {{"x", 10}, {"y", 20}}));
    EXPECT_EQ(s.backend.window("recorder")->state.position, (Point{10, 20}));
    EXPECT_FALSE(call("recorder", "shell:window.set_position", {{"x", "10"}, {"y", 20}}));
    EXPECT_FALSE(call("recorder", "shell:window.set_position", {{"x", 1LL << 40}, {"y", 20}}));

    EXPECT_TRUE(call("main", "shell:opener.open_url", {{"url", "https://quillo.app/help"}}));
    EXPECT_FALSE(call("main", "shell:opener.open_url", {{"url", "file:///etc/passwd"}}));
    EXPECT_EQ(s.backend.opened_urls(), std::vector<std::string>{"https://quillo.app/help"});
}

TEST(Application, APagesOutlineReachesItsWindowOnlyWhenWellFormed) {
    Started s;
    auto call = [&](json args) { return *s.backend.call_from_page("recorder", "shell:window.set_outline", std::move(args)); };
    const json card = {{"x", 8}, {"y", 8}, {"width", 160}, {"height", 160}, {"radius", 12}};
    const json fill = {{"red", 30}, {"green", 33}, {"blue", 29}};
    // The fill carries no alpha, and the stored colour must come out opaque, with 255 as its
    // fourth channel.
    ASSERT_TRUE(call({{"shapes", {card}}, {"fill", fill}}));
    EXPECT_EQ(s.backend.window("recorder")->outline,
              (WindowOutline{{{8, 8, 160, 160, 12}}, Rgba{30, 33, 29, 255}}));
    json many = json::array();
    // 65 shapes, one more than the limit of 64; each is valid on its own, so the count alone is at
    // fault.
    for (int i = 0; i < 65; ++i) many.push_back(card);
    json no_radius = card;
    no_radius.erase("radius");
    struct Case {
        const char* name;
        json args;
    };
    // Each row breaks one rule and is otherwise well formed, so a refusal can be put down to the
    // rule the row names.
    const Case refused[] = {
        {"more than 64 shapes", {{"shapes", many}, {"fill", fill}}},
        {"a shape without its radius", {{"shapes", {no_radius}}, {"fill", fill}}},
        {"a position far outside any window", {{"shapes", {{{"x", 1e9}, {"y", 8}, {"width", 1}, {"height", 1}, {"radius", 0}}}}, {"fill", fill}}},
        {"a channel above 255", {{"shapes", {card}}, {"fill", {{"red", 256}, {"green", 0}, {"blue", 0}}}}},
        {"a colour as text", {{"shapes", {card}}, {"fill", "#1e211d"}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(call(c.args));
    }
    // The last good outline stays.
    EXPECT_EQ(s.backend.window("recorder")->outline->shapes.size(), 1u);
    s.backend.fake_compositing = false;
    EXPECT_EQ(s.backend.call_from_page("main", "shell:window.composited", json::object())->value(), false);
}

TEST(Application, EventsReachOurPagesByLabel) {
    AppContext ctx = context({"main", "recorder"});
    // A declared window showing a page from another origin. The broadcast must pass it by although
    // it is one of the application's windows.
    WindowConfig foreign;
    foreign.label = "web";
    foreign.url = "https://example.com/";
    ctx.config.windows.push_back(foreign);
    Started s(std::move(ctx));
    s.app->emit("recording-status", {{"status", "recording"}});
    s.app->emit_to("recorder", "quillo-app-control-pending", nullptr);
    // Serves the queue before the scripts are counted. "main" then has the broadcast alone, and
    // "recorder" has the broadcast first and its own event second, which is why index 1 is checked
    // below.
    s.backend.run_pending();
    EXPECT_EQ(s.backend.window("main")->scripts.size(), 1u);
    ASSERT_EQ(s.backend.window("recorder")->scripts.size(), 2u);
    EXPECT_TRUE(s.backend.window("web")->scripts.empty());
    EXPECT_EQ(s.backend.window("recorder")->scripts[1],
              event_dispatch_script("quillo-app-control-pending", nullptr));
    EXPECT_NE(s.backend.window("main")->scripts[0].find("\"recording-status\""), std::string::npos);
    // Text that could end a script is carried as escaped JSON.
    std::string script = event_dispatch_script("e", "</script>\u2028");
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
}

// handle_window_event returns true when the close is held back for the page and false when it may
// go ahead.
TEST(Application, AnInterceptedCloseRequestOnlyReachesThePageUntilTheWindowIsDestroyed) {
    AppContext ctx = context({"main", "screenshot-editor-1"});
    ctx.capability.operations.insert("shell:window.intercept_close");
    Started s(std::move(ctx));
    const WindowEvent close{"screenshot-editor-1", WindowEvent::Kind::close_requested};
    // Empties the queue first, so the count taken next is a baseline that earlier work cannot
    // raise later.
    s.backend.run_pending();
    const auto before = s.backend.window("screenshot-editor-1")->scripts.size();
    EXPECT_FALSE(s.app->handle_window_event(close));

    ASSERT_TRUE(*s.backend.call_from_page("screenshot-editor-1", "shell:window.intercept_close", json::object()));
    EXPECT_TRUE(s.app->handle_window_event(close));
    // Another window's close request is not held.
    EXPECT_FALSE(s.app->handle_window_event({"main", WindowEvent::Kind::close_requested}));
    s.backend.run_pending();
    const auto& scripts = s.backend.window("screenshot-editor-1")->scripts;
    // Two close requests for this window have been handled by now, but one script was added: the
    // request made before the page asked to intercept sent it nothing.
    ASSERT_EQ(scripts.size(), before + 1);
    EXPECT_EQ(scripts.back(), event_dispatch_script(kCloseRequestedEvent, nullptr));
    EXPECT_TRUE(s.backend.window("main")->scripts.empty());

    // A focus change keeps the registration; the window's end drops it, so a new window of the
    // same label closes normally until its own page asks.
    EXPECT_FALSE(s.app->handle_window_event({"screenshot-editor-1", WindowEvent::Kind::unfocused}));
    EXPECT_TRUE(s.app->handle_window_event(close));
    EXPECT_FALSE(s.app->handle_window_event({"screenshot-editor-1", WindowEvent::Kind::destroyed}));
    EXPECT_FALSE(s.app->handle_window_event(close));
}

TEST(Application, MainThreadWorkRunsThereAndWaitsWithinItsLimit) {
    HeadlessBackend backend;
    Builder b;
    // The loop is never run here. The test's thread counts as the main thread, and its queue moves
    // only when run_pending is called.
    auto built = b.build(backend, context());
    Application& app = *built->app;
    // On the main thread: inline.
    bool ran = false;
    EXPECT_TRUE(app.on_main_thread([&] { ran = true; }));
    EXPECT_TRUE(ran);

    std::atomic<bool> on_main{false};
    Status from_worker;
    std::thread worker([&] {
        // from_worker is written on the worker and read after the join, which makes a plain
        // variable enough; on_main is polled while the worker runs and has to be atomic.
        from_worker = app.on_main_thread([&] { on_main = backend.is_main_thread(); }, 2000ms, "the test");
    });
    // Serve the queue until the worker's task has run.
    for (int i = 0; i < 200 && !on_main; ++i) {
        backend.run_pending();
        std::this_thread::sleep_for(5ms);
    }
    worker.join();
    EXPECT_TRUE(from_worker);
    EXPECT_TRUE(on_main);

    // Nobody serves the queue: the caller gives up at its limit.
    Status timed_out;
    // The join keeps the main thread busy past the 50 ms, so the task cannot run in time. The last
    // argument names the work in the error text.
    std::thread late([&] { timed_out = app.on_main_thread([] {}, 50ms, "Quillo transparent HUD configuration"); });
    late.join();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "Timed out waiting for Quillo transparent HUD configuration.");
    // Serves whatever the abandoned call left queued: running it after its caller has given up
    // must do no harm.
    backend.run_pending();
}

}  // namespace
}  // namespace quillo::shell

namespace quillo::shell {
namespace {

TEST(TaskRuntime, PoolsRunOffTheCallingThreadAndSurviveFailingTasks) {
    auto rt = make_thread_pool_runtime(1, 1);
    std::atomic<int> ran{0};
    std::atomic<bool> off_thread{true};
    const auto caller = std::this_thread::get_id();
    // Goes first on the single async worker. If the exception ended that thread, the counting
    // tasks behind it would not run and the total would fall short.
    rt->spawn("failing", [] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 10; ++i) {
        rt->spawn("count", [&] {
            if (std::this_thread::get_id() == caller) off_thread = false;
            ++ran;
        });
        rt->spawn_blocking("count", [&] { ++ran; });
    }
    // The count is read right after this, so shutdown has to finish the tasks already queued: 10
    // rounds of one task on each pool make 20.
    rt->shutdown();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(off_thread.load());
    rt->spawn("late", [&] { ++ran; });  // refused after shutdown
    EXPECT_EQ(ran.load(), 20);
}

// One async worker and one blocking thread, and tasks that wait without an end until released:
// every other task still runs, on the async pool and on the blocking pool, and each waiting task
// gets its own answer once released.
TEST(TaskRuntime, WaitingTasksHoldNoSharedThread) {
    using namespace std::chrono_literals;
    auto rt = make_thread_pool_runtime(1, 1);
    // Guards released, waiting and answers. One condition variable serves all three, so each
    // change notifies everyone and each waiter checks its own condition.
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
    std::vector<std::string> answers;
    // Released and shut down at the end whatever happens, so a failed run neither hangs nor
    // leaves tasks on this frame's state.
    struct AtEnd {
        std::function<void()> fn;
        ~AtEnd() { fn(); }
    } at_end{[&] {
        {
            std::lock_guard lock(m);
            released = true;
            changed.notify_all();
        }
        rt->shutdown();
    }};
    auto record = [&](std::string a) {
        std::lock_guard lock(m);
        answers.push_back(std::move(a));
        changed.notify_all();
    };
    // Four waits against one thread per pool: if a wait kept a shared thread, the count could not
    // reach 4 and the check below would fail after 10 s.
    for (int i = 0; i < 4; ++i) {
        rt->spawn("long", [&, i] {
            auto r = run_blocking<int>(*rt, "long wait", [&, i]() -> Result<int> {
                std::unique_lock lock(m);
                ++waiting;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
                return i;
            });
            // A wait that failed would be recorded as "long -1" and show up in the final
            // comparison. The index is captured by value because the loop has moved on by the time
            // the task runs.
            record(fmt::format("long {}", r.value_or(-1)));
        });
    }
    {
        // The light tasks are posted only once all four waits are known to be under way; otherwise
        // they might pass simply by running first.
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting == 4; }));
    }
    rt->spawn("light", [&] {
        auto r = run_blocking<int>(*rt, "light", []() -> Result<int> { return 7; });
        record(fmt::format("light {}", r.value_or(-1)));
    });
    rt->spawn_blocking("blocking", [&] { record("blocking"); });
    {
        std::unique_lock lock(m);
        // Both light answers must arrive while released is still false. They are compared as a set
        // because the two pools finish in no fixed order.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return answers.size() == 2; })) << answers.size();
        EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()), (std::set<std::string>{"light 7", "blocking"}));
        released = true;
        changed.notify_all();
    }
    // Waits for the released tasks to record their answers, which lets the next check read them
    // without the lock. The guard's own shutdown follows at the end, so a second call must be
    // harmless.
    rt->shutdown();
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()),
              (std::set<std::string>{"light 7", "blocking", "long 0", "long 1", "long 2", "long 3"}));
}

// A wait inside a wait leaves the pool once, and the time limit still answers.
TEST(TaskRuntime, NestedWaitsAndTheLimitKeepTheirAnswers) {
    using namespace std::chrono_literals;
    auto rt = make_thread_pool_runtime(1, 1);
    std::promise<std::string> answer;
    rt->spawn("outer", [&] {
        // Marks the task as waiting before run_blocking begins its own wait inside it, which gives
        // the nesting under test.
        TaskRuntime::Waiting around(*rt, "outer wait");
        // The work takes 300 ms against a limit of 20 ms, so the limit answers first. The last
        // function turns the cause into the error text the test compares.
        auto late = run_blocking<int>(*rt, "slow", []() -> Result<int> {
            std::this_thread::sleep_for(300ms);
            return 1;
        }, 20ms, [](std::string_view cause) { return fmt::format("slow: {}", cause); });
        answer.set_value(late ? "ok" : late.error().message);
    });
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "slow: it did not finish in time");
    std::promise<void> light;
    // Shows that the async pool can still take work after the nested waits have ended.
    rt->spawn("light", [&] { light.set_value(); });
    EXPECT_EQ(light.get_future().wait_for(10s), std::future_status::ready);
    rt->shutdown();
}

// After a wait grew the pools, their extra threads retire once idle, but never the last ones: a
// task posted after a quiet spell still runs, on either pool, as often as that happens.
TEST(TaskRuntime, TasksStillRunAfterTheThreadsAWaitAddedHaveRetired) {
    using namespace std::chrono_literals;
    // The third argument is how long an idle thread is kept. The 400 ms pause below is eight times
    // as long, enough for the added threads to go.
    auto rt = make_thread_pool_runtime(1, 1, 50ms);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::promise<void> waited;
        rt->spawn("waits", [&] {
            (void)run_blocking<int>(*rt, "short wait", []() -> Result<int> {
                std::this_thread::sleep_for(20ms);
                return 1;
            });
            waited.set_value();
        });
        ASSERT_EQ(waited.get_future().wait_for(10s), std::future_status::ready);
        // Every thread idles well beyond its keep-alive.
        std::this_thread::sleep_for(400ms);
        std::promise<void> light, blocking;
        rt->spawn("light", [&] { light.set_value(); });
        rt->spawn_blocking("blocking", [&] { blocking.set_value(); });
        ASSERT_EQ(light.get_future().wait_for(10s), std::future_status::ready) << "the async pool has no thread left";
        ASSERT_EQ(blocking.get_future().wait_for(10s), std::future_status::ready) << "the blocking pool has no thread left";
    }
    rt->shutdown();
}

// A limit on the timers' clock: only time on that clock passes it, measured from before the task
// starts, and an answered wait leaves no timer behind.
TEST(TaskRuntime, ALimitOnTimersPassesOnlyWithTheirClock) {
    using namespace std::chrono_literals;
    // One task run under an optional limit. The answer is either the returned number as text or
    // the error message, so one comparison covers both outcomes.
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> limit;
        Duration task_takes;  // on the virtual clock
        bool task_throws;
        std::string answer;
    };
    const Case cases[] = {
        {"past the limit", 10min, 11min, false, "task: it did not finish in time"},
        {"within the limit", 10min, 9min, false, "7"},
        {"no limit", std::nullopt, 60min, false, "7"},
        {"a task that throws", 10min, 1min, true, "task: broken"},
    };
    auto rt = make_thread_pool_runtime(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Time in a case passes only when its task advances this clock, so limits of minutes are
        // tested without waiting for them.
        ManualClock clock;
        VirtualTimerService timers(clock);
        // A task the limit passed runs on after the answer; the case's clock and timers must
        // outlive it, or its advance would reach the next case's.
        auto ended = std::make_shared<std::promise<void>>();
        auto r = run_blocking<int>(
            *rt, "task",
            [&, ended]() -> Result<int> {
                // Signals from its destructor, so the end of the task is reported when it throws
                // as well as when it returns.
                struct End {
                    std::shared_ptr<std::promise<void>> p;
                    ~End() { p->set_value(); }
                } end{ended};
                // Moves the clock from inside the task: 11 minutes pass the 10 minute limit and
                // its error is the answer, although the task goes on to return 7; 9 minutes do
                // not, and the 7 is delivered.
                timers.advance(c.task_takes);
                if (c.task_throws) throw std::runtime_error("broken");
                return 7;
            },
            c.limit, [](std::string_view cause) { return fmt::format("task: {}", cause); }, &timers);
        // Waits in real time for the task itself, not just its answer, before the clock and timers
        // it refers to go out of scope.
        ASSERT_EQ(ended->get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.answer);
        EXPECT_EQ(timers.pending(), 0u);
    }
    rt->shutdown();
}

}  // namespace
}  // namespace quillo::shell
