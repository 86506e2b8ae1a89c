#include "account/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/desktop_credentials.h"
#include "account/tests/account_fixture.h"
#include "support/tinyproxy_server.h"

namespace quillo::desktop::system_proxy {
namespace {

using namespace std::chrono_literals;
using Kind = ProxyEntry::Kind;

paths::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A fresh lookup over fixed settings; PAC entries answer from `pac_answers` by script text.
std::optional<std::string> answer_for(std::string_view target, const paths::EnvLookup& env,
                                      std::optional<GnomeProxy> gnome, std::map<std::string, std::string> pac_answers = {}) {
    ProxyLookup lookup(LookupOptions{
        .settings = [&](const url::Url& u) { return system_entries(u, env, gnome); },
        .pac = [&](const ProxyEntry& e, std::string_view, MonoTime) -> std::optional<ProxyList> {
            auto it = pac_answers.find(e.pac);
            if (it == pac_answers.end()) return std::nullopt;
            return parse_pac_answer(it->second);
        },
    });
    return lookup.lookup(target);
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
        {"https://hub.example/x", {{"https_proxy", "http://[fd00::5]:3128"}}, "http://[fd00::5]:3128"},
        {"http://hub.example/x", {{"http_proxy", "http://p.lan:3128"}}, "http://p.lan:3128"},
        {"http://hub.example/x", {{"HTTP_PROXY", "http://p.lan:3128"}}, std::nullopt},  // upper case is not read
        {"https://hub.example/x", {{"http_proxy", "http://p.lan:3128"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "other.test, .example"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"NO_PROXY", "*"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "ub.example"}}, "http://p.lan:1"},
        {"https://localhost:8443/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://api.localhost./x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://127.0.0.5/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://[::1]/x", {{"https_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://[::2]/x", {{"https_proxy", "http://p.lan:1"}}, "http://p.lan:1"},
        {"https://128.0.0.1/x", {{"https_proxy", "http://p.lan:1"}}, "http://p.lan:1"},
        {"ftp://hub.example/x", {{"all_proxy", "http://p.lan:1"}}, std::nullopt},
        {"not a url", {{"all_proxy", "http://p.lan:1"}}, std::nullopt},
        {"https://hub.example/x", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(answer_for(c.url, env_of(c.env), std::nullopt), c.want) << c.url;
}

TEST(SystemProxy, FromGnomeSettings) {
    GnomeProxy manual{"manual", "web.lan", "tls.lan", "sock.lan", 3128, 3129, 1080, {"localhost", "*.corp.test"}, ""};
    GnomeProxy socks_only{"manual", "", "", "sock.lan", 0, 0, 9050, {}, ""};
    GnomeProxy no_port{"manual", "", "tls.lan", "", 0, 0, 0, {}, ""};
    GnomeProxy v6{"manual", "", "fd00::7", "", 0, 8080, 0, {}, ""};
    GnomeProxy slash{"manual", "", "tls.lan/x", "sock.lan", 0, 3129, 1081, {}, ""};
    GnomeProxy pac{"auto", "", "", "", 0, 0, 0, {}, "http://wpad.lan/proxy.pac"};
    GnomeProxy pac_none{"auto", "", "", "", 0, 0, 0, {}, "http://wpad.lan/none.pac"};
    GnomeProxy pac_other{"auto", "", "", "", 0, 0, 0, {}, "http://wpad.lan/missing.pac"};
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
        {"https://hub.example/x", no_port, "http://tls.lan:80"},
        {"https://hub.example/x", v6, "http://[fd00::7]:8080"},
        {"https://hub.example/x", slash, "socks5h://sock.lan:1081"},  // the unusable host is skipped
        {"https://hub.example/x", pac, "http://pac.lan:8000"},
        {"https://hub.example/x", pac_none, std::nullopt},
        {"https://hub.example/x", pac_other, std::nullopt},
        {"https://hub.example/x", GnomeProxy{"none", "web.lan", "tls.lan", "", 1, 1, 0, {}, ""}, std::nullopt},
    };
    const std::map<std::string, std::string> scripts = {{"http://wpad.lan/proxy.pac", "PROXY pac.lan:8000; DIRECT"},
                                                        {"http://wpad.lan/none.pac", "DIRECT; PROXY pac.lan:1"}};
    for (const Case& c : cases) EXPECT_EQ(answer_for(c.url, env_of({}), c.gnome, scripts), c.want) << c.url;
    // The environment comes first.
    EXPECT_EQ(answer_for("https://hub.example/x", env_of({{"https_proxy", "http://env.lan:1"}}), manual), "http://env.lan:1");
}

TEST(SystemProxy, WalkingAList) {
    struct Case {
        ProxyList list;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{Kind::https, "p.lan", 0, ""}}, "http://p.lan:80"},
        {{{Kind::https, "p.lan", 70000, ""}}, "http://p.lan:80"},
        {{{Kind::socks, "s.lan", -1, ""}}, "socks5h://s.lan:1080"},
        {{{Kind::http, " ", 1, ""}, {Kind::http, "a/b", 1, ""}, {Kind::http, "a b", 1, ""}, {Kind::http, "ok.lan", 9, ""}},
         "http://ok.lan:9"},
        {{{Kind::http, "::1", 3128, ""}}, "http://[::1]:3128"},
        {{{Kind::http, "[fd00::1]", 3128, ""}}, "http://[fd00::1]:3128"},
        {{{Kind::direct, "", {}, ""}, {Kind::http, "p.lan", 1, ""}}, std::nullopt},
        {{}, std::nullopt},
        // A script's answer that names another script is not evaluated.
        {{{Kind::pac_script, "", {}, "nested"}, {Kind::http, "after.lan", 2, ""}}, "http://after.lan:2"},
        {{{Kind::pac_script, "", {}, "answers"}, {Kind::http, "after.lan", 2, ""}}, "socks5h://pac.lan:1080"},
    };
    PacRunner pac = [](const ProxyEntry& e, std::string_view, MonoTime) -> std::optional<ProxyList> {
        if (e.pac == "nested") return ProxyList{{Kind::pac_url, "", {}, "http://x/y.pac"}};
        return parse_pac_answer("SOCKS pac.lan");
    };
    const MonoTime deadline = std::chrono::steady_clock::now() + 5s;
    for (const Case& c : cases) EXPECT_EQ(first_usable(c.list, "https://a.example/", deadline, pac), c.want);
    // Without a deadline automatic entries are passed over.
    EXPECT_EQ(first_usable({{Kind::pac_script, "", {}, "answers"}}, "https://a.example/", std::nullopt, pac), std::nullopt);
}

TEST(SystemProxy, ScriptAnswers) {
    EXPECT_EQ(parse_pac_answer("PROXY a.lan:3128; SOCKS5 b.lan:1080 ;HTTPS c.lan; socks4 [fd00::2]:9; DIRECT; QUIC d:1; "),
              (ProxyList{{Kind::http, "a.lan", 3128, ""},
                         {Kind::socks, "b.lan", 1080, ""},
                         {Kind::https, "c.lan", std::nullopt, ""},
                         {Kind::socks, "[fd00::2]", 9, ""},
                         {Kind::direct, "", std::nullopt, ""}}));
    EXPECT_EQ(parse_pac_answer(""), ProxyList{});
    EXPECT_EQ(parse_pac_answer("PROXY a.lan:70000")[0].port, 70000);  // the walk takes the default for it
}

// Settings that wait for a signal, counting how often they are read.
struct SlowSettings {
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    std::optional<std::string> proxy_host = "p.lan";
    ProxyList read() {
        ++reads;
        while (!release) std::this_thread::sleep_for(2ms);
        if (!proxy_host) return {};
        return {{Kind::http, *proxy_host, 3128, ""}};
    }
};

TEST(SystemProxy, OneLookupPerOriginSharedByConcurrentCallers) {
    SlowSettings settings;
    ProxyLookup lookup(LookupOptions{.settings = [&](const url::Url&) { return settings.read(); }});
    std::vector<std::thread> callers;
    std::vector<std::optional<std::string>> answers(10);
    for (int i = 0; i < 10; ++i)
        callers.emplace_back([&, i] { answers[i] = lookup.lookup(fmt::format("https://one.example/path/{}", i)); });
    std::this_thread::sleep_for(100ms);
    settings.release = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(settings.reads, 1);
    EXPECT_EQ(lookup.lookups_started(), 1u);
    for (const auto& a : answers) EXPECT_EQ(a, "http://p.lan:3128");
    // Loopback and unusable URLs start nothing and cache nothing.
    for (const char* u : {"https://localhost/x", "https://a.localhost/x", "https://127.0.0.5/", "http://[::1]:8/",
                          "file:///etc/hosts", "::nonsense"})
        EXPECT_EQ(lookup.lookup(u), std::nullopt) << u;
    EXPECT_EQ(lookup.lookups_started(), 1u);
    EXPECT_EQ(lookup.cache_size(), 1u);
}

TEST(SystemProxy, WaitsAtMostTheLimitAndCachesEvenNoProxyForThirtySeconds) {
    ManualClock clock;
    SlowSettings settings;
    settings.proxy_host.reset();
    ProxyLookup lookup(LookupOptions{.settings = [&](const url::Url&) { return settings.read(); }, .clock = &clock});
    std::optional<std::optional<std::string>> first;
    std::thread caller([&] { first = lookup.lookup("https://slow.example/a"); });
    std::this_thread::sleep_for(50ms);
    clock.advance(5s);  // the caller's deadline passes in virtual time
    caller.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::nullopt);
    settings.release = true;
    while (lookup.cache_size() == 0) std::this_thread::sleep_for(2ms);  // the thread finishes later and caches
    settings.proxy_host = "new.lan";
    clock.advance(29s);
    EXPECT_EQ(lookup.lookup("https://slow.example/b"), std::nullopt);
    EXPECT_EQ(settings.reads, 1);
    clock.advance(1s);
    EXPECT_EQ(lookup.lookup("https://slow.example/c"), "http://new.lan:3128");
    EXPECT_EQ(settings.reads, 2);
}

TEST(SystemProxy, ACancelFlagEndsTheWaitWithinASlice) {
    SlowSettings settings;
    ProxyLookup lookup(LookupOptions{.settings = [&](const url::Url&) { return settings.read(); }});
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup.lookup("https://cancel.example/", &cancel), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    stopper.join();
    settings.release = true;
}

// ---- scripts evaluated by the child program ----

class ProxyScripts : public account_test::AccountTest {
protected:
    std::optional<ProxyList> run(const std::string& script, std::string_view target, std::chrono::milliseconds limit = 5s) {
        return run_pac_program(pac_program(), {Kind::pac_script, "", {}, script}, target,
                               std::chrono::steady_clock::now() + limit, system_clock());
    }
};

TEST_F(ProxyScripts, TheStandardFunctions) {
    const std::string script = R"js(
        function FindProxyForURL(url, host) {
          var checks = [
            isPlainHostName('intranet'), !isPlainHostName('a.b'),
            dnsDomainIs(host, '.example.com'), !dnsDomainIs(host, '.other.com'),
            localHostOrDomainIs('www', 'www.example.com'), !localHostOrDomainIs('web', 'www.example.com'),
            dnsDomainLevels('a.b.c') === 2,
            shExpMatch(url, 'https://*.example.com/*'), !shExpMatch('a.b', 'a?c'), shExpMatch('a.b', 'a?b'),
            isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0'), !isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0'),
            isInNet('192.168.7.9', '192.168.7.0', '255.255.255.0'),
            dnsResolve('localhost') === '127.0.0.1', isResolvable('localhost'),
            typeof myIpAddress() === 'string', weekdayRange('SUN', 'SAT'), dateRange('JAN', 'DEC'),
            timeRange(0, 0, 0, 23, 59, 59), dateRange(1, 31)
          ];
          for (var i = 0; i < checks.length; i++) if (!checks[i]) return 'PROXY failed.lan:' + (i + 1);
          return 'PROXY ok.lan:3128; DIRECT';
        })js";
    auto answer = run(script, "https://www.example.com/private/path?q=1");
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ((*answer)[0], (ProxyEntry{Kind::http, "ok.lan", 3128, ""}));
}

