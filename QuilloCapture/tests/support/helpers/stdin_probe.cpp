// Shows when the control-line reader notices that its parent is gone: the probe starts a child
// that waits on the shared standard input, then exits itself after the given milliseconds.
// Both print CLOCK_MONOTONIC milliseconds: "parent-exit <ms>" and "<event> <ms>".
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "protocol/StdinLineReader.h"

using namespace quillo::capture;

static long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int main(int argc, char** argv) {
    int exitAfter = argc > 1 ? std::atoi(argv[1]) : 100;
    pid_t child = fork();
    if (child == 0) {
        StdinLineReader reader;
        auto event = reader.next();
        const char* name = !event ? "error"
                           : event->kind == StdinLineEvent::Kind::parentExited ? "parentExited"
                           : event->kind == StdinLineEvent::Kind::closed       ? "closed"
                           : event->kind == StdinLineEvent::Kind::line         ? "line"
                                                                               : "unavailable";
        std::printf("%s %lld\n", name, nowMs());
        std::fflush(stdout);
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
    std::printf("parent-exit %lld\n", nowMs());
    std::fflush(stdout);
    _exit(0);
}
