/*
 * Reserves, names and sweeps the PNG files of captures. A reservation creates its folder, starts a
 * sweep if one is due and then creates an empty file, so the returned path already exists on disk
 * and is held against other callers. Reservations and sweeps share one process-wide schedule, a
 * map from folder path to due time behind a mutex: the claim writes a provisional time, and a
 * finished sweep replaces it with one drawn from the files it saw. The naming helpers turn
 * templates and outside names into single path components and touch no files.
 */
#include "screenshot_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "quillo/build_settings.h"
#include "quillo/common/fd.h"
#include "quillo/common/ids.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot {

namespace {

constexpr int kClipboardAttempts = 100;
constexpr std::size_t kMaxComponentChars = 180;

std::string cause(int err = errno) { return std::strerror(err); }

// The search goes on after the inserted text, so a value that itself holds the token is not
// expanded again. The token must not be empty, or the search would match without end.
void replace_all(std::string& text, std::string_view token, std::string_view with) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
        text.replace(at, token.size(), with);
    }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

WallTime mtime_of(const struct stat& st) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A failure to resolve the folder passes straight through, and a folder that already exists counts
// as success.
Result<std::filesystem::path> created_folder(Result<std::filesystem::path> folder, std::string_view what) {
    auto dir = TRY(std::move(folder));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("Could not create screenshot {} directory {}: {}", what, dir.string(), ec.message());
    return dir;
}

// Creates an empty file that must not exist yet; the errno on failure.
int reserve(const std::filesystem::path& path) {
    // O_EXCL makes the existence check and the creation one step, so of two callers with the same
    // name one gets EEXIST.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// When each folder next holds a file old enough to sweep: the earliest of what its last full sweep
// found, the files reserved since, and the recheck time. Only files that turn old, or that the
// library kept back, make a later reservation sweep again; every other reservation skips the
// listing, which costs milliseconds in a full folder.
struct SweepSchedule {
    std::mutex m;
    std::map<std::string, WallTime, std::less<>> next_due;
};

SweepSchedule& schedule() {
    static SweepSchedule s;
    return s;
}

// Claims a due sweep of folder: until the sweep records its own answer, others skip it; a sweep
// that never runs (a stopping pool) is claimed again after the retry time. A reservation that
// finds nothing due counts the file it is about to make, which turns old a day from now.
bool claim_due_sweep(const std::filesystem::path& folder, WallTime now) {
    auto& s = schedule();
    std::lock_guard lock(s.m);
    // A folder this process has not asked about yet is due at once; for a known one try_emplace
    // leaves the stored time alone.
    auto [it, fresh] = s.next_due.try_emplace(folder.native(), now + kSweepRetry);
    if (fresh) return true;
    if (!(now > it->second)) {
        // The stored time can only move earlier here. This matters when the clock is set back: an
        // entry that now lies two days ahead is pulled to 86,400 seconds from now.
        it->second = std::min(it->second, now + kSweepAge);
        return false;
    }
    it->second = now + kSweepRetry;
    return true;
}

void sweep_if_due(const std::filesystem::path& folder, const SweepContext& sweep) {
    // The claim lets go of the schedule's mutex before the sweep starts, because the sweep locks
    // the same mutex at its end to record its result.
    if (!claim_due_sweep(folder, sweep.clock->wall_now())) return;
    if (sweep.defer) {
        // Safe beside the capture: the sweep removes only files a day old, never the new one.
        sweep.defer([folder, sweep] { cleanup_old_temp_screenshots(folder, sweep); });
    } else {
        cleanup_old_temp_screenshots(folder, sweep);
    }
}

bool is_sweepable_name(std::string_view name) {
    return (name.starts_with("sht_") || name.starts_with("screenshot-")) && name.ends_with(".png") &&
           utf8::is_valid(name);
}

}  // namespace

std::string_view kind_name(ScreenshotCaptureKind kind) {
    switch (kind) {
        case ScreenshotCaptureKind::display: return "display";
        case ScreenshotCaptureKind::region: return "region";
        case ScreenshotCaptureKind::window: return "window";
        case ScreenshotCaptureKind::scrolling: return "scrolling";
    }
    return "display";
}

WallTime sweep_cutoff(WallTime now) {
    const WallTime epoch{};
    // Keeps the cutoff from going below the epoch: a clock at 86,399 seconds gives the epoch
    // itself, one at 90,000 seconds gives 3,600.
    if (now < epoch + kSweepAge) return epoch;
    return now - kSweepAge;
}

