#include "account/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace quillo::desktop::system_proxy {
namespace {

using namespace std::chrono_literals;

paths::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(SystemProxy, FromTheEnvironment) {
    struct Case {
        const char* url;
        std::map<std::string, std::string> env;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://hub.example/x", {{"https_proxy", "http://proxy.lan:3128"}}, "http://proxy.lan:3128"},
        {"https://hub.example/x", {{"HTTPS_PROXY", "proxy.lan:8080"}}, "http://proxy.lan:8080"},
        {"https://hub.example/x", {{"https_proxy", "http://user:secret@proxy.lan"}}, "http://proxy.lan:1080"},
        {"https://hub.example/x", {{"https_proxy", "http://proxy.lan:80"}}, "http://proxy.lan:80"},
        {"https://hub.example/x", {{"all_proxy", "socks5://sock.lan:9050"}}, "socks5h://sock.lan:9050"},
        {"https://hub.example/x", {{"ALL_PROXY", "socks5h://sock.lan"}}, "socks5h://sock.lan:1080"},
        {"https://hub.example/x", {{"https_proxy", "https://tls.lan:443"}}, std::nullopt},  // not an HTTP proxy
        {"http://hub.example/x", {{"http_proxy", "http://p.lan:3128"}}, "http://p.lan:3128"},
        {"http://hub.example/x", {{"HTTP_PROXY", "http://p.lan:3128"}}, std::nullopt},  // upper case is not read
        {"https://hub.example/x", {{"http_proxy", "http://p.lan:3128"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "other.test, .example"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"NO_PROXY", "*"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "ub.example"}}, "http://p.lan:1"},
        {"https://localhost:8443/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://127.0.0.1/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://[::1]/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"ftp://hub.example/x", {{"all_proxy", "http://p.lan:1"}}, std::nullopt},
        {"not a url", {{"all_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://hub.example/x", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(resolve(c.url, env_of(c.env), std::nullopt), c.want);
    }
}

TEST(SystemProxy, FromGnomeSettings) {
    GnomeProxy manual{"manual", "web.lan", "tls.lan", "sock.lan", 3128, 3129, 1080, {"localhost", "*.corp.test"}};
    GnomeProxy socks_only{"manual", "", "", "sock.lan", 0, 0, 9050, {}};
    struct Case {
        const char* url;
        GnomeProxy gnome;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://hub.example/x", manual, "http://tls.lan:3129"},
        {"http://hub.example/x", manual, "http://web.lan:3128"},
        {"https://a.corp.test/x", manual, std::nullopt},
        {"https://hub.example/x", socks_only, "socks5h://sock.lan:9050"},
        {"https://hub.example/x", GnomeProxy{"auto", "web.lan", "tls.lan", "", 1, 1, 0, {}}, std::nullopt},
        {"https://hub.example/x", GnomeProxy{"none", "web.lan", "tls.lan", "", 1, 1, 0, {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(resolve(c.url, env_of({}), c.gnome), c.want);
    }
    // The environment comes first.
    EXPECT_EQ(resolve("https://hub.example/x", env_of({{"https_proxy", "http://env.lan:1"}}), manual), "http://env.lan:1");
}

TEST(SystemProxy, OneLookupPerOriginWithATimeLimitAndAStopFlag) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    Resolver resolver(
        [&](std::string_view url) -> std::optional<std::string> {
            ++calls;
            while (!release) std::this_thread::sleep_for(5ms);
            if (url.find("throws") != std::string_view::npos) throw std::runtime_error("x");
            return "http://p.lan:1";
        },
        300ms);
    // Not finished within the limit: none, and the lookup goes on.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver.lookup("https://slow.test/a"), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // A stop flag ends the wait at the next slice.
    std::atomic<bool> stop{true};
    EXPECT_EQ(resolver.lookup("https://slow.test/b", &stop), std::nullopt);
    EXPECT_EQ(calls, 1);  // the same origin waits for the running lookup
    release = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(resolver.lookup("https://slow.test/c"), "http://p.lan:1");
    EXPECT_EQ(resolver.lookup("https://slow.test:443/d"), "http://p.lan:1");  // the cache
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(resolver.lookup("https://throws.test/"), std::nullopt);  // a failed lookup is none
    EXPECT_EQ(resolver.lookup("ftp://slow.test/"), std::nullopt);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quillo::desktop::system_proxy
