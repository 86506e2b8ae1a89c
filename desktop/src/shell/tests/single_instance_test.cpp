/*
 * Exercises how one program instance per user is kept: the first start in a folder becomes primary
 * and listens on a Unix socket, and later starts connect to it and hand over their arguments and
 * working folder. Start outcomes are read from the returned role, while delivered handovers are
 * collected by a callback into a mutex-guarded list that the test waits on. Cases that need a
 * primary which cannot answer fork one into a child process and stop it there. The plugin cases
 * run the same decision through the application builder and check the exit code instead of the
 * role.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "shell/headless/headless_backend.h"
#include "shell/single_instance.h"
#include "quillo/common/file_lock.h"
#include "quillo/common/private_dir.h"
#include "support/temp_home.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the primary's callback delivers. The callback pushes under m and then notifies cv,
// so a waiting test sees the complete item.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Handover> items;

    // The predicate is tested before sleeping, so a handover that arrived before this call still
    // counts. Returns false if fewer than n items are there after 5 seconds.
    bool wait_for(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 5s, [&] { return items.size() >= n; });
    }
};

TEST(SingleInstance, SocketNameReplacesDotsAndDashes) {
    // Only the identifier is rewritten; the suffix added after it keeps its own dot.
    EXPECT_EQ(single_instance_socket_name("app.quillo-desktop"), "app_quillo_desktop_si.sock");
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndWorkingFolder) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    // Declared before the instance whose callback refers to it, so it is destroyed after that
    // instance.
    Received got;
    SingleInstance first(folder, "app.quillo.test");
    auto role = first.start({{"quillo-desktop"}, "/"}, [&](Handover h) {
        std::lock_guard lock(got.m);
        got.items.push_back(std::move(h));
        got.cv.notify_all();
    });
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::primary);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits: a directory's 040700 becomes 0700, meaning nobody but the
    // owner has access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance second(folder, "app.quillo.test");
    // No handler is passed, since this launch is expected to deliver its arguments rather than
    // receive any.
    auto second_role = second.start({{"quillo-desktop", "quillo://app/open"}, "/tmp"}, nullptr);
    ASSERT_TRUE(second_role) << second_role.error().message;
    EXPECT_EQ(*second_role, SingleInstance::Role::handed_over);
    // Must be an assertion: reading items[0] below is valid only once something has arrived.
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.items[0].args, (std::vector<std::string>{"quillo-desktop", "quillo://app/open"}));
    EXPECT_EQ(got.items[0].cwd, "/tmp");
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceDoesNotStopTheNextStart) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    fs::create_directories(folder);
    // Directory creation is subject to the umask, and a start refuses a folder that others can
    // enter, so the mode is set explicitly.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::path path = folder / single_instance_socket_name("app.quillo.test");
    // A socket bound and never served: what a killed instance leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it. With no
    // listener behind it, a connection is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Without the leftover file the start below would prove nothing.
    ASSERT_TRUE(fs::exists(path));

    SingleInstance next(folder, "app.quillo.test");
    auto role = next.start({{"quillo-desktop"}, "/"}, nullptr);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::primary);
    // The first instance is still alive here, so a handover shows that it really serves the socket
    // it took over.
    SingleInstance again(folder, "app.quillo.test");
    EXPECT_EQ(again.start({{"quillo-desktop"}, "/"}, nullptr).value(), SingleInstance::Role::handed_over);
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    fs::create_directories(folder);
    // Gives mode 0711: others can pass through the folder but not list it, and that alone must be
    // enough for a refusal.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    SingleInstance si(folder, "app.quillo.test");
    EXPECT_FALSE(si.start({{"quillo-desktop"}, "/"}, nullptr));
}

TEST(SingleInstance, MalformedMessagesAreAnsweredWithAnErrorAndNotDelivered) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    Received got;
    SingleInstance first(folder, "app.quillo.test");
    ASSERT_TRUE(first.start({{"q"}, "/"}, [&](Handover h) {
        std::lock_guard lock(got.m);
        got.items.push_back(std::move(h));
        got.cv.notify_all();
    }));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Valid JSON ended by a newline, but the arguments are numbers where strings are expected. The
    // length written leaves out the literal's terminating zero.
    const char msg[] = "{\"args\":[1,2],\"cwd\":\"/\"}\n";
    ASSERT_EQ(::write(fd, msg, sizeof msg - 1), static_cast<ssize_t>(sizeof msg - 1));
    char buf[16] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // A failed read returns -1, which is turned into length 0 so that the comparison fails instead
    // of building a string of a huge length.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "error\n");
    // Leaves time for a wrongly delivered message to reach the callback before the list is
    // checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(got.m);
    EXPECT_TRUE(got.items.empty());
}

// A primary instance in a child process of its own, so that it can be stopped with SIGSTOP.
class PrimaryProcess {
public:
    // Blocks until the child has finished its start and reported one byte, so primary() is settled
    // when the constructor returns. If the pipe or the fork fails, pid_ stays or becomes -1 and
    // primary() is false.
    PrimaryProcess(const fs::path& folder, const std::string& id) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // As in the program: answering a launch that already gave up must not end us.
            ::signal(SIGPIPE, SIG_IGN);
            // Lives until the child is killed, because the loop below never leaves this scope.
            SingleInstance primary(folder, id);
            auto role = primary.start({{"quillo-desktop"}, "/"}, [](Handover) {});
            char c = role && *role == SingleInstance::Role::primary ? 'p' : 'x';
            (void)!::write(ready[1], &c, 1);
            // Pause returns after a handled signal; the loop keeps the child from running on into
            // the parent's code.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own write end, so a child that dies before reporting gives end
        // of file here rather than an endless wait.
        if (pid_ > 0 && ::read(ready[0], &c, 1) == 1) primary_ = c == 'p';
        ::close(ready[0]);
    }
    ~PrimaryProcess() {
        // Killing pid -1 would signal every process this user may signal, so a failed fork must
        // stop here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool primary() const { return primary_; }
    // Call only after primary() was true, which guarantees a real child pid.
    void signal(int sig) const { ::kill(pid_, sig); }
    // Returns once the child has really stopped: a busy machine may otherwise let it answer one
    // more launch after the signal was sent.
    void stop() const {
        ::kill(pid_, SIGSTOP);
        // WUNTRACED makes the wait return on a stop; without it the wait would last until an exit
        // that a stopped child cannot reach.
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED);
    }

private:
    pid_t pid_ = -1;
    bool primary_ = false;
};

TEST(SingleInstance, AStoppedInstanceIsNeverJoinedByASecondPrimary) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    PrimaryProcess first(folder, "app.quillo.test");
    ASSERT_TRUE(first.primary());
    first.stop();

    // More launches than the listener's backlog holds: none of them waits past its limit or
    // takes the socket.
    for (int i = 0; i < 10; ++i) {
        SingleInstance late(folder, "app.quillo.test", 300ms);
        auto role = late.start({{"quillo-desktop", "quillo://app/open"}, "/"}, nullptr);
        ASSERT_TRUE(role) << role.error().message;
        // Running out of time is a role of its own, not an error, so the result still holds a
        // value.
        EXPECT_EQ(*role, SingleInstance::Role::unanswered);
        EXPECT_FALSE(late.why().empty());
    }

    // The stopped instance still owns the socket: once it runs again, launches hand over to it.
    first.signal(SIGCONT);
    SingleInstance after(folder, "app.quillo.test");
    auto role = after.start({{"quillo-desktop"}, "/"}, nullptr);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::handed_over) << after.why();
}

TEST(SingleInstance, AnUnansweredLaunchSaysSoAndEndsNonZero) {
    test::TempHome home;
    PrimaryProcess first(home.runtime_dir() / "quillo", "app.quillo.test");
    ASSERT_TRUE(first.primary());
    first.stop();

    HeadlessBackend backend;
    Builder builder;
    // The plugin receives an identifier but no folder, so it has to arrive by itself at the folder
    // where the child listens.
    builder.plugin(std::make_unique<SingleInstancePlugin>(
        "app.quillo.test", Handover{{"quillo-desktop"}, "/"}, [](Application&, Handover) {}, 300ms));
    ::testing::internal::CaptureStderr();
    auto built = builder.build(backend, AppContext{});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << built.error().message;
    // The build succeeds without an application; the caller is meant to end with the exit code
    // instead.
    EXPECT_EQ(built->app, nullptr);
    EXPECT_EQ(built->exit_code, kUnansweredExitCode);
    EXPECT_NE(kUnansweredExitCode, 0);
    EXPECT_NE(err.find(kUnansweredText), std::string::npos) << err;
    first.signal(SIGCONT);
}

TEST(SingleInstance, AFolderPlantedByAnotherUserDoesNotTurnTheGuardOff) {
    // Giving a folder to another user id requires root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    test::TempHome home;
    // Made first by someone else, as anyone may in /tmp when XDG_RUNTIME_DIR is unset.
    const fs::path planted = home.runtime_dir() / "quillo";
    fs::create_directory(planted);
    ::chmod(planted.c_str(), 0700);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

    auto launch = [](HeadlessBackend& backend, std::vector<std::string> args) {
        Builder builder;
        builder.plugin(std::make_unique<SingleInstancePlugin>(
            "app.quillo.test", Handover{std::move(args), "/"}, [](Application&, Handover) {}, 2s));
        return builder.build(backend, AppContext{});
    };
    // Declared before the built results, so both backends outlive the applications built on them.
    HeadlessBackend first_backend, second_backend;
    auto first = launch(first_backend, {"quillo-desktop"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NE(first->app, nullptr) << "the first launch runs";

    auto second = launch(second_backend, {"quillo-desktop", "quillo://app/open"});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->app, nullptr) << "a second launch must not become a second primary";
    // A delivered launch ends with 0, unlike an unanswered one.
    EXPECT_EQ(second->exit_code, std::optional<int>(0));

    struct stat st {};
    // lstat does not follow links, so a symlink put in the folder's place would be examined
    // itself.
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the planted folder is left alone";
    EXPECT_TRUE(fs::is_empty(planted));
}

TEST(SingleInstance, ALaunchWaitingForAnotherLaunchsDecisionDoesNotBecomePrimary) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    ASSERT_TRUE(ensure_private_dir(folder));
    // Takes the lock file beside the socket, here app_quillo_test_si.sock.lock, and holds it to
    // the end of the test as a launch still deciding would.
    auto held = lock_within(folder / (single_instance_socket_name("app.quillo.test") + ".lock"), LockKind::exclusive,
                            1s);
    // The outer check covers an error, the inner one a lock not obtained within the second.
    ASSERT_TRUE(held && *held);
    // The lock is per open file: a second open in this process contends like another launch.
    SingleInstance waiting(folder, "app.quillo.test", 200ms);
    auto role = waiting.start({{"quillo-desktop"}, "/"}, nullptr);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::unanswered);
    // Giving up must not leave a socket behind, since only a launch holding the lock may create
    // it.
    EXPECT_FALSE(fs::exists(waiting.socket_path()));
}

}  // namespace
}  // namespace quillo::shell
