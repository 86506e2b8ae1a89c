// Crash reports of the desktop program against a loopback ingest: a crash in a child process
// leaves a raw report, the next start sends it as one envelope; the DSN rules; the flush limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/crash_capture.h"
#include "app/crash_report_event.h"
#include "app/crash_reporting.h"
#include "app/run.h"
#include "support/https_test_server.h"
#include "support/temp_home.h"

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cr = crash_reporting;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(CrashReportingDsn, WhatCountsAsADsn) {
    struct Case {
        const char* dsn;
        const char* envelope_url;  // nullptr: refused
    } cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/4507", "https://o1.ingest.sentry.io/api/4507/envelope/"},
        {"https://key@host.example:8443/prefix/path/12", "https://host.example:8443/prefix/path/api/12/envelope/"},
        {"http://key@127.0.0.1:9000/3", "http://127.0.0.1:9000/api/3/envelope/"},
        {"http://key@localhost/3", "http://localhost/api/3/envelope/"},
        {"http://key@ingest.example/3", nullptr},  // plain HTTP only to this machine
        {"https://ingest.example/3", nullptr},      // no public key
        {"https://key:secret@ingest.example/3", nullptr},
        {"https://key@ingest.example/", nullptr},
        {"https://key@ingest.example/project", nullptr},
        {"https://key@ingest.example/3?x=1", nullptr},
        {"ftp://key@ingest.example/3", nullptr},
        {"not a dsn", nullptr},
    };
    for (const auto& c : cases) {
        auto d = cr::parse_dsn(c.dsn);
        SCOPED_TRACE(c.dsn);
        if (c.envelope_url) {
            ASSERT_TRUE(d.has_value()) << d.error().message;
            EXPECT_EQ(d->envelope_url(), c.envelope_url);
        } else {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error().message, "the crash-report DSN value is invalid");
        }
    }
}

TEST(CrashReportingDsn, WhiteSpaceOnlyTurnsReportingOffAndAnInvalidOneIsRefused) {
    auto off = cr::start(" \n\t\n ", cr::Options{});
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(*off, nullptr);
    auto bad = cr::start("  https://ingest.example/3  ", cr::Options{});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "the crash-report DSN value is invalid");
}

TEST(CrashReportEvent, DebugIdIsTheBuildIdAsALittleEndianGuid) {
    EXPECT_EQ(crash_report_event::debug_id_from_build_id("0102030405060708090a0b0c0d0e0f1011121314"),
              "04030201-0605-0807-090a-0b0c0d0e0f10");
    EXPECT_EQ(cr::release_name(), "quillo-desktop@0.5.200");
}