TEST_F(ProxyScripts, BrokenScriptsGiveNoAnswer) {
    for (const char* script : {"function FindProxyForURL(", "var x = 1;", "function FindProxyForURL(u, h) { throw 1; }"})
        EXPECT_EQ(run(script, "https://a.example/"), std::nullopt) << script;
}

// Real time: the evaluation is cut off by its own deadline and the caller's.
TEST_F(ProxyScripts, ALoopingScriptIsCutOffAtFiveSecondsAndTheLookupGoesDirect) {
    const std::string loop = "function FindProxyForURL(u, h) { for (;;) {} }";
    ProxyLookup lookup(LookupOptions{
        .settings = [&](const url::Url&) { return ProxyList{{Kind::pac_script, "", {}, loop}}; },
        .pac = [](const ProxyEntry& e, std::string_view u, MonoTime d) {
            return run_pac_program(pac_program(), e, u, d, system_clock());
        },
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup.lookup("https://loop.example/"), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 6500ms);
    // The child was killed at the lookup's own deadline, which then cached "direct".
    const auto cached_by = std::chrono::steady_clock::now() + 2s;
    while (lookup.cache_size() == 0 && std::chrono::steady_clock::now() < cached_by) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lookup.cache_size(), 1u);
    EXPECT_EQ(lookup.lookup("https://loop.example/again"), std::nullopt);
    EXPECT_EQ(lookup.lookups_started(), 1u);
}

