// The updater of a per-user install: the manifest from the update endpoints, the package
// downloaded beside the install folder, checked against the built-in key, unpacked there and
// swapped in by renames, so a failure at any step leaves the running version as it was. A
// package-manager install is left to the package manager.
//
// Package: the portable folder archive (a tar archive, any compression tar reads) holding one
// folder "quillo" with the programs; its quillo-desktop must answer --version with the new version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/result.h"
#include "app/update_manifest.h"

namespace quillo::desktop::updater {

// The file a package-manager install carries in its program folder.
inline constexpr std::string_view kSystemPackageMarker = "system-package";

struct Settings {
    std::vector<std::string> endpoints;  // tried in order until one answers
    std::string public_key;              // the minisign key file or its Base64
    std::string current_version;
    std::optional<std::filesystem::path> ca_file;  // a test CA; the system's otherwise
    // Test builds only: curl connect-to mappings ("host:443:127.0.0.1:PORT") to loopback fakes.
    std::vector<std::string> connect_to;
    std::chrono::milliseconds check_timeout{30'000};
    // A download that moves less than one byte a second for this long is given up.
    std::chrono::milliseconds stall_limit{30'000};
    std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
    std::chrono::milliseconds unpack_limit{120'000};
};

struct Update {
    std::string current_version;
    update_manifest::Manifest manifest;
};

// The newest published version when it is newer than the running one; nothing otherwise.
// proxy: a plain proxy URL through which the endpoints are reached; none means a direct
// connection.
Result<std::optional<Update>> check(const Settings& settings, const std::optional<std::string>& proxy);

struct Progress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};
using ProgressFn = std::function<void(const Progress&)>;

// Downloads, verifies, unpacks beside install_dir and swaps it in. cancel is polled throughout.
Status download_and_install(const Settings& settings, const Update& update, const std::filesystem::path& install_dir,
                            const std::optional<std::string>& proxy, const ProgressFn& progress,
                            const std::atomic<bool>* cancel = nullptr);

// Removes what earlier updates left beside install_dir: the folder of the version that was
// replaced (kept while that version ran) and staging folders of interrupted updates. Run at start.
void remove_leftovers(const std::filesystem::path& install_dir);

// The folder of the running program (where quillo-desktop lies).
Result<std::filesystem::path> running_install_dir();
bool managed_by_package_manager(const std::filesystem::path& install_dir);

}  // namespace quillo::desktop::updater