// What is kept of one page breadcrumb: a page may hand over anything, the store stays bounded.
TEST(CrashBreadcrumbs, WhatIsKeptOfOneStaysWithinItsBound) {
    const std::string long_message = std::string(cr::kMaxBreadcrumbBytes / 2 - 1, 'a') + "\u00e9 and more";
    const json big_data = {{"body", std::string(cr::kMaxBreadcrumbBytes, 'b')}};
    struct Case {
        const char* name;
        json in;
        json kept;  // without the timestamp
    } cases[] = {
        {"as recorded", {{"timestamp", 1.5}, {"category", "console"}, {"level", "error"}, {"message", "boom"}, {"data", {{"n", 1}}}},
         {{"category", "console"}, {"level", "error"}, {"message", "boom"}, {"data", {{"n", 1}}}}},
        // Never inside a code point: the cut falls on the é's second byte.
        {"a long message is cut", {{"category", "console"}, {"message", long_message}},
         {{"category", "console"}, {"message", std::string(cr::kMaxBreadcrumbBytes / 2 - 1, 'a')}}},
        {"data too large goes", {{"category", "fetch"}, {"type", "http"}, {"data", big_data}}, {{"category", "fetch"}, {"type", "http"}}},
        {"what is not a breadcrumb's goes", {{"category", 7}, {"message", {{"x", 1}}}, {"event_id", "e"}, {"data", "text"}}, json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json kept = cr::bounded_breadcrumb(c.in);
        ASSERT_TRUE(kept["timestamp"].is_number());
        if (c.in.contains("timestamp")) {
            EXPECT_EQ(kept["timestamp"], c.in["timestamp"]);
        } else {
            EXPECT_GT(kept["timestamp"].get<double>(), 1.7e9);
        }
        kept.erase("timestamp");
        EXPECT_EQ(kept, c.kept);
        EXPECT_LE(cr::bounded_breadcrumb(c.in).dump().size(), cr::kMaxBreadcrumbBytes);
    }
}

// A report carries the newest breadcrumbs that fit its buffer; a line that does not read as one
// is left out and the report still counts.
TEST(CrashReportEvent, AReportCarriesTheNewestBreadcrumbsThatFit) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) lines.push_back(json{{"message", fmt::format("{:04} {}", i, std::string(1000, 'x'))}}.dump());
    crash_capture::set_breadcrumbs(lines);
    auto report = crash_report_event::parse_raw(crash_capture::raw_report_now("Error", "now"));
    crash_capture::set_breadcrumbs({});
    ASSERT_TRUE(report) << report.error().message;
    const std::size_t fit = crash_capture::kBreadcrumbBytes / (lines.front().size() + std::string_view("breadcrumb \n").size());
    ASSERT_EQ(report->breadcrumbs.size(), fit);
    EXPECT_EQ(report->breadcrumbs.back()["message"].get<std::string>().substr(0, 4), "0399");
    EXPECT_EQ(report->breadcrumbs.front()["message"].get<std::string>().substr(0, 4), fmt::format("{:04}", 400 - fit));
    EXPECT_FALSE(report->frames.empty());

    auto read = crash_report_event::parse_raw("quillo-crash 1\nsignal 11\nbreadcrumb {\"message\":\"a\"}\nbreadcrumb {broken\n"
                                              "breadcrumb [1]\nbreadcrumb {\"message\":\"b\"}\nmaps\n");
    ASSERT_TRUE(read);
    const json event = crash_report_event::make_event(*read, {"r", "e"});
    EXPECT_EQ(event["breadcrumbs"]["values"], json::parse(R"([{"message":"a"},{"message":"b"}])"));
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_FALSE(crash_report_event::make_event(crash_report_event::RawReport{}, {"r", "e"}).contains("breadcrumbs"));
}

struct Envelope {
    json header, item_header, event;
};

Envelope read_envelope(const std::string& body) {
    Envelope e;
    size_t a = body.find('\n');
    size_t b = body.find('\n', a + 1);
    e.header = json::parse(body.substr(0, a));
    e.item_header = json::parse(body.substr(a + 1, b - a - 1));
    e.event = json::parse(body.substr(b + 1, e.item_header["length"].get<size_t>()));
    return e;
}

class CrashReportingIngest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = test::HttpTestServer::start_http();
        ASSERT_TRUE(s.has_value()) << s.error().message;
        ingest_ = std::move(*s);
        ingest_->respond("POST", "/api/42/envelope/", 200, R"({"id":"x"})");
        dsn_ = std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(ingest_->port()) + "/42";
        options_.report_dir = home_.home() / "reports";
    }

    // Runs body in a child process with crash reporting on; answers how the child ended.
    int crash_in_child(void (*body)()) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto guard = cr::start(dsn_, options_);
            if (!guard || !*guard) ::_exit(3);
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    std::vector<Envelope> envelopes() {
        std::vector<Envelope> out;
        for (const auto& r : ingest_->requests()) {
            if (r.method == "POST") out.push_back(read_envelope(r.body));
        }
        return out;
    }

    test::TempHome home_;
    std::unique_ptr<test::HttpTestServer> ingest_;
    std::string dsn_;
    cr::Options options_;
};

}  // namespace

// Outside the anonymous namespace and through a volatile pointer, so the compiler keeps the fault.
[[gnu::noinline]] void quillo_test_crash_here() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

