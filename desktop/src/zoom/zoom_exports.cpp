/*
 * Carries a render from the page to a file the user picked. Opening a sink creates a file in the
 * exports root and returns a handle, appends write chunks at given offsets, and finish or abort
 * removes the handle and closes the file. Separately, the save dialog's answer becomes a one-use
 * token, which zoom_save_export spends to move a finished render into place. The tables are shared
 * and reached through their guards; syncing, deleting and moving files happen after the entry has
 * been taken out, so the lock is not held for them.
 */
#include "zoom/zoom_exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "account/access_control.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/process.h"
#include "quillo/common/utf8.h"
#include "shell/application.h"
#include "shell/runtime.h"
#include "windows/save_panel.h"
#include "zoom/zoom_paths.h"

namespace quillo::desktop::zoom {

namespace fs = std::filesystem;

namespace {

// Combined with the process id it keeps temporary names apart: in process 812 the third copy, to
// clip.mp4, goes through .clip.mp4.812-2.partial.
std::atomic<std::uint64_t> g_save_temp_counter{0};

// file:// with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const fs::path& p) {
    std::string out = "file://";
    for (unsigned char c : p.string()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Paths may hold bytes that are not UTF-8, while the replies built from them must be valid text.
std::string lossy(const fs::path& p) { return utf8::encode(utf8::decode_lossy(p.string())); }

// The text after the last dot of the final name; none for ".name" or no dot.
std::string_view extension(std::string_view filename) {
    // Folders are cut off first, so a dot in a folder name is not mistaken for an extension:
    // "a.b/clip" has none, and "clip.tar.mp4" gives "mp4".
    std::string_view name = filename.substr(filename.rfind('/') == std::string_view::npos ? 0 : filename.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Looks up and removes the sink in one locked step. A handle can therefore be finished or aborted
// once, and an append that arrives later is told the handle is unknown. The caller owns the open
// file from here on.
Result<ZoomExportSink> take_sink(ZoomExportSinks& sinks, std::string_view handle) {
    return sinks.sinks.with([&](std::map<std::string, ZoomExportSink>& table) -> Result<ZoomExportSink> {
        auto it = table.find(std::string(handle));
        if (it == table.end()) return fail("Unknown zoom export handle: {}", handle);
        ZoomExportSink sink = std::move(it->second);
        table.erase(it);
        return sink;
    });
}

// Copies a render across file systems through a temporary sibling of the destination.
Result<fs::path> copy_across(const fs::path& source, const fs::path& destination) {
    // The caller's checks were made on a path, which may name something else by now. They are
    // repeated here on the opened descriptor, and a link as the last component is refused.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail("Could not open the rendered export: {}", errno_text());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail("Could not read the rendered export: {}", errno_text());
    if (!S_ISREG(st.st_mode)) return fail("The rendered export moved outside the exports folder.");
    const fs::path real = TRY(fd_real_path(in.get()));
    const fs::path root = TRY(canonical_exports_root());
    if (!is_inside(real, root)) return fail("The rendered export moved outside the exports folder.");
    // Placed in the destination's own folder, so the final rename stays on one file system and
    // replaces the target in a single step.
    const fs::path temp = destination.parent_path() /
                          fmt::format(".{}.{}-{}.partial", destination.filename().string(), ::getpid(),
                                      g_save_temp_counter.fetch_add(1));
    // O_EXCL makes an existing entry of this name an error instead of writing into it.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return fail("Could not create {}: {}", temp.string(), errno_text());
    auto drop = [&] { ::unlink(temp.c_str()); };
    std::string buffer(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because the unlink in drop may overwrite errno.
            const int err = errno;
            drop();
            return fail("Could not copy the export: {}", errno_text(err));
        }
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
            drop();
            return fail("Could not copy the export: {}", w.error().message);
        }
    }
    // Flushed before the rename, so the final name is not given to data that a crash could still
    // lose.
    if (::fsync(out.get()) != 0) {
        const int err = errno;
        drop();
        return fail("Could not flush the saved export: {}", errno_text(err));
    }
    out.reset();
    // The render is deleted only after this succeeds, so a failure up to here leaves it in the
    // exports folder. A failed delete is ignored, since the saved copy is already complete.
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        drop();
        return fail("Could not save to {}: {}", destination.string(), errno_text(err));
    }
    ::unlink(real.c_str());
    return destination;
}

}  // namespace

std::string_view extension_of(ZoomSaveFormat format) { return format == ZoomSaveFormat::gif ? "gif" : "mp4"; }

nlohmann::ordered_json to_json(const ZoomExportFinishResult& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["path"] = r.path;
    o["size"] = r.size;
    return o;
}

// Reduces the filename to its last component, clears an old file of that name, creates a new one,
// confirms where it really lies and only then registers the sink. The window label is stored with
// it so that abort_window_exports can find it.
Result<std::string> zoom_export_open(ZoomExportSinks& sinks, std::string_view window, std::string_view filename) {
    const std::string_view ext = extension(filename);
    // The comparison is case-sensitive, so "clip.MP4" is refused. A .jpg can be written here, but
    // move_export_to_destination accepts only the two save formats.
    if (ext != "mp4" && ext != "gif" && ext != "jpg")
        return fail("Export filename {} must end in .mp4, .gif or .jpg.", filename);
    const fs::path root = TRY(canonical_exports_root());
    // Any folders in the request are dropped: "../x.mp4" becomes "x.mp4" in the exports root.
    const std::string name = fs::path(filename).filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return fail("Invalid export filename: {}", filename);
    // The stat, delete and create below are all relative to this descriptor, so they act on the
    // same directory even if its path is changed in between.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Could not open export file {}: {}", filename, errno_text());
    struct stat st {};
    // A regular file left under this name must go, or the exclusive create below would fail. Links
    // are examined themselves, not followed. If the stat fails, the create reports whatever is
    // wrong.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("Export path {} already exists as a symlink and is refused.", filename);
        if (!S_ISREG(st.st_mode)) return fail("Export path {} exists and is not a regular file.", filename);
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
            return fail("Could not remove stale export {}: {}", filename, errno_text());
    }
    UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail("Could not open export file {}: {}", filename, errno_text());
    // The root is resolved a second time and compared with the new file's actual location, which
    // catches a root that was moved or redirected since the first lookup.
    const fs::path again = TRY(canonical_exports_root());
    const fs::path real = TRY(fd_real_path(file.get()));
    if (!is_inside(real, again)) {
        file.reset();
        ::unlink(real.c_str());
        return fail("Export file for {} resolved outside the exports root and was refused.", filename);
    }
    const fs::path path = root / name;
    auto inserted = sinks.sinks.with([&](std::map<std::string, ZoomExportSink>& table) -> Result<std::string> {
        // Tested under the same lock as the insert, so parallel opens cannot exceed the limit:
        // with four sinks open the fifth is refused. The file has not been moved yet at this
        // point, so the outer function still owns it and can remove it.
        if (table.size() >= kMaxOpenSinks) return fail("Too many open zoom export handles (max {}).", kMaxOpenSinks);
        // The counter only goes up, so a late call with an old handle cannot reach a newer sink.
        std::string handle = fmt::format("zoom-export-{}", sinks.next_handle.fetch_add(1));
        table.emplace(handle, ZoomExportSink{std::string(window), path, std::move(file)});
        return handle;
    });
    if (!inserted && file) {
        // Refused for the limit (a poisoned table keeps the file, as it cannot be known to be ours alone).
        if (inserted.error().message.starts_with("Too many")) {
            file.reset();
            ::unlinkat(dir.get(), name.c_str(), 0);
        }
    }
    return inserted;
}

