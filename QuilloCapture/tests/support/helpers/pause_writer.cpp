// Stands in for the desktop program rewriting a pause state file: holds the exclusive lock,
// leaves a half-written file in place for a while, then completes it and lets go.
//
//   capture_pause_writer STOP_FILE HOLD_MS JSON
//
// Prints "locked" once it holds the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool writeInPlace(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: capture_pause_writer STOP_FILE HOLD_MS JSON\n");
        return 2;
    }
    const std::string stop = argv[1];
    const int holdMs = std::atoi(argv[2]);
    const std::string json = argv[3];

    int lock = ::open((stop + ".pause.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 1;
    // Half of the new content: a reader that ignored the lock would fail on it.
    if (!writeInPlace(stop + ".pause.json", json.substr(0, json.size() / 2))) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    if (!writeInPlace(stop + ".pause.json", json)) return 1;
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return 0;
}
