/*
 * Starts real child processes and checks how they are fed, read, waited for and ended. The child
 * is a helper program whose first argument picks its behaviour, and it must sit next to the test
 * binary. Where only the final result matters, a test uses proc::run; where it needs the pid or
 * must act while the child lives, it calls spawn and works on the returned child. Some tests
 * change the environment, the signal mask or the SIGPIPE action of the whole test process or
 * thread, so the order of setting, running and restoring matters.
 */
#include "quillo/common/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace proc = quillo::process;
using quillo::testing::helper_path;

// Fields other than program and args keep their defaults, so a test sets only what it is about.
proc::SpawnOptions child_opts(std::vector<std::string> args) {
    proc::SpawnOptions o;
    o.program = helper_path("child");
    o.args = std::move(args);
    return o;
}

// A final newline adds no empty entry: "0\n1\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// True when pid is no longer ours to wait for: reaped, no zombie left.
bool reaped(pid_t pid) {
    // With WNOHANG, waitpid gives 0 for a child still running and the pid for a zombie. In the
    // zombie case this call reaps it, so a second call would then return true.
    int raw;
    return ::waitpid(pid, &raw, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, CommunicateWritesInputAndCollectsOutput) {
    auto out = proc::run(child_opts({"echo"}), "hello\nworld");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, "hello\nworld");
    EXPECT_EQ(out->err, "");
    EXPECT_FALSE(out->timed_out);
}

TEST(Process, LargeInputAndOutputAtOnceDoNotDeadlock) {
    // 8 MiB through a 64 KiB pipe each way: input must be written while output is read.
    std::string input(8 << 20, 'q');
    // Scatters letters that depend on the position, so lost or reordered chunks change the result.
    // At index 4099, for example, 4099 % 26 is 17, which puts an 'r' among the 'q's.
    for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
    auto out = proc::run(child_opts({"echo"}), input, {.time_limit = 30'000ms});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out.size(), input.size());
    // Compared as a bool so that a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(out->out == input);
}

TEST(Process, FloodOnBothStreamsDoesNotDeadlock) {
    proc::CommunicateOptions c;
    // Twice the 4 MiB the child writes to each stream, so neither cap is reached.
    c.stdout_cap = c.stderr_cap = 8 << 20;
    c.time_limit = 30'000ms;
    auto out = proc::run(child_opts({"flood", std::to_string(4 << 20)}), {}, c);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success()) << out->status.describe();
    EXPECT_EQ(out->out.size(), 4u << 20);
    EXPECT_EQ(out->err.size(), 4u << 20);
    EXPECT_FALSE(out->out_truncated);
    EXPECT_FALSE(out->err_truncated);
    // Counting every byte shows that nothing from the other stream, which carries 'o', got mixed
    // in.
    EXPECT_EQ(std::count(out->err.begin(), out->err.end(), 'e'), 4 << 20);
}

TEST(Process, OutputCapsKeepTheStartAndKeepDraining) {
    proc::CommunicateOptions c;
    // The two caps differ, so swapping them would be noticed.
    c.stdout_cap = 1000;
    c.stderr_cap = 10;
    c.time_limit = 30'000ms;
    auto out = proc::run(child_opts({"flood", std::to_string(1 << 20)}), {}, c);
    ASSERT_TRUE(out) << out.error().message;
    // The child could finish only because the rest was read and dropped.
    EXPECT_TRUE(out->status.success()) << out->status.describe();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->out, std::string(1000, 'o'));
    EXPECT_EQ(out->err, std::string(10, 'e'));
    EXPECT_TRUE(out->out_truncated);
    EXPECT_TRUE(out->err_truncated);
}