Status zoom_export_append(ZoomExportSinks& sinks, std::string_view handle, std::uint64_t position,
                          std::span<const std::uint8_t> bytes) {
    // Seek and write both happen under the lock. The descriptor has one file offset, so another
    // append between the two would send the bytes to the wrong place, and a finish could close the
    // file midway. Appends to other sinks wait as well.
    return sinks.sinks.with([&](std::map<std::string, ZoomExportSink>& table) -> Status {
        auto it = table.find(std::string(handle));
        if (it == table.end()) return fail("Unknown zoom export handle: {}", handle);
        if (bytes.size() > kExportChunkCap)
            return fail("Export chunk {} exceeds the {}-byte cap.", bytes.size(), kExportChunkCap);
        const std::uint64_t length = bytes.size();
        // Checked before adding, because the sum would wrap: a position of UINT64_MAX - 3 with 8
        // bytes would end at 4 and pass the file cap.
        if (position > UINT64_MAX - length) return fail("Export write position overflows.");
        const std::uint64_t end = position + length;
        if (end > kExportFileCap) return fail("Export write to offset {} exceeds the {}-byte per-file cap.", end, kExportFileCap);
        const int fd = it->second.file.get();
        // Positions are absolute, so chunks may arrive in any order and earlier bytes may be
        // rewritten. Seeking beyond the end is allowed, and a gap left that way reads as zeros.
        if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return fail("Could not seek export file: {}", errno_text());
        if (auto w = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !w)
            return fail("Could not write export file: {}", w.error().message);
        return {};
    });
}

