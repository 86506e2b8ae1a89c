/*
 * Keeps two processes of the same executable from using the screen at once, by means of an
 * exclusive file lock. acquire skips commands that need no lock, finds the running executable and
 * the folder, and leaves the rest to acquireFor, which creates the folder and reports a lock held
 * elsewhere as an error. The file name comes from the executable's path, so installs at different
 * paths do not block each other.
 */
#include "protocol/screen-capture-process-lock.h"

#include "quillo/common/sha256.h"
#include "types/CaptureErrors.h"

#ifndef QUILLO_CAPTURE_BUNDLE_ID
#define QUILLO_CAPTURE_BUNDLE_ID "app.quillo.capture"
#endif

namespace quillo::capture {

namespace fs = std::filesystem;

std::string_view captureBundleIdentifier() { return QUILLO_CAPTURE_BUNDLE_ID; }

namespace ScreenCaptureProcessLock {

bool needsLock(const Command& command) {
    return std::holds_alternative<WindowListOptions>(command) || std::holds_alternative<ScreenshotOptions>(command) ||
           std::holds_alternative<RecordOptions>(command) || std::holds_alternative<SourcesCommand>(command);
}

Result<fs::path> lockFolder(const paths::EnvLookup& env) {
    return TRY(paths::data_home(env)) / std::string(captureBundleIdentifier()) / "locks";
}

std::string lockFileName(const fs::path& resolvedExecutable) {
    // Hashing gives 64 hex digits before the suffix, whatever the length of the path or the
    // slashes in it.
    return sha256::hex(resolvedExecutable.string()) + ".lock";
}

Result<FileLock> acquireFor(const fs::path& executable, const fs::path& folder) {
    std::error_code ec;
    // Two links to one executable resolve to the same path and therefore share a lock.
    fs::path resolved = fs::canonical(executable, ec);
    if (ec) return fail("Could not resolve the screen capture executable.");
    fs::create_directories(folder, ec);
    if (ec) return fail(errno_error(fmt::format("Could not create {}", folder.string()), ec.value()));
    auto locked = try_lock(folder / lockFileName(resolved), LockKind::exclusive);
    if (!locked) {
        if (locked.error().message.starts_with("Could not lock"))
            return fail("Could not acquire the screen capture process lock.");
        return fail("Could not open the screen capture process lock.");
    }
    // An empty value inside a successful result means the lock is held elsewhere, unlike the
    // failures above.
    if (!*locked) return fail(lifecycleError(kCaptureBusy, std::string(kCaptureBusyMessage)));
    return std::move(**locked);
}

Status acquire(const Command& command) {
    if (!needsLock(command)) return {};
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return fail("Could not resolve the screen capture executable.");
    fs::path folder = TRY(lockFolder());
    // Held until the process ends; the kernel lets go of it however we exit.
    static FileLock held;
    held = TRY(acquireFor(self, folder));
    return {};
}

}  // namespace ScreenCaptureProcessLock

}  // namespace quillo::capture