Result<std::filesystem::path> screenshot_temp_dir() { return TRY(paths::app_support_dir()) / "Screenshots" / "Temporary"; }

Result<std::filesystem::path> screenshot_clipboard_dir() {
    return TRY(paths::app_support_dir()) / "Screenshots" / "Clipboard";
}

Result<std::string> create_screenshot_id() {
    auto id = ids::new_screenshot_id();
    if (!id) return fail("Could not read secure random bytes: {}", id.error().message);
    return *id;
}

Result<std::string> screenshot_file_name(std::string_view filename_template, ScreenshotCaptureKind kind,
                                         std::string_view id, WallTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    // Read before the expansion, which removes the token. A template without it gets the id
    // appended, so two captures in the same second still differ in name.
    const bool has_id = filename_template.find("{id}") != std::string_view::npos;
    std::string text(filename_template);
    replace_all(text, "{yyyy}", fmt::format("{:04}", local.tm_year + 1900));
    replace_all(text, "{MM}", fmt::format("{:02}", local.tm_mon + 1));
    replace_all(text, "{dd}", fmt::format("{:02}", local.tm_mday));
    replace_all(text, "{HH}", fmt::format("{:02}", local.tm_hour));
    replace_all(text, "{mm}", fmt::format("{:02}", local.tm_min));
    replace_all(text, "{ss}", fmt::format("{:02}", local.tm_sec));
    replace_all(text, "{kind}", kind_name(kind));
    // The id goes in last, so text inside it is not taken for another token.
    replace_all(text, "{id}", id);
    // Runs after the expansion so that the inserted values are covered too. "{HH}:{mm}" at five
    // past nine becomes "09:05" and then "09-05", followed by a space, the id and ".png". The
    // unsigned cast keeps UTF-8 bytes from 0x80 up from counting as control characters.
    for (char& c : text) {
        if (c == '/' || c == ':' || c == 0x7F || static_cast<unsigned char>(c) < 0x20) c = '-';
    }
    std::string_view trimmed = paths::trim_white_space(text);
    if (trimmed.empty()) return fail("Screenshot filename template produced an empty filename.");
    if (has_id) return fmt::format("{}.png", trimmed);
    return fmt::format("{} {}.png", trimmed, id);
}

Result<std::filesystem::path> temp_screenshot_path(std::string_view id, const SweepContext& sweep) {
    const auto dir = TRY(created_folder(screenshot_temp_dir(), "temporary"));
    sweep_if_due(dir, sweep);
    // The name is the id alone, so a second reservation of the same id fails instead of sharing
    // the file.
    auto path = dir / fmt::format("{}.png", id);
    if (int err = reserve(path)) return fail("Could not reserve screenshot temporary path {}: {}", path.string(), cause(err));
    return path;
}

