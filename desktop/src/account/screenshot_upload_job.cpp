/*
 * Keeps one upload job as a private folder on disk, holding a record, an image, marker files and
 * lock files, and reaches its contents through directory descriptors rather than repeated path
 * lookups. A record is parsed, then checked against its folder name and image before it is handed
 * out; an update runs through a temporary file that is synced and renamed into place. The mutation
 * lock makes a marker check and the change that follows it one step, while the owner lock tells
 * whether a run has the job. Ending a job writes its marker durably first and deletes files
 * second, so an interrupted clean-up can be repeated.
 */
#include "account/screenshot_upload_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "account/api_transport.h"
#include "quillo/common/ids.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/sha256.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot_upload_job {

namespace {

// The default argument reads errno at the call, so a caller must use this before another system
// call can overwrite the value.
std::unexpected<Error> sys_fail(std::string_view what, int err = errno) { return fail("{}: {}", what, errno_text(err)); }

// Uppercase digits are refused, which lets digests be compared as plain strings.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Holds a lock descriptor for a scope; closing it releases the lock.
Result<UniqueFd> wait_lock(int dir, std::string_view name) {
    // With no_wait false, lock either returns a descriptor or fails, so the optional is never
    // empty here.
    auto held = TRY(lock(dir, name, false));
    return std::move(*held);
}

// Must stay in step with serialize and parse: a key written there but absent here would be passed
// to refuse_unknown as unlisted.
const std::array<std::string_view, 8> kKeys{"version", "screenshotId", "byteSize", "imageSha256",
                                            "apiBaseUrl", "credentialSha256", "attempts", "nextAttemptUnixMs"};

}  // namespace

// ordered_json keeps insertion order, so equal jobs serialize to the same bytes.
std::string serialize(const ScreenshotUploadJob& job) {
    nlohmann::ordered_json o;
    o["version"] = job.version;
    o["screenshotId"] = job.screenshot_id;
    o["byteSize"] = job.byte_size;
    o["imageSha256"] = job.image_sha256;
    o["apiBaseUrl"] = job.api_base_url;
    o["credentialSha256"] = job.credential_sha256;
    o["attempts"] = job.attempts;
    o["nextAttemptUnixMs"] = job.next_attempt_unix_ms;
    return o.dump();
}

// Settles the shape only: the listed keys, each required and typed. Ranges, hashes and the match
// with the folder are left to validate_job, which read calls next.
Result<ScreenshotUploadJob> parse(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    json::Value v = TRY(json::parse(text, options));
    json::Record r = TRY(v.object("struct ScreenshotUploadJob"));
    TRY(r.refuse_unknown(std::span<const std::string_view>(kKeys)));
    ScreenshotUploadJob job;
    job.version = TRY(r.required<std::uint32_t>("version"));
    job.screenshot_id = TRY(r.required<std::string>("screenshotId"));
    job.byte_size = TRY(r.required<std::uint64_t>("byteSize"));
    job.image_sha256 = TRY(r.required<std::string>("imageSha256"));
    job.api_base_url = TRY(r.required<std::string>("apiBaseUrl"));
    job.credential_sha256 = TRY(r.required<std::string>("credentialSha256"));
    job.attempts = TRY(r.required<std::uint32_t>("attempts"));
    job.next_attempt_unix_ms = TRY(r.required<std::uint64_t>("nextAttemptUnixMs"));
    return job;
}

// ---- names and paths ----

Result<fs::path> root() { return TRY(paths::app_support_dir()) / "Screenshots" / "Uploads"; }

Status validate_id(std::string_view id) {
    if (!ids::is_screenshot_id(id)) return fail("{}", kInvalidId);
    return {};
}

