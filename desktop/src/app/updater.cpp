/*
 * Finds a newer version through the endpoints and replaces the install folder with it. check and
 * download_and_install both go through fetch, which runs one curl GET and lets two callbacks fill
 * or stop a Transfer. The package then passes through a staging folder beside the install: it is
 * saved, verified, unpacked, asked for its version and renamed into place. Each step relies on the
 * one before it, so their order must stay. remove_leftovers finds what is left behind by the
 * folder names that download_and_install gives.
 */
#include "app/updater.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "quillo/common/ids.h"
#include "quillo/common/process.h"
#include "quillo/common/url.h"
#include "app/update_signature.h"

namespace quillo::desktop::updater {

namespace {

constexpr std::string_view kIncomplete = "The update download was incomplete.";
constexpr std::string_view kDamaged = "The update package is damaged.";

// https anywhere; plain http only to this machine.
Status check_url(std::string_view text) {
    // check also calls this for the package address in the manifest, so an unusable one fails
    // before an update is offered and not only at the download.
    auto u = url::parse(text);
    if (!u || !u->host) return fail("The update address {} is not a URL.", text);
    const bool loopback = url::is_loopback_host(*u->host);
    if (u->scheme != "https" && !(u->scheme == "http" && loopback)) {
        return fail("The update address {} does not use HTTPS.", text);
    }
    return {};
}

// What one GET shares with its curl callbacks. The caller sets a sink, body or file, and a limit,
// since the default limit of 0 refuses the first byte. The pointers are borrowed and must stay
// valid until fetch returns.
struct Transfer {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    bool over_limit = false;
    const ProgressFn* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

size_t on_data(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t bytes = size * n;
    // Answering fewer bytes than were given makes curl stop the transfer, and over_limit keeps the
    // reason for fetch. With a limit of 1048576 and 1048000 received, a block of 1000 is refused,
    // while one of 576 just fits.
    if (t->received + bytes > t->limit) {
        t->over_limit = true;
        return 0;
    }
    t->received += bytes;
    if (t->body) t->body->append(data, bytes);
    if (t->file && std::fwrite(data, 1, bytes, t->file) != bytes) return 0;
    return bytes;
}

int on_progress(void* p, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    // A nonzero answer aborts the transfer. curl calls this also while no data arrives, so a
    // cancel takes effect during a stall.
    if (t->cancel && t->cancel->load()) return 1;
    if (t->progress && *t->progress) {
        Progress pr{static_cast<std::uint64_t>(now), std::nullopt};
        // curl gives 0 while the size is unknown; total then stays empty.
        if (total > 0) pr.total = static_cast<std::uint64_t>(total);
        (*t->progress)(pr);
    }
    return 0;
}

struct Fetched {
    long status = 0;
};

// One GET; the body goes to t. An error for a transfer that did not complete.
Result<Fetched> fetch(const std::string& address, const Settings& s, const std::optional<std::string>& proxy,
                      Transfer& t, std::chrono::milliseconds total_limit) {
    // Comes before the curl handle exists, so a refused address leaves nothing to free.
    TRY(check_url(address));
    CURL* c = curl_easy_init();
    if (!c) return fail("Could not start a download.");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects must lead to HTTPS, even when the first address was plain http on this machine.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // An HTTP error status still counts as a completed transfer: a 404 comes back in Fetched, and
    // the callers judge the status themselves.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
    // Zero means no limit on the whole transfer. The package download passes it, as a large file
    // may take long; the stall rule below still ends one that stands still.
    if (total_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts whole seconds and takes 0 as "no check", hence the minimum of 1: 30000 ms
    // becomes 30, and 500 ms becomes 1 instead of 0.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, s.stall_limit.count() / 1000)));
    // The proxy rule: through the proxy that was found, else directly (no proxy from the environment).
    curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quillo-desktop-updater");
    if (s.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
    curl_slist* connect_to = nullptr;
    // curl_slist_append copies each string, but curl does not copy the list itself, so it is freed
    // only after the transfer and the handle are done.
    for (const auto& m : s.connect_to) connect_to = curl_slist_append(connect_to, m.c_str());
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
    CURLcode rc = curl_easy_perform(c);
    Fetched f;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    curl_off_t expected = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    curl_easy_cleanup(c);
    curl_slist_free_all(connect_to);
    // The stops made by the callbacks are looked at before rc, because curl would report them only
    // as a write error or an aborted callback.
    if (t.over_limit) return fail("The update is larger than allowed.");
    if (t.cancel && t.cancel->load()) return fail("The update was canceled.");
    if (rc == CURLE_PARTIAL_FILE) return fail(std::string(kIncomplete));
    if (rc != CURLE_OK) {
        return fail("Could not reach the update server: {}", error[0] ? error : curl_easy_strerror(rc));
    }
    // expected stays negative when the server names no length, and then there is nothing to
    // compare.
    if (expected >= 0 && t.received != static_cast<std::uint64_t>(expected)) return fail(std::string(kIncomplete));
    return f;
}

void curl_once() {
    // Checks and installs may run on different threads; call_once makes the first one set curl up
    // while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Removes a folder when it goes out of scope.
struct RemoveOnExit {
    // An empty path switches the removal off.
    std::filesystem::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

Result<std::optional<Update>> check(const Settings& s, const std::optional<std::string>& proxy) {
    curl_once();
    // A running version that cannot be parsed fails here, before any endpoint is contacted.
    auto current = TRY(update_manifest::parse_version(s.current_version));
    if (s.endpoints.empty()) return fail("No update endpoint is configured.");
    std::optional<Error> first_error;
    for (const auto& endpoint : s.endpoints) {
        std::string body;
        Transfer t;
        t.body = &body;
        t.limit = 1 << 20;
        auto got = fetch(endpoint, s, proxy, t, s.check_timeout);
        if (!got) {
            // The first failure is the one reported when no endpoint answers; later ones do not
            // replace it.
            if (!first_error) first_error = got.error();
            continue;
        }
        // 204 is the server's way to say there is no update, so the remaining endpoints are not
        // asked.
        if (got->status == 204) return std::optional<Update>{};
        if (got->status != 200) {
            if (!first_error) first_error = Error(fmt::format("The update server answered with status {}.", got->status));
            continue;
        }
        // From here this endpoint's answer is final: an invalid manifest is returned as an error
        // and does not lead to the next endpoint.
        auto manifest = TRY(update_manifest::parse(body));
        TRY(check_url(manifest.url));
        // An equal or older version is no update: with 0.5.201 running, 0.5.201 gives nothing and
        // 0.5.202 is offered.
        if (!(manifest.version > current)) return std::optional<Update>{};
        return std::optional<Update>(Update{s.current_version, std::move(manifest)});
    }
    // first_error is set here: the list is not empty, and each pass that goes on to the next
    // endpoint has stored an error or found one stored.
    return fail(std::move(*first_error));
}

Result<std::filesystem::path> running_install_dir() {
    std::error_code ec;
    // The link follows the program's folder when it is renamed, so after a swap it names the moved
    // old folder. Read it before installing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Could not find the running program: {}", ec.message());
    return exe.parent_path();
}

bool managed_by_package_manager(const std::filesystem::path& install_dir) {
    std::error_code ec;
    return std::filesystem::exists(install_dir / kSystemPackageMarker, ec);
}

// Blocks until the update is in place or has failed, and calls progress on the calling thread.
// install_dir must have no trailing slash, since its last part and its parent name the folders
// used here.
Status download_and_install(const Settings& s, const Update& update, const std::filesystem::path& install_dir,
                            const std::optional<std::string>& proxy, const ProgressFn& progress,
                            const std::atomic<bool>* cancel) {
    curl_once();
    const std::string& version = update.manifest.version.text;
    if (managed_by_package_manager(install_dir)) {
        return fail("Quillo v{} is available. Update it with your system's package manager.", version);
    }
    // Checked before anything is downloaded: a key or signature that cannot be read fails at once.
    auto key = TRY(update_signature::parse_public_key(s.public_key));
    auto signature = TRY(update_signature::parse_signature(update.manifest.signature));

    std::error_code ec;
    const std::filesystem::path parent = install_dir.parent_path();
    const std::string tag = ids::new_uuid().substr(0, 8);
    // Staging lies beside the install folder because rename cannot move a folder to another file
    // system. For /home/u/quillo and the tag 1a2b3c4d it is /home/u/.quillo.update-1a2b3c4d.
    // remove_leftovers looks for this prefix, so change both together.
    RemoveOnExit staging{parent / fmt::format(".{}.update-{}", install_dir.filename().string(), tag)};
    // Also false, without an error, when the folder exists. Clearing the path keeps the guard from
    // removing a folder this call did not make.
    if (!std::filesystem::create_directory(staging.path, ec)) {
        staging.path.clear();
        return fail("Could not prepare the update beside {}: {}", install_dir.string(), ec ? ec.message() : "it exists");
    }
    const auto package = staging.path / "package";
    {
        std::FILE* file = std::fopen(package.c_str(), "wbx");
        if (!file) return fail("Could not prepare the update beside {}.", install_dir.string());
        Transfer t;
        t.file = file;
        t.limit = s.max_package_bytes;
        t.progress = &progress;
        t.cancel = cancel;
        auto got = fetch(update.manifest.url, s, proxy, t, std::chrono::milliseconds(0));
        // Closing writes out what is still buffered, so a full disk may show only here. It comes
        // before the checks so that every return has the file closed, and before verify_file reads
        // it.
        bool closed = std::fclose(file) == 0;
        if (!got) return fail(got.error());
        if (got->status != 200) return fail("The update server answered with status {}.", got->status);
        if (!closed) return fail("Could not save the update.");
    }
    // Must stay ahead of tar and of the --version run: nothing from the package is unpacked or
    // started until its signature matches.
    TRY(update_signature::verify_file(package, signature, key));

    const auto unpacked = staging.path / "unpacked";
    std::filesystem::create_directory(unpacked, ec);
    process::SpawnOptions tar;
    tar.program = "tar";
    tar.args = {"-xf", package.string(), "-C", unpacked.string(), "--no-same-owner", "--no-overwrite-dir"};
    process::CommunicateOptions limits;
    limits.time_limit = s.unpack_limit;
    limits.cancel = cancel;
    auto unpack = process::run(tar, {}, limits);
    if (!unpack || !unpack->status.success()) return fail(std::string(kDamaged));
    const auto fresh = unpacked / "quillo";
    const auto program = fresh / "quillo-desktop";
    struct stat st {};
    // lstat does not follow links, so a symbolic link named quillo-desktop is turned down; it must
    // be a regular file that this user can run.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        return fail(std::string(kDamaged));
    }
    // The new program must be the version that was announced.
    process::SpawnOptions ask;
    ask.program = program.string();
    ask.args = {"--version"};
    process::CommunicateOptions ask_limits;
    ask_limits.time_limit = std::chrono::milliseconds(10'000);
    ask_limits.cancel = cancel;
    auto answer = process::run(ask, {}, ask_limits);
    // The signature vouches for the package's bytes, not for the announced number, so an older
    // signed package fails here. The output must match whole: for 0.5.201 it is "quillo-desktop
    // 0.5.201" and one newline.
    if (!answer || !answer->status.success() || answer->out != fmt::format("quillo-desktop {}\n", version)) {
        return fail("The update package does not hold Quillo v{}.", version);
    }
    // The last look at cancel; once the swap begins, it runs to its end.
    if (cancel && cancel->load()) return fail("The update was canceled.");

    // The swap: the running version moves aside, the new one takes its name; if that fails, the
    // old one goes back.
    const auto old = parent / fmt::format(".{}.old-{}", install_dir.filename().string(), tag);
    // Two renames are needed because a folder cannot be renamed onto one that holds files. Between
    // them install_dir does not exist for a moment.
    if (std::rename(install_dir.c_str(), old.c_str()) != 0) {
        return fail("Could not replace {}: {}", install_dir.string(), std::strerror(errno));
    }
    if (std::rename(fresh.c_str(), install_dir.c_str()) != 0) {
        // Saved first, because the rename that puts the old folder back may change errno.
        int err = errno;
        std::rename(old.c_str(), install_dir.c_str());
        return fail("Could not replace {}: {}", install_dir.string(), std::strerror(err));
    }
    // The running program keeps its folder (its capture program and modules are found beside it)
    // until the next start clears it away.
    return {};
}

void remove_leftovers(const std::filesystem::path& install_dir) {
    // Names are matched by prefix alone, so the staging folder of a running update would go too;
    // call this only when none runs. For "quillo", .quillo.old-1a2b3c4d is removed and quillo
    // itself stays.
    std::error_code ec;
    const std::string old_prefix = fmt::format(".{}.old-", install_dir.filename().string());
    const std::string update_prefix = fmt::format(".{}.update-", install_dir.filename().string());
    for (const auto& e : std::filesystem::directory_iterator(install_dir.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(old_prefix) || name.starts_with(update_prefix)) std::filesystem::remove_all(e.path(), ec);
    }
}

}  // namespace quillo::desktop::updater
