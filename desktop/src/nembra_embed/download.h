// Fills the model folder from the model hub over HTTPS (libcurl): an exclusive folder lock, files
// borrowed by hard link from the sibling application, 64 MiB ranges appended to partial files
// that survive failures and restarts, bounded retries with back-off, SHA-256 checks, and
// manifest.json written last.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nembra_embed/assets.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::assets {

inline constexpr std::string_view kRepository = "tarvenholt-ai/nembra-embed-v2-context-0.6b";
inline constexpr std::string_view kUserAgent = "quillo/0.5.200";
inline constexpr std::uint64_t kRangeBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 8 * 1024;
inline constexpr int kMaxRetries = 6;

// The proxy for one request URL ("http://host:port", "socks5h://...") or none. Gives up when stop
// is set. Only answers that begin with "http://" are used; any other means a direct connection.
using ProxyRule = std::function<std::optional<std::string>(std::string_view url, const std::atomic<bool>& stop)>;

// Sleeps, for the waits between lock attempts and retries. Tests make time virtual.
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct DownloadOptions {
    // The model hub's https origin; the build-time setting by default.
    std::string origin;
    ModelPins pins = pinned_model();
    // The sibling application's folder to borrow from; app_model_dir("dravel") by default.
    std::optional<std::filesystem::path> sibling_folder;
    ProxyRule proxy;  // none: always direct
    std::uint64_t range_bytes = kRangeBytes;
    // The back-off after the n-th failure in a row is backoff_unit · 2^n (2 s, 4 s, ... 64 s).
    std::chrono::milliseconds backoff_unit{1000};
    std::chrono::milliseconds cancel_poll{100};
    std::chrono::milliseconds connect_timeout{30'000};
    // A response or body that delivers nothing this long fails.
    std::chrono::milliseconds read_timeout{30'000};
    Sleep sleep;  // none: the real clock

    // For tests only: trust anchors in place of the system's, and curl connect-to mappings
    // ("host:443:127.0.0.1:port") that send the hub's name to a loopback server.
    std::optional<std::filesystem::path> test_ca_file;
    std::vector<std::string> test_connect_to;
};

// "{origin}/{repository}/resolve/{revision}/{file}".
std::string download_url(const DownloadOptions& options, std::string_view file);

// Makes the folder complete and verified; one message per failure, "Download cancelled." once
// cancel is set (polled every cancel_poll, in waits and transfers too).
Status download(const std::filesystem::path& folder, const std::atomic<bool>& cancel,
                const DownloadOptions& options = {});

}  // namespace quillo::nembra_embed::assets