// Accepts only root() plus a valid id. The test is on the path text and opens nothing, so a path
// that reaches the same folder through a "." component or a link is refused.
Status validate_directory_path(const fs::path& path) {
    fs::path p = path;
    // A trailing separator leaves the filename empty; the parent path then ends in the id.
    if (!p.has_filename()) p = p.parent_path();
    const std::string last = p.filename().string();
    if (last.empty() || last == "." || last == ".." || !utf8::is_valid(last)) return fail("{}", kInvalidDirectory);
    TRY(validate_id(last));
    const fs::path base = TRY(root());
    // Compared component by component, so doubled separators do not matter.
    std::vector<std::string> want, have;
    for (const auto& c : base / last)
        if (!c.empty()) want.push_back(c.string());
    for (const auto& c : p)
        if (!c.empty()) have.push_back(c.string());
    if (want != have) return fail("{}", kOutsideRoot);
    return {};
}

// The id must already have passed validate_id, because it becomes a path component here. Walking
// down by descriptor with O_NOFOLLOW makes a symlink at any of the three levels an error.
Result<fs::path> ensure_job_directory(std::string_view id) {
    const fs::path data = TRY(paths::app_support_dir());
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) return fail("{}: {}", data.string(), ec.message());
    UniqueFd parent = TRY(open_directory(data));
    for (std::string_view name : {std::string_view("Screenshots"), std::string_view("Uploads"), id}) {
        const std::string child(name);
        if (::mkdirat(parent.get(), child.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail(child);
        // Synced before descending, so that the new entry survives a crash; it also runs when the
        // folder already existed.
        TRY(sync_directory(parent.get()));
        parent = TRY(open_directory_at(parent.get(), child));
    }
    return data / "Screenshots" / "Uploads" / std::string(id);
}

// Times before the epoch become 0 and times too large become the maximum, so the result never
// wraps. For 1.5 s after the epoch, secs is 1 and ms is 500, giving 1500.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(since);
    const auto ms = duration_cast<milliseconds>(since - secs);
    const auto s = static_cast<std::uint64_t>(secs.count());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested by division because the product itself could overflow. With s = 18446744073709551, ms
    // = 615 gives exactly the maximum, while ms = 616 lowers the limit by one and saturates.
    if (s > (kMax - static_cast<std::uint64_t>(ms.count())) / 1000) return kMax;
    return s * 1000 + static_cast<std::uint64_t>(ms.count());
}

std::uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

// ---- files ----

Result<UniqueFd> open_directory(const fs::path& path) {
    // O_NOFOLLOW covers the last component only; links earlier in the path are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!fd) return sys_fail(path.string());
    return fd;
}

Result<UniqueFd> open_directory_at(int dir, std::string_view name) {
    const std::string n(name);
    UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!fd) return sys_fail(n);
    return fd;
}

// Opens a job file and accepts it only if it is a regular file with one link, owned by the
// effective user and closed to group and others: mode 0600 passes, 0640 fails because 0640 & 077
// is 040. The mode argument matters only when flags contain O_CREAT.
Result<UniqueFd> open_owned(int dir, std::string_view name, int flags) {
    const std::string n(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO before the type check below can refuse it.
    UniqueFd fd(::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return sys_fail(n);
    struct stat st {};
    // Asked of the descriptor, not the name, so the answer describes the very file that was
    // opened.
    if (::fstat(fd.get(), &st) != 0) return sys_fail(n);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return fail("{}", kNotPrivate);
    return fd;
}

Result<bool> entry_exists(int dir, std::string_view name) {
    const std::string n(name);
    struct stat st {};
    // Links are not followed, so a dangling symlink counts as existing.
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return sys_fail(n);
}

// A missing entry counts as success, which makes clean-up repeatable. The open serves only for its
// ownership checks: an entry that fails them stays and the error is returned.
Status remove_owned(int dir, std::string_view name) {
    if (!TRY(entry_exists(dir, name))) return {};
    TRY(open_owned(dir, name, O_RDONLY));
    const std::string n(name);
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return sys_fail(n);
    return {};
}

// An existing target must pass the open_owned checks before it is replaced. The rename is atomic,
// so a reader finds either the old file or the new one.
Status rename_owned(int dir, std::string_view from, std::string_view to) {
    if (TRY(entry_exists(dir, to))) TRY(open_owned(dir, to, O_RDONLY));
    const std::string f(from), t(to);
    if (::renameat(dir, f.c_str(), dir, t.c_str()) != 0) return sys_fail(t);
    return {};
}

// Linux has no separate full flush: fsync reaches stable storage.
Status sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return sys_fail("fsync");
    }
    return {};
}