TEST(Process, ChildIgnoringSigtermIsKilledAndReapedAfterItsLimit) {
    auto opts = child_opts({"ignore-term"});
    auto child = proc::spawn(opts);
    ASSERT_TRUE(child) << child.error().message;
    // Noted before communicate, because the check at the end needs the pid after the child is
    // gone.
    const pid_t pid = child->pid();
    const auto start = std::chrono::steady_clock::now();
    auto out = child->communicate({}, {.time_limit = 300ms, .kill_grace = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->timed_out);
    EXPECT_TRUE(out->status.signaled());
    EXPECT_EQ(out->status.signal, SIGKILL) << "SIGTERM was ignored, so SIGKILL ended it";
    // Output written before the kill is still returned.
    EXPECT_EQ(out->out, "ready\n");
    // 300 ms up to SIGTERM plus 300 ms of grace up to SIGKILL make the lower bound. The upper one
    // is loose to allow for a slow machine.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(reaped(pid));
}

TEST(Process, TerminateEscalatesToSigkill) {
    auto child = proc::spawn(child_opts({"ignore-term"}));
    ASSERT_TRUE(child);
    std::string ready;
    char buf[16];
    // Waits until the child says it is ready; a SIGTERM sent before it ignores the signal would
    // end it and the test would see the wrong signal. A read may return part of the line, hence
    // the loop, and end of file fails the test.
    while (ready.find('\n') == std::string::npos) {
        auto n = quillo::read_some(child->stdout_pipe().get(), buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        ready.append(buf, *n);
    }
    const pid_t pid = child->pid();
    auto st = child->terminate(200ms);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(reaped(pid));

    // The sleep of 10000 outlasts the grace of 5000 ms, so the child cannot simply have finished
    // by itself.
    auto polite = proc::spawn(child_opts({"sleep", "10000"}));
    ASSERT_TRUE(polite);
    auto st2 = polite->terminate(5000ms);
    ASSERT_TRUE(st2);
    EXPECT_EQ(st2->signal, SIGTERM) << "a child that honours SIGTERM is not killed harder";
}

TEST(Process, ExitStatusAndSignalAreKeptApart) {
    struct Case {
        std::vector<std::string> args;
        proc::ExitStatus want;
        const char* text;
    };
    // 137 is 128 + 9, the number a shell reports for a child killed by signal 9. Here it must stay
    // an ordinary exit code, distinct from the real signal 9 in the next case.
    const Case cases[] = {
        {{"exit", "0"}, {proc::ExitStatus::Kind::exited, 0, 0}, "exit status 0"},
        {{"exit", "3"}, {proc::ExitStatus::Kind::exited, 3, 0}, "exit status 3"},
        {{"exit", "137"}, {proc::ExitStatus::Kind::exited, 137, 0}, "exit status 137"},
        {{"raise", "9"}, {proc::ExitStatus::Kind::signaled, 0, 9}, "signal 9 (Killed)"},
        {{"raise", "15"}, {proc::ExitStatus::Kind::signaled, 0, 15}, "signal 15 (Terminated)"},
    };
    for (const auto& c : cases) {
        auto out = proc::run(child_opts(c.args));
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status, c.want) << c.text;
        EXPECT_EQ(out->status.describe(), c.text);
        // The kind has to be checked too, since a signaled status also carries code 0.
        EXPECT_EQ(out->status.success(), c.want.kind == proc::ExitStatus::Kind::exited && c.want.code == 0);
    }
}

TEST(Process, ChildSeesOnlyItsStandardStreamsAndTheOneInheritedDescriptor) {
    // Descriptors without close-on-exec, as a careless library might leave them.
    quillo::UniqueFd leaky(::open("/dev/null", O_RDONLY));
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    quillo::UniqueFd leaky_r(raw[0]), leaky_w(raw[1]);
    ASSERT_TRUE(leaky);

    auto none = proc::run(child_opts({"fds"}));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(lines_of(none->out), (std::vector<std::string>{"0", "1", "2"}));

    // The number in the child is chosen independently of the parent's. Low ones such as 3 may
    // already be open in the parent.
    for (int at : {3, 7, 40}) {
        auto p = quillo::make_pipe();
        ASSERT_TRUE(p);
        auto o = child_opts({"fds"});
        // The first number is the descriptor in the parent, the second the one the child sees.
        o.extra_fd = proc::InheritedFd{p->read.get(), at};
        auto out = proc::run(o);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(lines_of(out->out), (std::vector<std::string>{"0", "1", "2", std::to_string(at)})) << "at " << at;
    }
}

TEST(Process, InheritedDescriptorCarriesData) {
    // Also when its number in the child is the number it already has in the parent.
    auto p = quillo::make_pipe();
    ASSERT_TRUE(p);
    // Five bytes fit in the pipe's buffer, so writing before there is a reader does not block.
    ASSERT_TRUE(quillo::write_all(p->write.get(), "frame"));
    // While the parent holds the write end the pipe has no end of file, and a child reading to the
    // end would hang.
    p->write.reset();
    const int same = p->read.get();
    auto o = child_opts({"read-fd", std::to_string(same)});
    // dup2 onto the same number does nothing and leaves close-on-exec set, so this case needs the
    // flag cleared separately.
    o.extra_fd = proc::InheritedFd{same, same};
    auto out = proc::run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success()) << out->status.describe();
    EXPECT_EQ(out->out, "frame");
}

