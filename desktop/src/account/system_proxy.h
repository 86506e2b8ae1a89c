// The system proxy for one request URL: the environment's proxy variables first, then GNOME's
// manual proxy settings. Answers "http://host:port" for an HTTP proxy, "socks5h://host:port" for
// a SOCKS proxy, or none. Automatic (PAC) configuration is not evaluated.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/paths.h"

namespace quillo::desktop::system_proxy {

inline constexpr std::chrono::milliseconds kLookupLimit{5'000};
inline constexpr std::chrono::milliseconds kWaitSlice{100};

// GNOME's org.gnome.system.proxy settings, as far as they matter here.
struct GnomeProxy {
    std::string mode;  // "none", "manual", "auto"
    std::string http_host, https_host, socks_host;
    int http_port = 0, https_port = 0, socks_port = 0;
    std::vector<std::string> ignore_hosts;
};

// Reads GNOME's settings when their schema is installed; none otherwise.
std::optional<GnomeProxy> read_gnome_proxy();

// The uncached answer for url from an environment and GNOME's settings.
std::optional<std::string> resolve(std::string_view url, const paths::EnvLookup& env,
                                   const std::optional<GnomeProxy>& gnome);

// Answers per origin, computed once on a thread of their own; callers wait at most `limit` in
// slices of kWaitSlice, giving up when their stop flag is set.
class Resolver {
public:
    using Source = std::function<std::optional<std::string>(std::string_view url)>;
    explicit Resolver(Source source, std::chrono::milliseconds limit = kLookupLimit);

    std::optional<std::string> lookup(std::string_view url, const std::atomic<bool>* stop = nullptr);

private:
    struct Entry {
        bool done = false;
        std::optional<std::string> answer;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, Entry> by_origin;
    };
    Source source_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<Shared> shared_;
};

// The process-wide lookup over the real environment and GNOME's settings. Never fails.
std::optional<std::string> lookup(std::string_view url, const std::atomic<bool>* stop = nullptr);

}  // namespace quillo::desktop::system_proxy