// Syncing a file does not cover its name; creations, renames and removals need this on the folder
// as well.
Status sync_directory(int dir) { return sync_file(dir); }

// Looser than open_owned: owner, mode and link count do not matter, but the path must end in a
// regular file and not a symlink.
Result<UniqueFd> open_source(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return sys_fail(path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys_fail(path.string());
    if (!S_ISREG(st.st_mode)) return fail("{}", kSourceNotRegular);
    return fd;
}

// ---- locks and markers ----

Result<std::optional<UniqueFd>> lock(int dir, std::string_view name, bool no_wait) {
    // flock belongs to the open file description, so two opens exclude each other even within one
    // process. A thread that already holds a lock would therefore block on taking it again with
    // waiting.
    UniqueFd fd = TRY(open_owned(dir, name, O_RDWR | O_CREAT));
    while (::flock(fd.get(), LOCK_EX | (no_wait ? LOCK_NB : 0)) != 0) {
        if (errno == EINTR) continue;
        // An empty optional means that someone else holds the lock; it is not an error.
        if (errno == EWOULDBLOCK && no_wait) return std::optional<UniqueFd>{};
        return sys_fail(name);
    }
    return std::optional<UniqueFd>(std::move(fd));
}

// The marker's existence is its whole message, so nothing is written to it. Without O_EXCL,
// setting it twice succeeds.
Status persist_marker(int dir, std::string_view name) {
    UniqueFd fd = TRY(open_owned(dir, name, O_WRONLY | O_CREAT));
    TRY(sync_file(fd.get()));
    fd.reset();
    return sync_directory(dir);
}

// True for a finished job too, and when the lookup itself fails, so a caller stops in doubt.
bool is_canceled(int dir) {
    for (std::string_view marker : {kCanceled, kFinished}) {
        auto exists = entry_exists(dir, marker);
        if (!exists || *exists) return true;
    }
    return false;
}

// Unlike is_canceled, this passes a lookup error on instead of folding it into the answer.
Status ensure_active(int dir) {
    for (std::string_view marker : {kCanceled, kFinished})
        if (TRY(entry_exists(dir, marker))) return fail("{}", kInactive);
    return {};
}

// Answers from the id alone, without creating the folder or taking a lock. A missing folder means
// false; an invalid id or another error means true. The finished marker is not considered here.
bool was_canceled(std::string_view id) {
    if (!validate_id(id)) return true;
    auto base = root();
    if (!base) return true;
    const fs::path folder = *base / std::string(id);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno != ENOENT;
    auto dir = open_directory(folder);
    if (!dir) return true;
    auto canceled = entry_exists(dir->get(), kCanceled);
    return !canceled || *canceled;
}

// ---- images ----

Result<std::string> validate_image_metadata(int fd, std::uint64_t expected_size) {
    // Reads from the current offset, so fd must stand at the start of the file. It is left just
    // past the 24 bytes returned, and hash_image relies on that to continue without seeking.
    if (expected_size < kMinImageBytes || expected_size > kMaxImageBytes) return fail("{}", kImageSize);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_fail("image");
    if (static_cast<std::uint64_t>(st.st_size) != expected_size) return fail("{}", kSizeMismatch);
    std::string head(24, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, hence the loop.
    while (got < head.size()) {
        auto n = TRY(read_some(fd, head.data() + got, head.size() - got));
        if (n == 0) return fail("image: unexpected end of file");
        got += n;
    }
    static constexpr unsigned char kHead[16] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D,
                                                'I',  'H', 'D', 'R'};
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    // Width and height are the two four-byte fields after the 16 fixed bytes. Testing for zero
    // does not depend on byte order.
    const bool zero_width = b[16] == 0 && b[17] == 0 && b[18] == 0 && b[19] == 0;
    const bool zero_height = b[20] == 0 && b[21] == 0 && b[22] == 0 && b[23] == 0;
    if (std::memcmp(b, kHead, sizeof kHead) != 0 || zero_width || zero_height) return fail("{}", kNotPng);
    return head;
}

// The copy receives the same bytes that are hashed, so the digest describes it without a second
// read. On failure copy_to may hold a partial image, which the caller must discard.
Result<std::string> hash_image(int source, std::uint64_t expected_size, std::optional<int> copy_to) {
    std::string head = TRY(validate_image_metadata(source, expected_size));
    sha256::Hasher hasher;
    hasher.update(head);
    if (copy_to) TRY(write_all(*copy_to, head));
    std::uint64_t count = head.size();
    std::string chunk(65536, '\0');
    for (;;) {
        const std::size_t n = TRY(read_some(source, chunk.data(), chunk.size()));
        if (n == 0) break;
        count += n;
        // Checked before the write, so a source that grows meanwhile never pushes the copy past
        // expected_size. For 100000 bytes and full reads, count goes 24, 65560, 100000.
        if (count > expected_size) return fail("{}", kSizeMismatch);
        const std::string_view bytes(chunk.data(), n);
        hasher.update(bytes);
        if (copy_to) TRY(write_all(*copy_to, bytes));
    }
    if (count != expected_size) return fail("{}", kSizeMismatch);
    return hasher.finish_hex();
}

// Rereads the entire image for its digest, where read checks only its size and header.
Status validate_image(const JobGuard& guard, const ScreenshotUploadJob& job) {
    TRY(validate_job(guard.path(), job));
    UniqueFd image = TRY(open_owned(guard.dir(), kImage, O_RDONLY));
    if (TRY(hash_image(image.get(), job.byte_size, std::nullopt)) != job.image_sha256) return fail("{}", kHashMismatch);
    return {};
}

// ---- records ----

Status validate_job(const fs::path& path, const ScreenshotUploadJob& job) {
    // Run before a record is stored and after it is loaded, so both directions keep the same
    // rules.
    TRY(validate_directory_path(path));
    TRY(validate_id(job.screenshot_id));
    if (job.byte_size < kMinImageBytes || job.byte_size > kMaxImageBytes) return fail("{}", kImageSize);
    fs::path p = path.has_filename() ? path : path.parent_path();
    if (job.version != 1 || p.filename().string() != job.screenshot_id) return fail("{}", kBadVersion);
    if (job.api_base_url.size() > 2048) return fail("{}", kBadOrigin);
    // The URL must come back from the check unchanged. Only that one spelling is stored, which
    // same_identity needs for its plain comparison.
    if (TRY(api_transport::validate_credentialed_api_base_url(job.api_base_url)) != job.api_base_url)
        return fail("{}", kBadOrigin);
    if (!is_hex64(job.image_sha256) || !is_hex64(job.credential_sha256)) return fail("{}", kBadHash);
    return {};
}

// Leaves out attempts and next_attempt_unix_ms, the two fields that may change during a job's
// life.
bool same_identity(const ScreenshotUploadJob& a, const ScreenshotUploadJob& b) {
    return a.version == b.version && a.screenshot_id == b.screenshot_id && a.byte_size == b.byte_size &&
           a.image_sha256 == b.image_sha256 && a.api_base_url == b.api_base_url &&
           a.credential_sha256 == b.credential_sha256;
}

Result<ScreenshotUploadJob> read(const JobGuard& guard) {
    TRY(validate_directory_path(guard.path()));
    UniqueFd fd = TRY(open_owned(guard.dir(), kRecord, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys_fail(kRecord);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return fail("{}", kTooLarge);
    // One byte over the limit, so that a file that grew after fstat shows up as too large instead
    // of being cut off unnoticed.
    std::string text(kMaxRecordBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = TRY(read_some(fd.get(), text.data() + got, text.size() - got));
        if (n == 0) break;
        got += n;
    }
    if (got > kMaxRecordBytes) return fail("{}", kTooLarge);
    text.resize(got);
    ScreenshotUploadJob job = TRY(parse(text));
    TRY(validate_job(guard.path(), job));
    // A record without its matching image is an error, so a job is returned only with both in
    // place.
    UniqueFd image = TRY(open_owned(guard.dir(), kImage, O_RDONLY));
    TRY(validate_image_metadata(image.get(), job.byte_size));
    return job;
}

// Takes no lock and looks at no marker; write does both before calling it. The temporary file is
// synced before the rename, so a crash cannot leave the record's name on unwritten contents.
Status persist(const JobGuard& guard, const ScreenshotUploadJob& job) {
    TRY(validate_job(guard.path(), job));
    const std::string text = serialize(job);
    if (text.size() > kMaxRecordBytes) return fail("{}", kTooLarge);
    // A temporary file left by an interrupted run would make the O_EXCL open fail.
    TRY(remove_owned(guard.dir(), kRecordTemp));
    UniqueFd tmp = TRY(open_owned(guard.dir(), kRecordTemp, O_WRONLY | O_CREAT | O_EXCL));
    TRY(write_all(tmp.get(), text));
    TRY(sync_file(tmp.get()));
    TRY(rename_owned(guard.dir(), kRecordTemp, kRecord));
    return sync_directory(guard.dir());
}

// Updates an existing record only, since read fails without one. The lock spans the marker check
// and the rename, so cancel cannot set its marker between them and then see the record return.
Status write(const JobGuard& guard, const ScreenshotUploadJob& job) {
    UniqueFd held = TRY(wait_lock(guard.dir(), kMutationLock));
    TRY(ensure_active(guard.dir()));
    TRY(validate_job(guard.path(), job));
    const ScreenshotUploadJob stored = TRY(read(guard));
    if (!same_identity(stored, job)) return fail("{}", kIdentityChange);
    return persist(guard, job);
}

// ---- ending a job ----

Status cleanup(const JobGuard& guard) {
    // Markers and lock files stay. The markers keep a later write from reviving the job, and
    // deleting a lock file would let two holders lock different files under one name.
    for (std::string_view name : {kImage, kRecord, kImageTemp, kRecordTemp}) TRY(remove_owned(guard.dir(), name));
    return sync_directory(guard.dir());
}

Status finish(const JobGuard& guard) {
    UniqueFd held = TRY(wait_lock(guard.dir(), kMutationLock));
    // Marked before deleting: after a crash in between, cleanup_canceled can still remove the
    // rest, as is_canceled accepts this marker too.
    TRY(persist_marker(guard.dir(), kFinished));
    return cleanup(guard);
}

Status cleanup_canceled(const JobGuard& guard) {
    UniqueFd held = TRY(wait_lock(guard.dir(), kMutationLock));
    // Checked under the lock, so files of a job that is still active are not removed.
    if (!is_canceled(guard.dir())) return fail("{}", kStillActive);
    return cleanup(guard);
}

Status cancel(std::string_view id) {
    TRY(validate_id(id));
    // Creates the folder if needed, so canceling an id that has no job yet still leaves a marker.
    const fs::path folder = TRY(ensure_job_directory(id));
    UniqueFd dir = TRY(open_directory(folder));
    UniqueFd held = TRY(wait_lock(dir.get(), kMutationLock));
    TRY(persist_marker(dir.get(), kCanceled));
    // Must not wait: an owner inside write or finish may itself be waiting for the mutation lock
    // held here, and both would then block for good.
    auto owner = TRY(lock(dir.get(), kOwnerLock, true));
    // A run that owns the job removes its files at its next marker check.
    if (!owner) return {};
    UniqueFd guard_dir = TRY(open_directory(folder));
    JobGuard guard(folder, std::move(*owner), std::move(guard_dir));
    // Calls cleanup directly because cleanup_canceled would open the mutation lock anew and block
    // on the one already held.
    return cleanup(guard);
}

}  // namespace quillo::desktop::screenshot_upload_job