namespace {

void segfault_on_a_named_thread() {
    std::thread t([] {
        pthread_setname_np(pthread_self(), "quillo-crashy");
        quillo_test_crash_here();
    });
    t.join();
}

void throw_on_a_thread() {
    std::thread t([] { throw std::runtime_error("the disk went away"); });
    t.join();
}

TEST_F(CrashReportingIngest, AFatalSignalOnABackgroundThreadIsSentOnceAtTheNextStart) {
    int status = crash_in_child(segfault_on_a_named_thread);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // Nothing can be sent by the dying process.
    EXPECT_EQ(ingest_->request_count(), 0u);

    {
        auto guard = cr::start(dsn_, options_);
        ASSERT_TRUE(guard.has_value() && *guard);
        ASSERT_TRUE(ingest_->wait_for_requests(1, 10s));
    }
    auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    const auto req = ingest_->requests().front();
    EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_NE(req.header("X-Sentry-Auth").find(std::string("sentry_key=") + kKey), std::string::npos);

    const json& ev = all[0].event;
    EXPECT_EQ(all[0].header["event_id"], ev["event_id"]);
    EXPECT_EQ(all[0].item_header["type"], "event");
    EXPECT_EQ(ev["release"], "quillo-desktop@0.5.200");
    EXPECT_EQ(ev["environment"], "production");
    EXPECT_EQ(ev["level"], "fatal");
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "SIGSEGV");
    EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
    EXPECT_EQ(ex["mechanism"]["data"]["address"], "0x0");
    EXPECT_EQ(ev["threads"]["values"][0]["name"], "quillo-crashy");
    const json& frames = ex["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    // The crashing frame is last and symbolised from the test program's own symbols.
    EXPECT_NE(frames.back().value("function", "").find("quillo_test_crash_here"), std::string::npos) << frames.dump(1);
    EXPECT_NE(frames.back().value("filename", "").find("crash_reporting_test.cpp"), std::string::npos);
    bool program_image = false;
    for (const auto& img : ev["debug_meta"]["images"]) {
        if (img["code_file"].get<std::string>().ends_with("/desktop_tests")) {
            program_image = true;
            EXPECT_EQ(img["debug_id"].get<std::string>().size(), 36u);
            EXPECT_GT(img["image_size"].get<std::uint64_t>(), 0u);
        }
    }
    EXPECT_TRUE(program_image);
    // The report was sent once: a later start finds nothing.
    ingest_->clear_requests();
    {
        auto again = cr::start(dsn_, options_);
        ASSERT_TRUE(again.has_value() && *again);
    }
    EXPECT_EQ(ingest_->request_count(), 0u);
}

TEST_F(CrashReportingIngest, AnUncaughtExceptionOnAThreadCarriesItsTypeAndMessage) {
    int status = crash_in_child(throw_on_a_thread);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    {
        auto guard = cr::start(dsn_, options_);
        ASSERT_TRUE(guard.has_value() && *guard);
        ASSERT_TRUE(ingest_->wait_for_requests(1, 10s));
    }
    auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    const json& ex = all[0].event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "std::runtime_error");
    EXPECT_EQ(ex["value"], "the disk went away");
    EXPECT_EQ(ex["mechanism"]["type"], "terminate");
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
}

// The page breadcrumbs kept when a thread dies of a signal ride on its report, newest last.
TEST_F(CrashReportingIngest, PageBreadcrumbsRideOnTheReportOfAFatalSignal) {
    int status = crash_in_child([] {
        for (int i = 0; i < 104; ++i) {
            if (!cr::add_breadcrumb({{"category", "console"}, {"message", fmt::format("step {}", i)}})) ::_exit(4);
        }
        // A line break inside a message does not end the breadcrumb's line of the report.
        if (!cr::add_breadcrumb({{"category", "navigation"}, {"message", "two\nlines"}, {"data", {{"to", "quillo-app://localhost/"}}}})) ::_exit(4);
        segfault_on_a_named_thread();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    {
        auto guard = cr::start(dsn_, options_);
        ASSERT_TRUE(guard.has_value() && *guard);
        ASSERT_TRUE(ingest_->wait_for_requests(1, 10s));
    }
    auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event["exception"]["values"][0]["type"], "SIGSEGV");
    const json& crumbs = all[0].event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), cr::kMaxBreadcrumbs);
    EXPECT_EQ(crumbs.front()["message"], "step 5");
    EXPECT_EQ(crumbs[98]["message"], "step 103");
    EXPECT_EQ(crumbs.back()["message"], "two\nlines");
    EXPECT_EQ(crumbs.back()["data"]["to"], "quillo-app://localhost/");
    EXPECT_TRUE(crumbs.back()["timestamp"].is_number());
}

