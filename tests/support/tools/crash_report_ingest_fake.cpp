// The crash-report ingest fake as a program, for test suites outside C++ (the pages' browser
// tests): prints {"dsn": ...} on its first line, then one JSON line per envelope, and exits when
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "support/crash_report_ingest.h"

int main() {
    auto ingest = quillo::test::CrashReportIngest::start(false);
    if (!ingest) {
        std::fprintf(stderr, "crash-report ingest fake: %s\n", ingest.error().message.c_str());
        return 1;
    }
    std::mutex out;
    (*ingest)->on_envelope([&out](const quillo::test::Envelope& e) {
        std::lock_guard lock(out);
        std::cout << e.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    });
    {
        std::lock_guard lock(out);
        std::cout << nlohmann::json{{"dsn", (*ingest)->dsn()}}.dump() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
