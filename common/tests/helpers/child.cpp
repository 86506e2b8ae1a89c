// A child program whose behaviour the process tests choose with its first argument.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

// write may take only part of the data: if 5000 of 8192 bytes go out, p moves on by 5000 and n
// drops to 3192. A call interrupted by a signal is repeated. Other errors end the process at once
// with status 3.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Goes past the stdio buffers, so the text is out before a later sleep, fork or exit.
void say(std::string_view s) { write_all(1, s.data(), s.size()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string_view cmd = argv[1];
    if (cmd == "fds") {
        // Open descriptors, except the one that lists them.
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 4;
        int own = ::dirfd(d);
        std::string out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == own) continue;
            out += e->d_name;
            out += '\n';
        }
        ::closedir(d);
        say(out);
        return 0;
    }
    if (cmd == "env") {
        for (char** e = environ; *e; ++e) {
            say(*e);
            say("\n");
        }
        return 0;
    }
    if (cmd == "echo") {  // stdin to stdout
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR) continue;
                return 5;
            }
            write_all(1, buf, static_cast<size_t>(n));
        }
    }
    if (cmd == "flood" && argc >= 3) {  // N bytes on each of stdout and stderr, in turns
        size_t total = std::strtoull(argv[2], nullptr, 10);
        std::string chunk(4096, 'o');
        std::string echunk(4096, 'e');
        // Both streams grow in step: a total of 10000 goes out in rounds of 4096, 4096 and 1808. A
        // parent that drains only one pipe stalls this loop once the other is full.
        for (size_t done = 0; done < total;) {
            size_t n = std::min(chunk.size(), total - done);
            write_all(1, chunk.data(), n);
            write_all(2, echunk.data(), n);
            done += n;
        }
        return 0;
    }
    if (cmd == "ignore-term") {  // ignores SIGTERM, says so, then sleeps
        // Set before "ready" is printed, so a parent that has read the line can send SIGTERM
        // without a race.
        std::signal(SIGTERM, SIG_IGN);
        say("ready\n");
        // Ends after about ten minutes, so a forgotten child does not stay for ever.
        for (int i = 0; i < 600; ++i) ::sleep(1);
        return 0;
    }
    if (cmd == "sleep" && argc >= 3) {
        ::usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    // Only the low eight bits reach the parent, so 256 would arrive as 0.
    if (cmd == "exit" && argc >= 3) return std::atoi(argv[2]);
    if (cmd == "raise" && argc >= 3) {
        // An ignored signal stays ignored across exec. Without the default action the raise could
        // return, and the child would exit with 0.
        std::signal(std::atoi(argv[2]), SIG_DFL);
        ::raise(std::atoi(argv[2]));
        return 0;
    }
    if (cmd == "sigpipe") {  // the SIGPIPE disposition and mask we were started with
        // Both calls below pass no new setting and so only query. The mask and an ignored
        // disposition survive exec, which makes them visible here.
        struct sigaction sa {};
        ::sigaction(SIGPIPE, nullptr, &sa);
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        say(sa.sa_handler == SIG_IGN ? "ignored" : "default");
        say(sigismember(&mask, SIGPIPE) ? " blocked\n" : " unblocked\n");
        return 0;
    }
    if (cmd == "grandchild") {  // leaves a grandchild holding stdout and stderr open
        // The parent returns without waiting. The forked process keeps its copies of the
        // descriptors, so a reader of the pipes sees no end of file until it exits, about 30
        // seconds later.
        if (::fork() == 0) {
            for (int i = 0; i < 30; ++i) ::sleep(1);
            std::_Exit(0);
        }
        say("parent done\n");
        return 0;
    }
    if (cmd == "cwd") {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return 6;
        say(buf);
        say("\n");
        return 0;
    }
    if (cmd == "argv0") {
        say(argv[0]);
        say("\n");
        return 0;
    }
    if (cmd == "read-fd" && argc >= 3) {  // copies descriptor N to stdout
        int fd = std::atoi(argv[2]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) write_all(1, buf, static_cast<size_t>(n));
        // 0 is the end of file; a negative n, as for a descriptor that is not open, gives 7.
        return n == 0 ? 0 : 7;
    }
    // Reached by an unknown command and by a known one without its argument, such as "sleep"
    // alone.
    return 2;
}
