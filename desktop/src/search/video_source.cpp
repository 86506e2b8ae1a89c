/*
 * Turns a recording id into a Source: title, creation time, duration, thumbnail and a SHA-256
 * fingerprint over the manifest's bytes and the lstat records of the files it lists. A single read
 * locates the take folder, resolves it, parses the manifest and hashes; media contents are not
 * opened, only their metadata counts. SourceCache keeps such results and hands one out again while
 * inotify watches, or a comparison of lstat records, show no change. It stores a result only when
 * two reads, with the watches started between them, agree on the fingerprint. Its entries, watch
 * table and serial counter are shared under one mutex, which is released while a take is being
 * read.
 */
#include "search/video_source.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "account/access_control.h"
#include "quillo/common/fd.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "recording/recording_storage.h"

namespace quillo::desktop::video_search::source {

namespace {

// Relaxed order is enough: the number is only reported by file_stats_made and no other data
// depends on it.
std::atomic<std::uint64_t> g_file_stats{0};

// Counts before the call, so errno is still that of lstat when the caller reads it.
int lstat_counted(const fs::path& p, struct stat& st) {
    g_file_stats.fetch_add(1, std::memory_order_relaxed);
    return ::lstat(p.c_str(), &st);
}

// Follows links, unlike lstat_counted. locate uses it only to tell whether something is there; a
// link that resolves is then refused by real_directory.
int stat_counted(const fs::path& p, struct stat& st) {
    g_file_stats.fetch_add(1, std::memory_order_relaxed);
    return ::stat(p.c_str(), &st);
}

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }
std::unexpected<Error> system_error(int err) { return fail(std::string(std::strerror(err))); }

// The 56-byte record of one lstat, appended to out.
void append_record(std::string& out, const struct stat& st) {
    // Seven values of 8 bytes make the 56. Their order is part of every fingerprint and cache key,
    // so changing it makes earlier fingerprints differ. The change time is included because a
    // rewrite that puts the modification time back still moves it.
    const std::int64_t values[7] = {static_cast<std::int64_t>(st.st_dev),      static_cast<std::int64_t>(st.st_ino),
                                    static_cast<std::int64_t>(st.st_size),     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                    static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                    static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
    for (std::int64_t v : values) {
        // Unsigned, so that the shifts are plain bit moves for negative times too. The lowest byte
        // goes first whatever the machine's byte order: 258 is written as 02 01 and six zero
        // bytes.
        auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    }
}

Result<std::string> metadata_record(const fs::path& path) {
    struct stat st {};
    if (lstat_counted(path, st) != 0) return system_error(errno);
    std::string out;
    append_record(out, st);
    return out;
}

// Written before each name so that the boundaries count: "ab" then "c" hashes differently from "a"
// then "bc".
void hash_length(sha256::Hasher& digest, std::uint64_t n) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    digest.update(std::string_view(bytes, 8));
}

// U+0000 to U+001F and U+007F to U+009F (general category Cc).
bool has_control(std::string_view text) {
    // Checks code points rather than bytes: the second byte of U+00C0 is 0x80, which a byte test
    // would take for a control character.
    for (char32_t c : utf8::decode_lossy(text)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

// Path components as the reader takes them: repeated separators and inner "." dropped, a
// leading "." kept; "" stands for a root.
std::vector<std::string_view> components(std::string_view name) {
    // "/a//b/" gives "", "a", "b"; "./a/./b" gives ".", "a", "b". The kept "" and leading "." let
    // contained_in refuse such names. The views point into name, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!name.empty() && name[0] == '/') {
        out.push_back("");
        while (i < name.size() && name[i] == '/') ++i;
    }
    while (i < name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        i = j;
        while (i < name.size() && name[i] == '/') ++i;
    }
    return out;
}

// Follows links and needs the path to exist; a missing entry comes back as an error, not as an
// empty path.
Result<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    if (ec) return fail(ec.message());
    return out;
}

// contained_file with the folder already resolved (real_folder): every component is checked
// to be a normal name and no link, so the path built from them is the resolved file itself and
// lies under the folder by construction.
Result<fs::path> contained_in(const fs::path& real_folder, std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes || name.find('\\') != std::string_view::npos)
        return failure(kPathInvalid);
    const auto parts = components(name);
    if (parts.empty()) return failure(kPathInvalid);
    fs::path at = real_folder;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        // Tested before the part is appended and looked up, so a name with ".." in it causes no
        // access outside the folder. This also refuses absolute names, whose first part is "".
        if (part.empty() || part == "." || part == "..") return failure(kPathNotRelative);
        at /= std::string(part);
        struct stat st {};
        if (lstat_counted(at, st) != 0) return system_error(errno);
        const bool last = i + 1 == parts.size();
        // For "video/1.m4s", "video" must be a directory and "1.m4s" a regular file. Since lstat
        // does not follow links, a link at either place is refused here, as is a pipe or a device.
        if (S_ISLNK(st.st_mode) || (!last && !S_ISDIR(st.st_mode)) || (last && !S_ISREG(st.st_mode)))
            return failure(kPathLink);
    }
    return at;
}

