// Crash reporting of the desktop program, speaking the Sentry envelope protocol over libcurl.
// start() (declared with the guard in services.h) captures fatal errors from then on; their raw
// reports are written at crash time and sent as events at the next start, since nothing can be
// sent safely from inside a dying process. Sending happens on a thread of its own; dropping the
// guard waits at most the flush limit for what is still pending.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "app/services.h"

namespace quillo::desktop::crash_reporting {

inline constexpr std::string_view kPackageName = "quillo-desktop";
inline constexpr std::string_view kEnvironment = "production";
inline constexpr std::chrono::milliseconds kShutdownWait{2'000};

// The parts of a DSN: {scheme}://{public key}@{host}[:{port}]/{path/}{project id}.
struct Dsn {
    std::string text;  // as given, trimmed
    std::string scheme;
    std::string public_key;
    std::string host;  // with ":port" when it has one
    std::string path_prefix;  // "" or "/a/b"
    std::string project_id;
    // {scheme}://{host}{prefix}/api/{project id}/envelope/
    std::string envelope_url() const;
};

// https with any host, or http with a loopback host (127.0.0.1, ::1, localhost); a public key; a
// decimal project id as the last path segment; no password, query or fragment.
Result<Dsn> parse_dsn(std::string_view text);

// "quillo-desktop@0.5.200", made once per process.
const std::string& release_name();

struct Options {
    // Where raw reports are written and found; default: the cache folder's "crash-reports".
    std::optional<std::filesystem::path> report_dir;
    std::chrono::milliseconds shutdown_wait = kShutdownWait;
    // A CA file for the ingest (tests); the system's otherwise.
    std::optional<std::filesystem::path> ca_file;
};

// start() with options; nothing when the trimmed DSN is empty.
Result<std::unique_ptr<Guard>> start(std::string_view dsn, const Options& options);

// Reports an error that ends the program without a signal (a failed build) and waits at most the
// shutdown wait for it to be sent. Does nothing while crash reporting is off.
void capture_fatal_error(std::string_view message);

// The pages' reports, through the native client (the page plugin's two operations):
//   shell:crash.envelope {envelope: string}   sent to the service as the native client's own
//   shell:crash.breadcrumb {breadcrumb: object} kept (the newest 100) for the native reports, a
//                                               fatal signal's included
// Both fail with "Crash reporting is off." while there is no client. The plugin has every web view
// run the pages' breadcrumb script (kPageScriptKey of the built-in web files) at document start;
// the script redacts what it records before it hands it over.
inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::size_t kMaxBreadcrumbBytes = 2048;
inline constexpr std::string_view kPageScriptKey = "/crash-page-script.js";
Status forward_page_envelope(std::string_view envelope);
Status add_breadcrumb(const nlohmann::json& breadcrumb);

// What is kept of one breadcrumb: its timestamp (now when it has none), type, category and level,
// its message cut to half the bound, and its data unless that makes it larger than
// kMaxBreadcrumbBytes as JSON. Anything else is left out.
nlohmann::json bounded_breadcrumb(const nlohmann::json& breadcrumb);

// One envelope: header line, item header line, item. Exposed for the tests' reading.
std::string make_envelope(const Dsn& dsn, const nlohmann::json& event);

}  // namespace quillo::desktop::crash_reporting