TEST(Process, InheritedDescriptorMayNotReplaceAStandardStream) {
    auto o = child_opts({"fds"});
    // Number 1 would take the place of the child's stdout, so spawn has to fail.
    o.extra_fd = proc::InheritedFd{0, 1};
    EXPECT_FALSE(proc::spawn(o));
}

TEST(Process, EnvironmentIsScrubbedToTheAllowList) {
    ::setenv("QUILLO_TEST_SECRET", "do-not-pass", 1);
    ::setenv("LC_QUILLO_TEST", "kept-by-pattern", 1);
    auto o = child_opts({"env"});
    // A trailing star matches by prefix, and set adds EXTRA although it is not on the list. The
    // test variables stay set until the run is over, so it does not matter when the parent's
    // environment is read.
    o.env = proc::Environment::scrubbed({"PATH", "LC_*"}).set("EXTRA", "1");
    auto out = proc::run(o);
    ::unsetenv("QUILLO_TEST_SECRET");
    ::unsetenv("LC_QUILLO_TEST");
    ASSERT_TRUE(out) << out.error().message;
    std::set<std::string> names;
    for (const auto& line : lines_of(out->out)) names.insert(line.substr(0, line.find('=')));
    EXPECT_FALSE(names.contains("QUILLO_TEST_SECRET"));
    EXPECT_FALSE(names.contains("HOME"));
    EXPECT_TRUE(names.contains("LC_QUILLO_TEST"));
    EXPECT_TRUE(names.contains("EXTRA"));
    // Also catches variables that neither the list nor set asked for.
    for (const auto& n : names) EXPECT_TRUE(n == "PATH" || n == "EXTRA" || n.starts_with("LC_")) << n;
}

TEST(Process, DefaultEnvironmentDropsUnlistedVariables) {
    ::setenv("QUILLO_TEST_TOKEN", "secret", 1);
    auto out = proc::run(child_opts({"env"}));
    ::unsetenv("QUILLO_TEST_TOKEN");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.find("QUILLO_TEST_TOKEN"), std::string::npos);
}

TEST(Process, ExactEnvironmentIsExactlyThat) {
    auto o = child_opts({"env"});
    // Changes apply on top of the exact list: A is removed again and C is added, with nothing
    // taken from the parent.
    o.env = proc::Environment::exact({{"A", "1"}, {"B", "two words"}}).unset("A").set("C", "3");
    auto out = proc::run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "B=two words\nC=3\n");
}

TEST(Process, ChildGetsDefaultSigpipeAndAnEmptyMask) {
    ::signal(SIGPIPE, SIG_IGN);
    // Ignored signals and the calling thread's mask both survive exec, so without a reset in spawn
    // the child would inherit them. The old mask is restored before the assertion can leave the
    // test.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    auto out = proc::run(child_opts({"sigpipe"}));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "default unblocked\n");
}

TEST(Process, StartFailuresAreErrors) {
    // A failed exec has to come back as an error from spawn, not as the exit status of a child. A
    // path with a slash is tried as it is, while a bare name is searched for and has its own
    // message.
    proc::SpawnOptions absent;
    absent.program = "/nonexistent/quillo-helper";
    auto missing = proc::spawn(absent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not start /nonexistent/quillo-helper: No such file or directory");

    proc::SpawnOptions not_found;
    not_found.program = "quillo-no-such-program-anywhere";
    auto nf = proc::spawn(not_found);
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error().message, "Could not find program quillo-no-such-program-anywhere.");

    auto o = child_opts({"cwd"});
    o.cwd = "/nonexistent-folder";
    EXPECT_FALSE(proc::spawn(o));
}