// The manifest fields as parsed, checked for type only; read_located tests the ranges. The keys
// are file names relative to the take folder and go through contained_in before use.
struct Manifest {
    std::uint32_t version = 0;
    std::string state;
    std::string created_at;
    double total_duration = 0;
    std::string init_segment_key;
    std::optional<std::string> playlist_key;
    std::vector<std::string> segments;
    std::optional<std::vector<std::string>> audio_segments;
    // The audio init segment key, then its playlist key when there is one.
    std::optional<std::pair<std::string, std::optional<std::string>>> audio;
    std::optional<std::string> title;
    std::optional<std::string> name;
};

Result<std::vector<std::string>> segment_keys(const json::Value& v) {
    return v.items([](const json::Value& item) -> Result<std::string> {
        auto record = TRY(item.object("struct Segment"));
        return TRY(record.required<std::string>("key"));
    });
}

Result<Manifest> parse_manifest(std::string_view bytes) {
    json::ParseOptions options;
    // A key given twice would leave open which value counts, so such a manifest is an error.
    options.refuse_duplicate_keys = true;
    auto doc = TRY(json::parse(bytes, options));
    auto r = TRY(doc.object("struct Manifest"));
    Manifest m;
    m.version = TRY(r.required<std::uint32_t>("manifestVersion"));
    m.state = TRY(r.required<std::string>("state"));
    m.created_at = TRY(r.required<std::string>("createdAt"));
    m.total_duration = TRY(r.required<double>("totalDuration"));
    m.init_segment_key = TRY(r.required<std::string>("initSegmentKey"));
    m.playlist_key = TRY(r.optional<std::string>("playlistKey"));
    m.segments = TRY(r.required("segments", segment_keys));
    m.audio_segments = TRY(r.optional("audioSegments", segment_keys));
    m.audio = TRY(r.optional("audio", [](const json::Value& v) -> Result<std::pair<std::string, std::optional<std::string>>> {
        auto a = TRY(v.object("struct Audio"));
        auto init = TRY(a.required<std::string>("initSegmentKey"));
        auto playlist = TRY(a.optional<std::string>("playlistKey"));
        return std::pair(std::move(init), std::move(playlist));
    }));
    m.title = TRY(r.optional<std::string>("title"));
    m.name = TRY(r.optional<std::string>("name"));
    return m;
}

// read_located hashes the names in this order, so the order is part of the fingerprint. A name
// listed twice stays twice and is hashed twice.
std::vector<std::string> file_list(const Manifest& m) {
    std::vector<std::string> out{m.init_segment_key};
    if (m.playlist_key) out.push_back(*m.playlist_key);
    out.insert(out.end(), m.segments.begin(), m.segments.end());
    if (m.audio) {
        out.push_back(m.audio->first);
        if (m.audio->second) out.push_back(*m.audio->second);
    }
    if (m.audio_segments) out.insert(out.end(), m.audio_segments->begin(), m.audio_segments->end());
    return out;
}

std::string title_of(const Manifest& m) {
    // The name is looked at only when there is no title at all. A title that is blank, too long or
    // has control characters is replaced by the dated form below, not shortened.
    const std::optional<std::string>& preferred = m.title ? m.title : m.name;
    if (preferred && !utf8::trim_white_space(*preferred).empty() && preferred->size() <= kMaxTitleBytes &&
        !has_control(*preferred))
        return *preferred;
    // "2024-05-01T10:00:00Z" gives "Recording 2024-05-01". Without a "T" the position is npos and
    // the whole text is used. read_located has already refused an empty, overlong or
    // control-bearing creation time.
    const auto t = m.created_at.find('T');
    return "Recording " + m.created_at.substr(0, t);
}

