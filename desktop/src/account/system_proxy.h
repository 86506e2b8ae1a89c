// The system proxy for one request URL, as curl and the model download take it: "http://host:port"
// or "socks5h://host:port", or none (direct). The system's settings are the environment's proxy
// variables, then GNOME's proxy settings (manual, or automatic through a proxy auto-configuration
// script that a child program evaluates). Answers are cached per origin for 30 seconds, direct
// included; concurrent callers for one origin share one lookup; nobody waits longer than 5 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"

namespace quillo::desktop::system_proxy {

inline constexpr std::chrono::milliseconds kLookupLimit{5'000};
inline constexpr std::chrono::milliseconds kWaitSlice{100};
inline constexpr std::chrono::seconds kCacheLife{30};
// The program that evaluates proxy auto-configuration scripts, beside the desktop program.
inline constexpr std::string_view kPacProgramName = "quillo-proxy-pac";

// One entry of the system's proxy list for a URL, in preference order.
struct ProxyEntry {
    enum class Kind { direct, http, https, socks, pac_url, pac_script };
    Kind kind = Kind::direct;
    std::string host;
    std::optional<std::int64_t> port;
    std::string pac;  // the script's URL or text for the automatic kinds
    bool operator==(const ProxyEntry&) const = default;
};
using ProxyList = std::vector<ProxyEntry>;

// GNOME's org.gnome.system.proxy settings, as far as they matter here.
struct GnomeProxy {
    std::string mode;  // "none", "manual", "auto"
    std::string http_host, https_host, socks_host;
    int http_port = 0, https_port = 0, socks_port = 0;
    std::vector<std::string> ignore_hosts;
    std::string autoconfig_url;
};

// GNOME's settings when their schema is installed; none otherwise.
std::optional<GnomeProxy> read_gnome_proxy();

// The system's list for a URL: the environment (as curl reads it) first, then GNOME's settings.
ProxyList system_entries(const url::Url& target, const paths::EnvLookup& env, const std::optional<GnomeProxy>& gnome);

// "scheme://host:port" for a host entry; none when its host is blank or holds white space or "/".
// Ports outside 1..65535 take the default; IPv6 hosts are bracketed.
std::optional<std::string> proxy_url(const ProxyEntry& entry, std::string_view scheme, int default_port);

// The entries of a script's answer ("PROXY a:1; SOCKS5 b:2; DIRECT"), unknown kinds skipped.
ProxyList parse_pac_answer(std::string_view answer);

// One evaluation of an automatic entry for a URL, finished by the deadline; none when no answer.
using PacRunner = std::function<std::optional<ProxyList>(const ProxyEntry& pac, std::string_view url, MonoTime deadline)>;

// The first usable entry's proxy URL; a direct entry ends the walk with none. Automatic entries
// are evaluated only with a deadline, and a script's own answer is walked without one.
std::optional<std::string> first_usable(const ProxyList& list, std::string_view url,
                                        std::optional<MonoTime> deadline, const PacRunner& pac);

// 127.0.0.0/8, ::1, no host, "localhost" and names under ".localhost".
bool is_loopback(const url::Url& target);

// The origin text: scheme "://" host, and ":" port when it is not the scheme's default.
std::string origin_of(const url::Url& target);

// Runs the evaluating program on a script (fetched first for a URL entry) with what is left of
// the deadline; the program is killed when it runs out.
std::optional<ProxyList> run_pac_program(const std::filesystem::path& program, const ProxyEntry& pac,
                                         std::string_view url, MonoTime deadline, const Clock& clock);

struct LookupOptions {
    std::function<ProxyList(const url::Url& target)> settings;  // the system's list
    PacRunner pac;
    const Clock* clock = &system_clock();
    std::chrono::milliseconds limit = kLookupLimit;  // each caller's wait, and the evaluation's
    std::chrono::milliseconds wait_slice = kWaitSlice;
    std::chrono::milliseconds cache_life = kCacheLife;
};

// The cache, the lookups in flight and the one-at-a-time system lookup.
class ProxyLookup {
public:
    explicit ProxyLookup(LookupOptions options);

    // Never fails: every problem (unparsable URL, other scheme, loopback host, time-out, cancel,
    // a thread that cannot start) is no proxy. A set cancel flag ends the wait within one slice.
    std::optional<std::string> lookup(std::string_view url, const std::atomic<bool>* cancel = nullptr);

    // Lookup threads started so far (tests).
    std::size_t lookups_started() const;
    std::size_t cache_size() const;
    // Drops every cached answer (tests).
    void forget_cached_answers();

private:
    struct InFlight {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<std::string> proxy;
    };
    struct CachedRoute {
        std::optional<std::string> proxy;
        MonoTime looked_up_at;
    };
    struct Shared {
        LookupOptions options;
        std::mutex cache_mutex;
        std::map<std::string, CachedRoute> cache;
        std::mutex in_flight_mutex;
        std::map<std::string, std::shared_ptr<InFlight>> in_flight;
        std::mutex lookup_lock;
        std::atomic<std::size_t> started{0};
        std::optional<CachedRoute> fresh(const std::string& origin);
    };
    static void run_lookup(const std::shared_ptr<Shared>& shared, const url::Url& target, std::string url_text,
                           const std::string& origin, const std::shared_ptr<InFlight>& in_flight);
    std::shared_ptr<Shared> shared_;
};

// Where the evaluating program is; beside the running program unless set.
void set_pac_program(std::filesystem::path program);
std::filesystem::path pac_program();

// The process-wide lookup over the real environment and GNOME's settings.
std::optional<std::string> lookup(std::string_view url, const std::atomic<bool>* cancel = nullptr);

#ifdef QUILLO_ACCOUNT_TEST_ROUTES
// Test builds: the process-wide lookup forgets its cached answers.
void forget_cached_answers();
#endif

// The updater's proxy for its first endpoint, kept only when it is an HTTP proxy.
std::optional<std::string> updater_proxy(std::string_view first_endpoint);

}  // namespace quillo::desktop::system_proxy
