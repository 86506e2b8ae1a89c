// A crash of the real program under a test display: what its pages recorded in their web views
// reaches the report, which the next start sends to the crash-report service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/crash_report_ingest.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(CrashReportingEndToEnd, APagesBreadcrumbsReachTheReportOfACrashRedacted) {
    const fs::path pages = test::pages_e2e_desktop();
    if (!fs::exists(pages)) GTEST_SKIP() << pages << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto ingest = test::CrashReportIngest::start();
    ASSERT_TRUE(ingest) << ingest.error().message;
    test::TempHome home;
    const test::DesktopSessionOptions options{.program = pages,
                                              .home = home.home() / "user",
                                              .env = {{"QUILLO_TEST_CRASH_REPORT_DSN", (*ingest)->dsn()}}};
    const fs::path reports = options.home / ".cache/app.quillo.desktop/crash-reports";

    {
        auto session = test::DesktopSession::start(**display, options);
        ASSERT_TRUE(session) << session.error().message;
        auto& s = **session;
        // The main page writes its console line (secrets in it) before it reports, over the same
        // channel: once the report is in, the program holds the line's breadcrumb.
        auto report = s.page_report("main", "report:", 60s);
        ASSERT_TRUE(report) << report.error().message << "\noutput:\n" << s.err();
        ASSERT_EQ(::kill(s.pid(), SIGSEGV), 0);
        auto ended = s.wait_for_exit(20s);
        ASSERT_TRUE(ended && *ended) << "still running after SIGSEGV; output:\n" << s.err();
        EXPECT_TRUE((*ended)->signaled() && (*ended)->signal == SIGSEGV) << (*ended)->describe();
    }
    bool written = false;
    for (const auto& entry : fs::directory_iterator(reports)) written |= entry.path().extension() == ".raw";
    ASSERT_TRUE(written) << "no raw report in " << reports;
    EXPECT_TRUE((*ingest)->envelopes().empty());

    // The next start sends it.
    auto next = test::DesktopSession::start(**display, options);
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE((*ingest)->wait_for_envelopes(1, 30s)) << "nothing sent; output:\n" << (*next)->err();
    json event;
    for (const auto& e : (*ingest)->envelopes()) {
        for (const auto& item : e.items) {
            if (item.type == "event") event = item.payload;
        }
    }
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
    const json& crumbs = event["breadcrumbs"]["values"];
    ASSERT_TRUE(crumbs.is_array()) << event.dump(1).substr(0, 4000);
    const json* console = nullptr;
    bool opened_main = false;
    for (const auto& c : crumbs) {
        const std::string message = c.value("message", "");
        if (c["category"] == "console" && message.find("e2e console line") != std::string::npos) console = &c;
        if (c["category"] == "navigation" && c["data"].value("to", "") == "quillo-app://localhost/index.html") opened_main = true;
    }
    ASSERT_NE(console, nullptr) << crumbs.dump(1);
    EXPECT_EQ((*console)["level"], "warning");
    EXPECT_TRUE((*console)["timestamp"].is_number());
    EXPECT_EQ((*console)["message"].get<std::string>().rfind("e2e console line token=[redacted]", 0), 0u) << *console;
    EXPECT_TRUE(opened_main) << crumbs.dump(1);
    const std::string all = crumbs.dump();
    for (const char* secret : {"e2e-secret-value", "e2e-password", "someone@example.org"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace quillo::desktop