Result<ZoomExportFinishResult> zoom_export_finish(ZoomExportSinks& sinks, std::string_view handle) {
    // The handle is spent even if a later step fails, so finish cannot be retried; the failure
    // path below deletes the file instead.
    ZoomExportSink sink = TRY(take_sink(sinks, handle));
    std::string first;
    struct stat st {};
    // The size is read only after a successful sync. The first error is kept as text, since the
    // cleanup may change errno.
    if (::fsync(sink.file.get()) != 0) first = fmt::format("Could not sync export file: {}", errno_text());
    else if (::fstat(sink.file.get(), &st) != 0) first = fmt::format("Could not stat export file: {}", errno_text());
    if (!first.empty()) {
        sink.file.reset();
        // A file that is already gone counts as cleaned up. Any other failure names the leftover
        // path in the error.
        if (::unlink(sink.path.c_str()) != 0 && errno != ENOENT) {
            return fail("finish failed: {}; cleanup also failed, orphan at {}: {}", first, sink.path.string(), errno_text());
        }
        return fail("{}", first);
    }
    sink.file.reset();
    // The size is the file's length, not the sum of the chunks, so rewritten bytes are not counted
    // twice.
    return ZoomExportFinishResult{lossy(sink.path), static_cast<std::uint64_t>(st.st_size)};
}

// Shared by a single abort and by the closing of a window. The sink must already be out of the
// table, because its file is closed here.
Status discard_export_sink(ZoomExportSink& sink) {
    sink.file.reset();
    if (::unlink(sink.path.c_str()) != 0 && errno != ENOENT)
        return fail("Could not delete aborted export file: {}", errno_text());
    return {};
}

Status zoom_export_abort(ZoomExportSinks& sinks, std::string_view handle) {
    ZoomExportSink sink = TRY(take_sink(sinks, handle));
    return discard_export_sink(sink);
}