// Linux paths are plain bytes. One that is not valid UTF-8 is decoded and encoded again, so the
// result is fit for display but may no longer name the file.
std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    return utf8::is_valid(s) ? s : utf8::encode(utf8::decode_lossy(s));
}

// Both paths as built from the data folder and the id, with links not yet resolved; resolve_take
// does that.
struct Located {
    fs::path root;
    fs::path take;
};

// The checks before a take is read: the id, the root and the take folder, none when missing.
Result<std::optional<Located>> locate(std::string_view id) {
    // The id is validated before a path is made from it. After that, a root or take that stat
    // cannot reach means "no such recording" (none), while one that is there but is a link or not
    // a directory is an error.
    TRY(validate_id(id));
    const fs::path root = TRY(paths::app_support_dir()) / recording_storage::kRecordingsFolder;
    struct stat st {};
    if (stat_counted(root, st) != 0) return std::nullopt;
    TRY(real_directory(root));
    const fs::path take = TRY(recording_storage::take_dir(id));
    if (stat_counted(take, st) != 0) return std::nullopt;
    TRY(real_directory(take));
    return Located{root, take};
}

// The take folder resolved, directly inside the resolved root.
Result<fs::path> resolve_take(const Located& at) {
    // Both sides are resolved, so links above the root do not matter. The take must be exactly one
    // level below: with the root at /data/rec, /data/rec/x passes and /data/rec/x/y does not.
    const fs::path real_take = TRY(resolved(at.take));
    const fs::path real_root = TRY(resolved(at.root));
    if (!real_take.has_parent_path() || real_take.parent_path() != real_root) return failure(kOutsideRoot);
    return real_take;
}

// The folders on the way to the listed names, relative to the take ("" for the take itself).
std::vector<std::string> folders_of(const std::vector<std::string>& names) {
    // The set removes repeats and fixes the order, which cache_key relies on for equal keys.
    // "video/hd/1.m4s" adds "video" and "video/hd"; the last part is the file and is left out.
    std::set<std::string> out{""};
    for (const auto& name : names) {
        auto parts = components(name);
        std::string folder;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            folder += (folder.empty() ? "" : "/") + std::string(parts[i]);
            out.insert(folder);
        }
    }
    return {out.begin(), out.end()};
}

// What each check of a kept take compares; none when any of it is missing. With watches on its
// folders: the take folder's identity (a folder put in its place is another inode) and the files
// that have other links. Without: the lstat records of the manifest, the thumbnail, the folders
// and every listed file.
std::optional<std::string> cache_key(const fs::path& take, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& files, bool watched) {
    // Two keys are compared as whole strings, so the records must be added in the same order on
    // each check.
    std::string key;
    auto add = [&](const fs::path& p, bool optional) {
        struct stat st {};
        if (lstat_counted(p, st) != 0) {
            if (!optional) return false;
            // A missing thumbnail takes the room of one record, so its later arrival or removal
            // changes the key instead of making the take uncacheable.
            key.append(56, '\0');
            return true;
        }
        append_record(key, st);
        return true;
    };
    if (watched) {
        struct stat st {};
        if (lstat_counted(take, st) != 0) return std::nullopt;
        // Device and inode only. Changes inside the folders arrive as events, so their times need
        // no comparing here.
        key = fmt::format("{}:{}", st.st_dev, st.st_ino);
    } else {
        if (!add(take / "manifest.json", false) || !add(take / "thumbnail.jpg", true)) return std::nullopt;
        for (const auto& f : folders)
            if (!add(f.empty() ? take : take / f, false)) return std::nullopt;
    }
    // With watches this is the short list watch_take left in entry.files, without them every
    // listed file. One that cannot be read leaves no key, and the take is read anew.
    for (const auto& f : files)
        if (!add(take / f, false)) return std::nullopt;
    return key;
}

// What the data folder is found from; a kept take's paths hold while it stays the same.
std::string environment() {
    std::string out;
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(name);
        // An unset variable gives the bare name and an empty one gives "HOME=", so the two differ.
        // The NUL after each cannot occur in a value, which keeps the two variables apart.
        out += v ? fmt::format("{}={}", name, v) : std::string(name);
        out.push_back('\0');
    }
    return out;
}