TEST_F(CrashReportingIngest, ASlowOrMissingIngestNeverHoldsExitPastTheFlushLimit) {
    ingest_->on_post("/api/42/envelope/", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(3s);
        res.status = 200;
    });
    options_.shutdown_wait = 300ms;
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "down" : "slow");
        ASSERT_EQ(WTERMSIG(crash_in_child(segfault_on_a_named_thread)), SIGSEGV);
        std::string dsn = down ? std::string("http://") + kKey + "@127.0.0.1:9/42" : dsn_;
        auto guard = cr::start(dsn, options_);
        ASSERT_TRUE(guard.has_value() && *guard);
        if (!down) {
            ASSERT_TRUE(ingest_->wait_for_requests(1, 10s));
        }
        auto before = std::chrono::steady_clock::now();
        guard->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    }
    EXPECT_EQ(cr::kShutdownWait, 2000ms);
}

TEST_F(CrashReportingIngest, AFatalErrorWithoutASignalIsSentBeforeExit) {
    auto guard = cr::start(dsn_, options_);
    ASSERT_TRUE(guard.has_value() && *guard);
    cr::capture_fatal_error("error while building Quillo: a plugin refused to initialise");
    // Sent within the flush limit, before the caller goes on to exit.
    ASSERT_EQ(ingest_->request_count(), 1u);
    auto all = envelopes();
    const json& ex = all[0].event["exception"]["values"][0];
    EXPECT_EQ(ex["value"], "error while building Quillo: a plugin refused to initialise");
    EXPECT_EQ(all[0].event["level"], "fatal");
}

}  // namespace
}  // namespace quillo::desktop

namespace quillo::desktop {
namespace {

// A fatal error of start-up or set-up (run::fatal, which every such path takes) ends the process
// with 101 only after its report went out.
TEST_F(CrashReportingIngest, AFatalExitOfStartUpSendsOneReportBeforeItEnds) {
    int status = crash_in_child([] { run::fatal("error: the application context failed while being created"); });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
    ASSERT_EQ(ingest_->request_count(), 1u);
    auto all = envelopes();
    const json& ex = all[0].event["exception"]["values"][0];
    EXPECT_EQ(ex["value"], "error: the application context failed while being created");
    EXPECT_EQ(all[0].event["level"], "fatal");
    // Nothing is left behind for the next start to send again.
    ingest_->clear_requests();
    {
        auto again = cr::start(dsn_, options_);
        ASSERT_TRUE(again.has_value() && *again);
    }
    EXPECT_EQ(ingest_->request_count(), 0u);
}

TEST_F(CrashReportingIngest, PageEnvelopesGoOutUnderOurDsnAndBreadcrumbsJoinNativeEvents) {
    EXPECT_EQ(cr::forward_page_envelope("{}\n").error().message, "Crash reporting is off.");
    auto guard = cr::start(dsn_, options_);
    ASSERT_TRUE(guard.has_value() && *guard);
    const std::string page = R"({"event_id":"abc","dsn":"https://placeholder@localhost/0"})"
                             "\n" R"({"type":"event","length":2})" "\n{}\n";
    ASSERT_TRUE(cr::forward_page_envelope(page).has_value());
    ASSERT_TRUE(ingest_->wait_for_requests(1, 10s));
    const auto body = ingest_->requests().front().body;
    EXPECT_EQ(json::parse(body.substr(0, body.find('\n')))["dsn"], dsn_);
    EXPECT_EQ(body.substr(body.find('\n')), "\n" R"({"type":"event","length":2})" "\n{}\n");

    for (int i = 0; i < 105; ++i) ASSERT_TRUE(cr::add_breadcrumb({{"message", fmt::format("step {}", i)}}).has_value());
    cr::capture_fatal_error("error while building Quillo: no display");
    ASSERT_EQ(ingest_->request_count(), 2u);
    auto all = envelopes();
    const json& crumbs = all[1].event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), cr::kMaxBreadcrumbs);
    EXPECT_EQ(crumbs.front()["message"], "step 5");
    EXPECT_EQ(crumbs.back()["message"], "step 104");
}

}  // namespace
}  // namespace quillo::desktop