// ---- GNOME's settings end to end: the access check through tinyproxy ----

class GnomeProxyEndToEnd : public account_test::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        auto proxy = test::TinyproxyServer::start(home_.home() / "tinyproxy");
        ASSERT_TRUE(proxy) << proxy.error().message;
        proxy_ = std::move(*proxy);
        settings_ = g_settings_new("org.gnome.system.proxy");
    }
    void TearDown() override {
        g_settings_reset(settings_, "mode");
        g_object_unref(settings_);
        AccountTest::TearDown();
    }
    void check_through_proxy() {
        api().script("POST", "/api/auth/access-key/check", {{200, test::FakeWebApi::access_check_body()}});
        auto r = access_control::check_access({std::string("qk_proxy_1"), account_test::product_origin()});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->user.email, "ada@example.com");
        const std::string log = proxy_->log();
        EXPECT_NE(log.find(fmt::format("CONNECT 127.0.0.1:{}", api().server().port())), std::string::npos) << log;
    }
    GSettings* settings_ = nullptr;
    std::unique_ptr<test::TinyproxyServer> proxy_;
};

TEST_F(GnomeProxyEndToEnd, ManualMode) {
    GSettings* https = g_settings_get_child(settings_, "https");
    g_settings_set_string(https, "host", "127.0.0.1");
    g_settings_set_int(https, "port", proxy_->port());
    g_object_unref(https);
    g_settings_set_strv(settings_, "ignore-hosts", nullptr);
    g_settings_set_string(settings_, "mode", "manual");
    check_through_proxy();
}

TEST_F(GnomeProxyEndToEnd, AutomaticModeWithAScript) {
    const auto script = home_.home() / "proxy.pac";
    std::ofstream(script) << fmt::format(
        "function FindProxyForURL(url, host) {{\n"
        "  if (dnsDomainIs(host, '{}')) return 'PROXY 127.0.0.1:{}; DIRECT';\n"
        "  return 'DIRECT';\n}}\n",
        account_test::product_host(), proxy_->port());
    g_settings_set_string(settings_, "autoconfig-url", ("file://" + script.string()).c_str());
    g_settings_set_string(settings_, "mode", "auto");
    check_through_proxy();
    EXPECT_EQ(updater_proxy(account_test::product_origin() + "/downloads/latest.json"),
              fmt::format("http://127.0.0.1:{}", proxy_->port()));
}

}  // namespace
}  // namespace quillo::desktop::system_proxy