// A real directory at once (the common case of locate's checks, in one lstat).
bool plainly_a_directory(const fs::path& p) {
    // Every failure is just false; read then goes through locate, which finds the actual error.
    struct stat st {};
    return lstat_counted(p, st) == 0 && S_ISDIR(st.st_mode);
}

// File systems whose every change passes through this kernel, so that its watches see them.
bool watchable(const fs::path& folder) {
    // A false answer, also when statfs fails, only costs speed: the take is then checked by lstat
    // records. Network file systems fall under default, as changes made on another machine raise
    // no event here.
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    // f_type is a signed type on many platforms; the cast lets constants with the top bit set,
    // such as 0xCA451A4E, compare equal.
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case REISERFS_SUPER_MAGIC:
        case 0x2FC12FC1:  // ZFS
        case 0xCA451A4E:  // bcachefs
        case 0x3153464A:  // JFS
            return true;
        default:
            return false;
    }
}

// The last two flags are conditions rather than events: adding the watch fails if the path is not
// a directory or is itself a link.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Three outcomes: an error, none for a manifest that is not a complete version 1 recording, or the
// Source. names_out, when given, is filled only on success.
ReadOutcome read_located(std::string_view id, const Located& where, const std::atomic<bool>& cancel,
                         std::vector<std::string>* names_out) {
    const fs::path take = TRY(resolve_take(where));
    const fs::path manifest_path = TRY(contained_in(take, "manifest.json"));
    std::string bytes;
    {
        UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return system_error(errno);
        // One byte over the limit: a manifest of exactly kMaxManifestBytes fits, and a longer one
        // fills the extra byte and is refused without reading the rest.
        bytes.resize(kMaxManifestBytes + 1);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats until the end of the file or
        // a full buffer.
        while (got < bytes.size()) {
            ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_error(errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    if (bytes.size() > kMaxManifestBytes) return failure(kManifestTooLarge);
    const Manifest m = TRY(parse_manifest(bytes));
    // Comes before the validity test, so a recording still in progress, perhaps with no segments
    // yet, is none rather than an error.
    if (m.version != 1 || m.state != "complete") return std::nullopt;
    // The finite test is needed beside the sign test because infinity is also greater than 0. The
    // creation time may not hold control characters since title_of can put it in the title.
    const bool valid = std::isfinite(m.total_duration) && m.total_duration > 0 && !m.created_at.empty() &&
                       m.created_at.size() <= kMaxCreatedAtBytes && !has_control(m.created_at) &&
                       !m.segments.empty() && m.segments.size() <= kMaxSegments &&
                       (!m.audio_segments || m.audio_segments->size() <= kMaxSegments);
    if (!valid) return failure(kManifestInvalid);
    const std::vector<std::string> names = file_list(m);

    sha256::Hasher digest;
    digest.update(bytes);
    TRY(hash_metadata(digest, manifest_path));
    for (const auto& name : names) {
        // A take can list many segments, each with its own lstat calls, so a stop is noticed
        // between files.
        if (cancel.load()) return failure(kStopped);
        const fs::path file = TRY(contained_in(take, name));
        hash_length(digest, name.size());
        digest.update(name);
        TRY(hash_metadata(digest, file));
    }
    Source s;
    // The thumbnail is optional: missing or a link, it leaves the field unset and adds nothing to
    // the digest. Once present it changes the fingerprint like a listed file.
    if (auto thumb = contained_in(take, "thumbnail.jpg")) {
        TRY(hash_metadata(digest, *thumb));
        s.thumbnail = path_text(*thumb);
    }
    s.title = title_of(m);
    if (cancel.load()) return failure(kStopped);
    s.id = std::string(id);
    s.created_at = m.created_at;
    s.fingerprint = digest.finish_hex();
    // The resolved folder, which SourceCache::read later hands to watch_take.
    s.directory = take;
    s.duration = m.total_duration;
    if (names_out) *names_out = names;
    return s;
}

}  // namespace

// Uses lstat, so a link to a directory is refused as well.
Status real_directory(const fs::path& path) {
    struct stat st {};
    if (lstat_counted(path, st) != 0) return system_error(errno);
    if (!S_ISDIR(st.st_mode)) return failure(kNotRealDirectory);
    return {};
}

Status validate_id(std::string_view id) {
    const std::string trimmed = TRY(access_control::validate_recording_id(id));
    // An id with outer spaces is refused rather than trimmed, so one recording cannot be addressed
    // by two spellings.
    if (trimmed != id) return failure(kIdSpaces);
    // Called only for its error; the path itself is dropped.
    TRY(recording_storage::take_dir(id));
    return {};
}

// Feeds the 56-byte record, not the file's contents. If lstat fails, the digest is left as it was.
Status hash_metadata(sha256::Hasher& digest, const fs::path& path) {
    digest.update(TRY(metadata_record(path)));
    return {};
}

Result<fs::path> contained_file(const fs::path& folder, std::string_view name) {
    // The same test as in contained_in, made first so that a bad name is refused before the folder
    // is resolved.
    if (name.empty() || name.size() > kMaxFileNameBytes || name.find('\\') != std::string_view::npos)
        return failure(kPathInvalid);
    return contained_in(TRY(resolved(folder)), name);
}

ReadOutcome read_source(std::string_view id, const std::atomic<bool>& cancel) {
    if (cancel.load()) return failure(kStopped);
    auto at = TRY(locate(id));
    if (!at) return std::nullopt;
    return read_located(id, *at, cancel, nullptr);
}

SourceCache::SourceCache(Options options) : options_(options) {
    // Non-blocking, so that read_events can empty the queue and return. Without a valid
    // descriptor, watch_take falls back to lstat records.
    if (options_.watch) events_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

SourceCache::~SourceCache() = default;

// Watches the take folder and the folders on the way to its listed files, each for the names in
// it that lead to a listed file (and the manifest and thumbnail in the take). Without a watch on
// every one of them the entry lstats all its files on each check instead.
void SourceCache::watch_take(Entry& entry, std::string_view id, const fs::path& take, const std::vector<std::string>& names) {
    // For "video/1.m4s" the take is watched for "video" and the folder "video" for "1.m4s". Events
    // for names outside these sets are ignored by read_events.
    std::map<std::string, std::set<std::string, std::less<>>> wanted{{"", {"manifest.json", "thumbnail.jpg"}}};
    for (const auto& name : names) {
        std::string folder;
        for (std::string_view part : components(name)) {
            wanted[folder].insert(std::string(part));
            folder += (folder.empty() ? "" : "/") + std::string(part);
        }
    }
    bool all = events_.valid() && watchable(take);
    for (auto& [folder, children] : wanted) {
        if (!all) break;
        const fs::path path = folder.empty() ? take : take / folder;
        const int wd = ::inotify_add_watch(events_.get(), path.c_str(), kWatchMask);
        if (wd < 0) {
            all = false;
            break;
        }
        entry.watches.push_back(wd);
        // The kernel reports only the watch number, so this table leads from it back to the
        // recording and its names. The caller must hold mutex_.
        watches_[wd] = Watch{std::string(id), std::move(children)};
    }
    if (!all) {
        // One failed watch undoes those already made. The empty watch list is what tells read to
        // compare lstat records, now for every name.
        for (int wd : entry.watches) {
            ::inotify_rm_watch(events_.get(), wd);
            watches_.erase(wd);
        }
        entry.watches.clear();
        entry.files = names;
        return;
    }
    // A file with another link may be written under that name, which no watch here sees.
    for (const auto& name : names) {
        // A file that cannot be read here is listed too, so cache_key looks at it again.
        struct stat st {};
        if (lstat_counted(take / name, st) != 0 || st.st_nlink != 1) entry.files.push_back(name);
    }
}

// The caller holds mutex_. The id may be a view of the entry's own key, as in clear, so the entry
// is erased last. Events still queued for a removed watch find no match in watches_ and are
// skipped.
void SourceCache::drop(std::string_view id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    for (int wd : it->second.watches) {
        ::inotify_rm_watch(events_.get(), wd);
        watches_.erase(wd);
    }
    entries_.erase(it);
}

// Drops every entry a watch reported a change of; all of them when events were lost.
void SourceCache::read_events() {
    // The caller holds mutex_, as entries and watches are erased here.
    if (!events_.valid()) return;
    // Aligned because the bytes are read in place as inotify_event structures.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty queue makes the non-blocking read fail, which is the normal way out.
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Moves on before the continue statements below, which would otherwise meet the same
            // event forever. The length covers the name with its padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                while (!entries_.empty()) drop(entries_.begin()->first);
                continue;
            }
            auto w = watches_.find(event->wd);
            if (w == watches_.end()) continue;
            // The name is padded with NULs, so it is taken up to the first one rather than by len.
            const std::string_view child = event->len ? std::string_view(event->name) : std::string_view();
            // An event of the folder itself (its times, removal, move, the watch gone) always counts.
            if (!child.empty() && !w->second.names.contains(child)) continue;
            // A copy, because both erase and drop destroy the Watch that holds the string.
            const std::string id = w->second.id;
            if (event->mask & IN_IGNORED) watches_.erase(w);
            drop(id);
        }
    }
}

