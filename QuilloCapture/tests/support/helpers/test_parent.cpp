// Stands in for the desktop program in tests: installed as "quillo-desktop" in an application
// folder, it starts the program it is given as its child (standard streams shared) and exits
// with the child's status.
//
//   quillo-desktop [--traced] <program> [args...]
//
// --traced: a helper process attaches to us with ptrace first, as a debugger would.
// QUILLO_TEST_PARENT_PIDFILE: the child's process id is written there once it runs.
// SIGTERM is passed on to the child and the parent ends with it, as the one process it stands
// in for would: whoever reaps the parent knows the child is gone too.
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile pid_t g_child = 0;

void forward_term(int) {
    if (g_child > 0) kill(g_child, SIGTERM);
}

// Attaches to the parent and keeps it running until it exits. Writes one byte when attached.
[[noreturn]] void tracer(pid_t target, int ready) {
    if (ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "test_parent: ptrace: %s\n", std::strerror(errno));
        _exit(2);
    }
    char ok = 1;
    (void)!write(ready, &ok, 1);
    close(ready);
    for (;;) {
        int status = 0;
        pid_t got = waitpid(target, &status, __WALL);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
        if (WIFSTOPPED(status)) {
            int sig = WSTOPSIG(status);
            // Group-stop and event stops carry no signal to pass on.
            if ((status >> 16) != 0 || sig == SIGTRAP) sig = 0;
            ptrace(PTRACE_CONT, target, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool traced = false;
    if (argc > 1 && std::strcmp(argv[1], "--traced") == 0) {
        traced = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: quillo-desktop [--traced] <program> [args...]\n");
        return 2;
    }
    if (traced) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return 2;
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // where Yama restricts attaching
        pid_t self = getpid();
        pid_t t = fork();
        if (t == 0) {
            close(pipefd[0]);
            tracer(self, pipefd[1]);
        }
        close(pipefd[1]);
        char ok = 0;
        if (read(pipefd[0], &ok, 1) != 1) return 2;
        close(pipefd[0]);
    }
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        std::vector<char*> args(argv + first, argv + argc);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "test_parent: exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    g_child = child;
    struct sigaction term {};
    term.sa_handler = forward_term;
    sigaction(SIGTERM, &term, nullptr);
    if (const char* pidfile = std::getenv("QUILLO_TEST_PARENT_PIDFILE")) {
        if (FILE* f = std::fopen(pidfile, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(child));
            std::fclose(f);
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
