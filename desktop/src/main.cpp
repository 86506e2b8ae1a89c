// quillo-desktop entry: the worker switch, or the application.
#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view kWorkerSwitch = "--screenshot-embedding-worker";

int run_worker() {
    // The embedding worker loop is not wired in yet: consume requests until end of input.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int run_application(int, char**) {
    std::fputs("quillo-desktop: the application shell is not built yet\n", stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == kWorkerSwitch) return run_worker();
    }
    return run_application(argc, argv);
}