// Returns the kept Source if it still holds, otherwise reads the take twice and returns the second
// result, whether or not it could be kept.
ReadOutcome SourceCache::read(std::string_view id, const std::atomic<bool>& cancel) {
    if (cancel.load()) return failure(kStopped);
    const std::string env = environment();
    {
        // A kept take under the same environment was validated and located before: its folders
        // only need to be there still.
        std::lock_guard lock(mutex_);
        // Done before the lookup, so a change already reported has removed the entry.
        read_events();
        auto it = entries_.find(id);
        // An entry is incomplete while another call is between its two reads; this call then does
        // its own reading. A changed HOME or XDG_DATA_HOME also misses, as the id may now lead to
        // another folder.
        if (it != entries_.end() && it->second.complete && it->second.env == env &&
            plainly_a_directory(it->second.root) && plainly_a_directory(it->second.take)) {
            const Entry& e = it->second;
            auto key = cache_key(e.take, e.folders, e.files, !e.watches.empty());
            if (key && *key == e.key) return e.source;
        }
    }
    auto at = TRY(locate(id));
    {
        std::lock_guard lock(mutex_);
        // Comes before the test for none, so a recording that has gone leaves no entry or watches
        // behind.
        drop(id);
    }
    if (!at) return std::nullopt;
    // The watches start between two reads that agree, so a change at any time after the first
    // read shows either in the second one or in an event.
    std::vector<std::string> names;
    std::optional<Source> first = TRY(read_located(id, *at, cancel, &names));
    if (!first) return first;
    std::uint64_t serial = 0;
    Entry pending{.env = env, .root = at->root, .take = at->take, .folders = folders_of(names)};
    {
        std::lock_guard lock(mutex_);
        // Another call may have added an entry since the lock was released. inotify gives a folder
        // already watched its old number again, so the old watches must go before new ones are
        // made.
        drop(id);
        // Marks the entry as this call's own. If another call puts in serial 8 while this one
        // holds 7, the check after the second read sees it and leaves that entry alone.
        serial = pending.serial = ++serial_;
        watch_take(pending, id, first->directory, names);
        // The map gets a copy; pending stays usable without the lock even if the entry is dropped
        // meanwhile.
        entries_.insert_or_assign(std::string(id), pending);
    }
    // Taken before the second read: a change ahead of it shows in that read's fingerprint, and a
    // later one makes the next check's key differ.
    auto key = cache_key(at->take, pending.folders, pending.files, !pending.watches.empty());
    ReadOutcome second = read_located(id, *at, cancel, nullptr);
    std::lock_guard lock(mutex_);
    // Collects changes made during the second read; such an event drops the entry, and the result
    // is returned without being kept.
    read_events();
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return second;
    // Also covers a second read that failed or found no complete recording: the entry goes, and
    // the caller gets that newer outcome.
    if (!key || !second || !*second || (*second)->fingerprint != first->fingerprint) {
        drop(id);
        return second;
    }
    it->second.key = std::move(*key);
    it->second.source = **second;
    // Set last, with key and source in place; from here on other calls may use the entry.
    it->second.complete = true;
    return second;
}

// A read in progress finds its entry gone afterwards and returns its result without storing it.
void SourceCache::clear() {
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) drop(entries_.begin()->first);
}

// Counts the calls of the two wrappers above across all threads; the resolving, opening and statfs
// calls are not included.
std::uint64_t file_stats_made() { return g_file_stats.load(std::memory_order_relaxed); }

}  // namespace quillo::desktop::video_search::source