void abort_window_exports(ZoomExportSinks& sinks, std::string_view window) {
    // Matching sinks are moved out under the lock and deleted afterwards, so slow disk work does
    // not hold up other exports.
    auto taken = sinks.sinks.with([&](std::map<std::string, ZoomExportSink>& table) {
        std::vector<ZoomExportSink> out;
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.window == window) {
                out.push_back(std::move(it->second));
                // erase returns the next entry; advancing the erased iterator would be invalid,
                // which is why the loop header has no step.
                it = table.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
    if (!taken) return;
    for (auto& sink : *taken) {
        // One failed delete is logged and the remaining sinks are still discarded.
        if (auto s = discard_export_sink(sink); !s) {
            native_diagnostic::write_line("Could not abort an export of closed window '{}': {}", window, s.error().message);
        }
    }
}

void abort_window_exports(shell::Application& app, std::string_view window) {
    if (auto sinks = app.state<ZoomExportSinks>()) abort_window_exports(*sinks, window);
}

Result<std::string> remember_save_destination(ZoomSaveDestinations& state, fs::path path, ZoomSaveFormat format) {
    // The same number makes the token unique and records its age.
    const std::uint64_t n = state.next_token.fetch_add(1);
    return state.pending.with([&](std::map<std::string, PendingSaveDestination>& table) -> Result<std::string> {
        // Entries are dropped until three remain, leaving room for the new one. The oldest is
        // found by sequence, not taken from the front, because the map sorts tokens as text:
        // "zoom-save-10" comes before "zoom-save-9".
        while (table.size() >= kMaxPendingDestinations) {
            auto oldest = table.begin();
            for (auto it = table.begin(); it != table.end(); ++it) {
                if (it->second.sequence < oldest->second.sequence) oldest = it;
            }
            table.erase(oldest);
        }
        std::string token = fmt::format("zoom-save-{}", n);
        table.emplace(token, PendingSaveDestination{std::move(path), format, n});
        return token;
    });
}

Result<std::optional<std::string>> zoom_choose_save_destination(shell::Application& app, ZoomSaveDestinations& state,
                                                                std::string_view recording_id, ZoomSaveFormat format) {
    // Validated before it becomes part of the suggested name: id "abc" with the GIF format gives
    // "quillo-abc.gif".
    const std::string id = TRY(access_control::validate_recording_id(recording_id));
    const std::string name = fmt::format("quillo-{}.{}", id, extension_of(format));
    const std::string prompt = format == ZoomSaveFormat::gif ? "Save GIF" : "Save video";
    // The last folder chosen for the format, else the user's Videos folder for a video and Pictures for a GIF (an
    // image file), never the folder the program happened to start in.
    auto last = TRY(state.last_folders.with([&](std::map<ZoomSaveFormat, fs::path>& folders) {
        auto it = folders.find(format);
        // Returns a copy, so the lock is not held while the dialog is open.
        return it == folders.end() ? std::optional<fs::path>() : std::optional<fs::path>(it->second);
    }));
    std::optional<std::string> folder =
        last ? std::optional<std::string>(last->string())
             : save_panel::media_folder(format == ZoomSaveFormat::gif ? save_panel::MediaFolder::pictures
                                                                      : save_panel::MediaFolder::videos);
    // The dialog waits for the user, for as long as that takes; the limit only bounds a lost answer.
    auto chosen = shell::run_blocking<std::optional<std::string>>(
        app.runtime(), "the save panel",
        [&app, prompt, name, folder]() { return save_panel::choose_save_path(app, prompt, name, folder); },
        std::chrono::hours(12), [](std::string_view cause) { return fmt::format("Save panel task failed: {}", cause); });
    if (!chosen) return std::unexpected(chosen.error());
    // A cancelled dialog is a success without a token, distinct from the error returned just
    // above.
    if (!*chosen) return std::optional<std::string>();
    const fs::path path(**chosen);
    if (path.has_parent_path()) {
        // Remembered when the path is chosen, so the next dialog opens there even if this save is
        // never carried out.
        auto kept = state.last_folders.with([&](std::map<ZoomSaveFormat, fs::path>& f) { f[format] = path.parent_path(); });
        if (!kept) return std::unexpected(kept.error());
    }
    return std::optional<std::string>(TRY(remember_save_destination(state, path, format)));
}

Result<fs::path> move_export_to_destination(std::string_view export_path, const PendingSaveDestination& destination) {
    std::error_code ec;
    // Resolves links and ".." first, so that the checks below judge the real file. A path that
    // does not exist fails here.
    const fs::path rendered = fs::canonical(fs::path(export_path), ec);
    if (ec) return fail("Could not resolve the rendered export: {}", ec.message());
    const fs::path root = TRY(canonical_exports_root());
    if (!is_inside(rendered, root)) return fail("The rendered export is outside the exports folder and was refused.");
    struct stat st {};
    if (::stat(rendered.c_str(), &st) != 0) return fail("Could not read the rendered export: {}", errno_text());
    if (!S_ISREG(st.st_mode)) return fail("The rendered export is not a file.");
    const std::string_view want = extension_of(destination.format);
    // The format comes from the token, so a destination chosen for a GIF cannot receive an mp4.
    if (rendered.extension().string() != "." + std::string(want)) return fail("The rendered export is not a .{} file.", want);
    const fs::path& to = destination.path;
    // A bare "clip.mp4" has no parent and is refused, as it would land in whatever folder the
    // process is running in.
    if (to.parent_path().empty() || !to.has_filename() || !utf8::is_valid(to.filename().string()))
        return fail("The chosen save location is not a file path.");
    struct stat dst {};
    // lstat sees a link itself instead of its target. An existing regular file passes, and the
    // rename replaces it.
    if (::lstat(to.c_str(), &dst) == 0) {
        if (S_ISLNK(dst.st_mode)) return fail("{} is a symlink and was not replaced.", to.string());
        if (!S_ISREG(dst.st_mode)) return fail("{} exists and is not a file.", to.string());
    }
    // On one file system this moves the render in a single step without copying. Only EXDEV, a
    // destination on another file system, leads to the copy; errno has to be read before any other
    // call can change it.
    if (::rename(rendered.c_str(), to.c_str()) == 0) return to;
    if (errno == EXDEV) return copy_across(rendered, to);
    return fail("Could not save to {}: {}", to.string(), errno_text());
}

Result<std::string> zoom_save_export(ZoomSaveDestinations& state, std::string_view token, std::string_view export_path) {
    // The token is removed before the move, so it works once; after a failed move the user has to
    // choose a destination again.
    auto entry = TRY(state.pending.with([&](std::map<std::string, PendingSaveDestination>& table)
                                            -> Result<PendingSaveDestination> {
        auto it = table.find(std::string(token));
        if (it == table.end()) return fail("The save destination expired. Choose it again.");
        PendingSaveDestination d = std::move(it->second);
        table.erase(it);
        return d;
    }));
    const fs::path saved = TRY(move_export_to_destination(export_path, entry));
    TRY(state.saved.with([&](std::vector<fs::path>& list) {
        // Removing an equal path first moves a repeated save to the newest end instead of listing
        // it twice. The oldest entries then go until 31 are left, and the new one makes 32.
        std::erase(list, saved);
        while (list.size() >= kMaxSavedExports) list.erase(list.begin());
        list.push_back(saved);
    }));
    return lossy(saved);
}

Status zoom_reveal_saved_export(ZoomSaveDestinations& state, std::string_view path) {
    const fs::path wanted(path);
    const bool known = TRY(state.saved.with([&](const std::vector<fs::path>& list) {
        for (const auto& p : list) {
            // Compares the path's components as written, without touching the disk, so another
            // route to the same file, such as through a link, does not match.
            if (p.compare(wanted) == 0) return true;
        }
        return false;
    }));
    if (!known) return fail("Only files saved from the editor can be shown in their folder.");
    return state.reveal ? state.reveal(wanted) : reveal_in_file_manager(wanted);
}

Status reveal_in_file_manager(const fs::path& path) {
    // The file manager's own interface selects the file; without one the folder opens.
    process::SpawnOptions show;
    show.program = "dbus-send";
    // dbus-send splits array values at commas, and file_uri escapes a comma as %2C, so a path
    // containing one stays a single item. Waiting for the printed reply lets the exit status show
    // whether the call worked.
    show.args = {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + file_uri(path), "string:"};
    show.env = process::Environment::inherit_all();
    process::CommunicateOptions wait;
    // Applies to each of the two programs separately, so the whole call may wait about 20 seconds.
    wait.time_limit = std::chrono::seconds(10);
    if (auto ran = process::run(show, {}, wait); ran && ran->status.success()) return {};
    process::SpawnOptions open;
    open.program = "xdg-open";
    // Given the folder, because xdg-open would open the file itself in a player or viewer.
    open.args = {path.parent_path().string()};
    open.env = process::Environment::inherit_all();
    auto ran = process::run(open, {}, wait);
    if (!ran) return fail("Could not show the file in its folder: {}", ran.error().message);
    if (!ran->status.success()) return fail("Could not show the file in its folder.");
    return {};
}

}  // namespace quillo::desktop::zoom

quillo::Result<quillo::desktop::zoom::ZoomSaveFormat> quillo::json::Decode<quillo::desktop::zoom::ZoomSaveFormat>::read(
    const quillo::json::Value& v) {
    using quillo::desktop::zoom::ZoomSaveFormat;
    // A new format needs an entry here and a branch in extension_of, which answers "mp4" for
    // everything except gif.
    return v.tag<ZoomSaveFormat>({{"mp4", ZoomSaveFormat::mp4}, {"gif", ZoomSaveFormat::gif}});
}