TEST(Process, ProgramIsFoundOnThePathArgv0AndCwd) {
    proc::SpawnOptions o;
    o.program = "true";
    auto t = proc::run(o);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->status.success());

    auto a = child_opts({"argv0"});
    // Changes only the name the child is given; the file to run still comes from program.
    a.argv0 = "quillo-screenshot";
    auto out = proc::run(a);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "quillo-screenshot\n");

    quillo::testing::TempDir dir;
    auto c = child_opts({"cwd"});
    c.cwd = dir.path();
    auto cwd = proc::run(c);
    ASSERT_TRUE(cwd);
    // The temporary folder may be reached through a symbolic link, so the expected text is its
    // resolved path.
    EXPECT_EQ(cwd->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, GrandchildHoldingThePipesDoesNotHoldUpTheWait) {
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the write ends open, so end of file does not come when the child exits.
    // Reading goes on for at most 200 ms after that. Finishing in under 10 s shows that the 20 s
    // limit was not what ended the wait.
    auto out = proc::run(child_opts({"grandchild"}), {}, {.time_limit = 20'000ms, .drain_after_exit = 200ms});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, "parent done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, CancelFlagEndsTheChild) {
    std::atomic<bool> cancel{false};
    std::thread flip([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    auto out = proc::run(child_opts({"sleep", "20000"}), {}, {.time_limit = 30'000ms, .cancel = &cancel});
    // Joined before the assertion, because destroying a joinable thread terminates the program.
    flip.join();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->canceled);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->status.signal, SIGTERM);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
    // Declared outside the block so that it can be checked after the child's destructor has run.
    pid_t pid;
    {
        auto child = proc::spawn(child_opts({"ignore-term"}));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(reaped(pid));
}

TEST(Process, WaitForHasALimitAndTryWaitNeverBlocks) {
    auto child = proc::spawn(child_opts({"sleep", "300"}));
    ASSERT_TRUE(child);
    auto now = child->try_wait();
    ASSERT_TRUE(now);
    // The outer result tells whether the call worked; an empty inner value means the child is
    // still running.
    EXPECT_FALSE(now->has_value());
    auto short_wait = child->wait_for(20ms);
    ASSERT_TRUE(short_wait);
    EXPECT_FALSE(short_wait->has_value());
    auto long_wait = child->wait_for(10'000ms);
    ASSERT_TRUE(long_wait && long_wait->has_value());
    EXPECT_TRUE((*long_wait)->success());
    EXPECT_FALSE(child->running());
    // The system may have given the pid to another process by now, so no signal may be sent to it.
    EXPECT_TRUE(child->kill(SIGKILL)) << "signalling a reaped child is a no-op";
}

TEST(Process, ChildThatStopsReadingDoesNotKillUsWithSigpipe) {
    ::signal(SIGPIPE, SIG_DFL);  // even without the program-wide set-up
    // 4 MiB is more than the pipe holds, so the parent is still writing when the child exits, and
    // the write fails with EPIPE.
    auto out = proc::run(child_opts({"exit", "0"}), std::string(4 << 20, 'x'));
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
}

TEST(Process, ReadAvailableOnANonBlockingPipe) {
    // Three outcomes are told apart: an empty value for no data yet, a positive count for bytes
    // appended to got, and 0 for end of file.
    auto p = quillo::make_pipe(O_NONBLOCK);
    ASSERT_TRUE(p);
    std::string got;
    auto none = proc::read_available(p->read.get(), got);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(quillo::write_all(p->write.get(), "abc"));
    auto some = proc::read_available(p->read.get(), got);
    ASSERT_TRUE(some && some->has_value());
    EXPECT_EQ(**some, 3u);
    p->write.reset();
    auto eof = proc::read_available(p->read.get(), got);
    ASSERT_TRUE(eof && eof->has_value());
    EXPECT_EQ(**eof, 0u);
    EXPECT_EQ(got, "abc");
}

}  // namespace
