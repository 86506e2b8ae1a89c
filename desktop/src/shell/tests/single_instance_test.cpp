#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "shell/single_instance.h"
#include "support/temp_home.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Handover> items;

    bool wait_for(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 5s, [&] { return items.size() >= n; });
    }
};

TEST(SingleInstance, SocketNameReplacesDotsAndDashes) {
    EXPECT_EQ(single_instance_socket_name("app.quillo-desktop"), "app_quillo_desktop_si.sock");
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndWorkingFolder) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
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
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance second(folder, "app.quillo.test");
    auto second_role = second.start({{"quillo-desktop", "quillo://app/open"}, "/tmp"}, nullptr);
    ASSERT_TRUE(second_role) << second_role.error().message;
    EXPECT_EQ(*second_role, SingleInstance::Role::handed_over);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.items[0].args, (std::vector<std::string>{"quillo-desktop", "quillo://app/open"}));
    EXPECT_EQ(got.items[0].cwd, "/tmp");
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceDoesNotStopTheNextStart) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::path path = folder / single_instance_socket_name("app.quillo.test");
    // A socket bound and never served: what a killed instance leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(path));

    SingleInstance next(folder, "app.quillo.test");
    auto role = next.start({{"quillo-desktop"}, "/"}, nullptr);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::primary);
    SingleInstance again(folder, "app.quillo.test");
    EXPECT_EQ(again.start({{"quillo-desktop"}, "/"}, nullptr).value(), SingleInstance::Role::handed_over);
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    test::TempHome home;
    fs::path folder = home.runtime_dir() / "quillo";
    fs::create_directories(folder);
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
    const char msg[] = "{\"args\":[1,2],\"cwd\":\"/\"}\n";
    ASSERT_EQ(::write(fd, msg, sizeof msg - 1), static_cast<ssize_t>(sizeof msg - 1));
    char buf[16] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "error\n");
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(got.m);
    EXPECT_TRUE(got.items.empty());
}

}  // namespace
}  // namespace quillo::shell