Result<std::filesystem::path> temp_clipboard_screenshot_path(std::string_view id, const SweepContext& sweep) {
    const auto dir = TRY(created_folder(screenshot_clipboard_dir(), "clipboard"));
    sweep_if_due(dir, sweep);
    for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
        // The clock is read again on each try, and a time before the epoch is refused because its
        // negative count would end up in the name.
        const WallTime now = sweep.clock->wall_now();
        if (now < WallTime{}) {
            return fail("System clock is before Unix epoch: {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        }
        // Adding the attempt number gives a new name even if the clock stands still: 5000, then
        // 5001, then 5002.
        auto path = dir / fmt::format("{}-clipboard-{}.png", id, unix_ms(now) + attempt);
        int err = reserve(path);
        if (err == 0) return path;
        // Only a name already taken is worth another try; other errors, such as a full disk, would
        // come back for the next name too.
        if (err != EEXIST) return fail("Could not reserve screenshot clipboard path {}: {}", path.string(), cause(err));
    }
    return fail("Could not reserve a screenshot clipboard path.");
}

// Works on code points, so the length limit counts characters and cannot split one. Separators and
// control characters are replaced first, then dots and spaces are trimmed from both ends: "
// ../a:b. " becomes "_a_b".
std::string sanitize_path_component(std::string_view value, std::string_view fallback) {
    std::u32string chars = utf8::decode_lossy(value);
    for (char32_t& c : chars) {
        if (c == U'/' || c == U':' || c == U'\\' || is_control(c)) c = U'_';
    }
    std::size_t begin = 0, end = chars.size();
    while (begin < end && (chars[begin] == U'.' || chars[begin] == U' ')) ++begin;
    while (end > begin && (chars[end - 1] == U'.' || chars[end - 1] == U' ')) --end;
    std::u32string_view kept(chars.data() + begin, std::min(end - begin, kMaxComponentChars));
    // A value of nothing but dots and spaces, such as "..", leaves nothing. The fallback is
    // returned as it is, without the same treatment.
    if (kept.empty()) return std::string(fallback);
    return utf8::encode(kept);
}

std::string sanitize_png_file_name(std::string_view name) {
    std::string out = sanitize_path_component(name, "Quillo screenshot");
    // The suffix test ignores ASCII case, so "A.PNG" stays as it is. The name ".png" loses its
    // leading dot before this and ends as "png.png".
    auto lower_suffix = [&] {
        if (out.size() < 4) return false;
        std::string tail = out.substr(out.size() - 4);
        for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        return tail == ".png";
    };
    if (!lower_suffix()) out += ".png";
    return out;
}

Result<std::filesystem::path> screenshot_drag_cache_dir() {
    auto dir = paths::cache_dir(build_settings::app_identifier);
    if (!dir) return fail("Could not resolve screenshot drag cache directory: {}", dir.error().message);
    return *dir / "screenshot-drag";
}

// Works depth first, so a folder's old files go before the folder itself is tried. A folder's own
// age is not looked at: an empty one goes even if it is new.
void cleanup_old_files_under(const std::filesystem::path& folder, WallTime cutoff) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are not followed, so a symbolic link is judged by its own time and unlinked
        // itself, not its target.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            cleanup_old_files_under(folder / name, cutoff);
            (void)::unlinkat(dfd, e->d_name, AT_REMOVEDIR);  // only an emptied folder goes
        } else if (mtime_of(st) < cutoff) {
            (void)::unlinkat(dfd, e->d_name, 0);
        }
    }
    ::closedir(d);
}

void cleanup_old_temp_screenshots(const std::filesystem::path& folder, const SweepContext& sweep) {
    const WallTime now = sweep.clock->wall_now();
    const WallTime cutoff = sweep_cutoff(now);
    DIR* d = ::opendir(folder.c_str());
    // Leaves the claim's provisional time in the schedule, so a folder that cannot be opened is
    // tried again after the retry time.
    if (!d) return;
    const int dfd = ::dirfd(d);
    WallTime next_due = WallTime::max();
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!is_sweepable_name(name)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const WallTime modified = mtime_of(st);
        if (!(modified < cutoff)) {
            // The file turns old one sweep age after its change: modified at 1,000 seconds, it is
            // due at 87,400. The comparison above matches the strict one in the claim, so a file
            // exactly at the cutoff stays for now.
            next_due = std::min(next_due, modified + kSweepAge);
            continue;
        }
        // Without a library, or with its indexing off, age alone decides.
        bool remove = true;
        if (sweep.library) {
            auto running = sweep.library->indexing_is_running();
            if (running && *running) {
                // While indexing runs, a file whose name holds an id goes only once the library
                // has kept it. A name without an id has nothing to be kept under and is removed.
                if (auto id = id_in_filename(name)) remove = static_cast<bool>(sweep.library->keep(*id, name, folder / name));
            }
            // An unknown indexing state keeps the file, which is then looked at again after the
            // retry time.
            if (!running) remove = false;
        }
        if (remove) (void)::unlinkat(dfd, e->d_name, 0);
        else next_due = std::min(next_due, now + kSweepRetry);
    }
    ::closedir(d);
    // The reservation that claimed this sweep may have made its file after the listing, and files
    // can turn old without this schedule knowing (another run's, or ones whose time was set back):
    // the folder is listed again within the recheck time whatever this sweep found.
    next_due = std::min(next_due, now + kSweepRecheck);
    // Locked for the record alone, so reservations do not wait behind the listing or the library's
    // work.
    auto& s = schedule();
    std::lock_guard lock(s.m);
    s.next_due.insert_or_assign(folder.native(), next_due);
}

std::optional<std::string> id_in_filename(std::string_view name) {
    constexpr std::size_t kLength = 4 + ids::kLetters;
    // A "sht_" that does not start a full id does not end the search; it goes on one character
    // later.
    for (std::size_t at = name.find("sht_"); at != std::string_view::npos; at = name.find("sht_", at + 1)) {
        if (at + kLength <= name.size() && ids::is_screenshot_id(name.substr(at, kLength))) {
            return std::string(name.substr(at, kLength));
        }
    }
    return std::nullopt;
}

}  // namespace quillo::desktop::screenshot
