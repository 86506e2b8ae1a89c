/*
 * Uploads files to the product's media URLs with PUT requests made by curl, either whole or in
 * numbered parts. A part plan read from JSON becomes contiguous byte ranges; put_part then sends
 * one range, from a temporary copy unless it spans the file, and retries failures that may pass,
 * while put_object sends a whole file in a single attempt. Both check the URL first and then go
 * through run_put, which feeds curl its configuration, follows its progress and reads the status
 * from the end of its output. Temporary copies live in a private folder, are removed when the call
 * ends, and are swept by age if left behind.
 */
#include "account/media_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"
#include "quillo/build_settings.h"

namespace quillo::desktop::media_upload {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Worked out once. It is empty when the configured origin has no readable host, and
// is_trusted_upload_url then refuses every URL.
const std::string& product_host() {
    static const std::string host = [] {
        auto parsed = url::parse(build_settings::product_web_origin);
        return parsed && parsed->host ? lower(*parsed->host) : std::string();
    }();
    return host;
}

// Statuses that may pass on a later try: 503 or 429 is repeated, while 403 ends the upload at
// once.
bool retryable(std::string_view status) {
    return status == "408" || status == "425" || status == "429" || status.starts_with('5');
}

// Keeps the tail of curl's error text and hands each progress line's percentage on.
std::string read_stderr(int fd, const std::function<void(std::uint32_t)>& progress) {
    std::string ring, line;
    char chunk[1024];
    for (;;) {
        auto n = read_some(fd, chunk, sizeof chunk);
        if (!n || *n == 0) break;
        ring.append(chunk, *n);
        // Progress output can run long, and an error message comes at its end, so only the last
        // 2048 bytes are kept.
        if (ring.size() > 2048) ring.erase(0, ring.size() - 2048);
        for (std::size_t i = 0; i < *n; ++i) {
            const char c = chunk[i];
            // The progress bar redraws itself with carriage returns, so these end a line just as
            // line feeds do.
            if (c == '\r' || c == '\n') {
                if (auto pct = progress_of_line(line); pct && progress) progress(*pct);
                line.clear();
            } else if (line.size() < 512) {
                // Further bytes of an overlong line are dropped, which bounds memory when no line
                // end arrives.
                line.push_back(c);
            }
        }
    }
    return url::utf8_decode_lossy(ring);
}

// One PUT of file through curl; the URL, headers, proxy and test routes go in the configuration
// on its standard input. A 2xx answer counts only when curl sent exactly size bytes.
Result<api_transport::ApiResponse> run_put(const std::filesystem::path& file, std::string_view url,
                                           const std::vector<std::string>& headers, std::string_view label,
                                           std::uint64_t size, const api_transport::TransferLimits& limits,
                                           const std::function<void(std::uint32_t)>& progress) {
    if (!utf8::is_valid(file.native())) return fail("{} file path is invalid.", label);
    process::SpawnOptions command = api_transport::curl_command();
    command.args.emplace_back(progress ? "--progress-bar" : "--silent");
    for (std::string_view a : {"--show-error", "--globoff"}) command.args.emplace_back(a);
    api_transport::append_transfer_limits(command.args, limits);
    // Standard input carries the configuration, so the file is given by path. The write-out text
    // puts a line feed, the status and the number of bytes sent after the response body on
    // standard output.
    command.args.insert(command.args.end(), {"--request", "PUT", "--upload-file", file.string(), "--config", "-",
                                             "--output", "-", "--write-out", "\n%{http_code} %{size_upload}"});
    std::string config = api_transport::curl_config_line("url", url);
    // A header name with nothing after the colon tells curl to leave out its own header of that
    // name.
    config += api_transport::curl_config_line("header", "Content-Type:");
    for (const auto& h : headers) config += api_transport::curl_config_line("header", h);
    config += api_transport::curl_proxy_config(url);
    config += api_transport::curl_route_config();

    command.stdin_mode = process::Stream::pipe;
    command.stdout_mode = process::Stream::pipe;
    command.stderr_mode = process::Stream::pipe;
    auto child = process::spawn(command);
    if (!child) return fail("Failed to start {}: {}", label, child.error().message);
    if (const int err = api_transport::write_to_child(child->stdin_pipe().get(), config); err != 0) {
        (void)child->kill(SIGKILL);
        (void)child->wait_for(std::chrono::seconds(5));
        return fail("Failed to write {} config: {}", label, errno_text(err));
    }
    // curl reads the configuration up to end of file, so it does not begin the transfer until this
    // pipe closes.
    child->close_stdin();
    std::string err_text;
    std::string out;
    {
        // Standard error is drained on a second thread, since curl would block on a full pipe
        // while this thread reads only standard output. The progress callback therefore runs on
        // that thread. The jthread joins at the end of the block, so err_text is complete before
        // it is used.
        std::jthread err_reader([&] { err_text = read_stderr(child->stderr_pipe().get(), progress); });
        auto read = read_to_end(child->stdout_pipe().get(), 1 << 20);
        if (read) out = std::move(*read);
    }
    // Both pipes are at their end: curl has exited or is about to.
    auto status = child->wait_for(std::chrono::seconds(30));
    // The outer test is a failed wait, the inner one a wait that ran out; either way the child is
    // killed and given a bounded time to be collected.
    if (!status || !*status) {
        (void)child->kill(SIGKILL);
        (void)child->wait_for(std::chrono::seconds(5));
        return fail("{} failed to wait: {}", label, status ? std::string("curl did not exit") : status.error().message);
    }
    if (!(*status)->success()) {
        const std::string detail = (*status)->signaled() ? std::string("curl terminated by signal")
                                                         : fmt::format("curl exit {}", (*status)->code);
        return fail("{} failed ({}): {}", label, detail, last_line(err_text));
    }
    const std::string text = url::utf8_decode_lossy(out);
    // The body may hold line feeds of its own, so the last one marks the split: "ok\n200 1048576"
    // gives the body "ok", the status 200 and 1048576 bytes sent.
    const std::size_t lf = text.rfind('\n');
    if (lf == std::string::npos) return fail("{} returned an unreadable response.", label);
    std::istringstream tail(text.substr(lf + 1));
    std::string code, sent;
    tail >> code >> sent;
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("{} returned an invalid HTTP status.", label);
    api_transport::ApiResponse response{code, std::string(paths::trim_white_space(std::string_view(text).substr(0, lf)))};
    // Other statuses skip the size check, because a server may refuse an upload before it has read
    // all of it.
    if (!code.starts_with('2')) return response;
    std::uint64_t sent_bytes = 0;
    const auto [end, ec] = std::from_chars(sent.data(), sent.data() + sent.size(), sent_bytes);
    // The whole word must be a number and equal to size, so a count with trailing text fails as a
    // short transfer does.
    if (sent.empty() || ec != std::errc() || end != sent.data() + sent.size() || sent_bytes != size)
        return fail("{} sent a different file size than expected.", label);
    return response;
}

// The time of the first call, not of the process start, then fixed. In part names it tells this
// process from an earlier one that had the same process id.
std::uint64_t process_start_nanos() {
    static const std::uint64_t nanos = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return since.count() < 0 ? 0
                                 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    }();
    return nanos;
}

std::atomic<std::uint64_t> g_part_sequence{0};

// Opens (creating 0700 when missing) a child folder without following a link, and accepts it only
// as the user's own folder with no group or other access.
Result<UniqueFd> private_child(int parent, const std::string& name) {
    // An existing entry is no error here; the open and the checks below decide whether it can be
    // used.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail("{}: {}", name, errno_text());
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("{}: {}", name, errno_text());
    struct stat st {};
    // Owner and mode are read from the open descriptor, so they describe the very folder that is
    // returned. Mode 0700 passes and 0750 fails.
    if (::fstat(fd.get(), &st) != 0) return fail("{}: {}", name, errno_text());
    if (st.st_uid != ::geteuid()) return fail("{} is not owned by the current user.", name);
    if ((st.st_mode & 077) != 0) return fail("{} is open to other users.", name);
    return fd;
}

// A part file of this call, removed (through the folder) when it ends.
struct PartBody {
    std::filesystem::path path;
    // False when path is the caller's own file, which must not be deleted.
    bool temporary = false;
    UniqueFd dir;
    std::string name;
    PartBody() = default;
    // A move copies temporary but takes dir away, so the emptied object's destructor does not
    // delete the file. The declaration is needed because a declared destructor suppresses the
    // implicit move.
    PartBody(PartBody&&) = default;
    ~PartBody() {
        if (temporary && dir) ::unlinkat(dir.get(), name.c_str(), 0);
    }
};

Result<PartBody> create_part_body(const PartUpload& upload, int source, std::uint64_t size) {
    PartBody body;
    // A part that spans the whole file is sent from the file itself, without a copy.
    if (upload.offset == 0 && upload.bytes == size) {
        body.path = upload.file;
        return body;
    }
    auto folder = open_part_folder();
    if (!folder) return fail("Could not create the upload part folder: {}", folder.error().message);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    sweep_part_folder(folder->fd.get(), now.count());
    body.name = fmt::format("{}-{}-{}.part", ::getpid(), process_start_nanos(), g_part_sequence.fetch_add(1));
    // O_EXCL insists on a new file, so an existing file or link of that name makes the call fail
    // instead of being written to.
    UniqueFd out(::openat(folder->fd.get(), body.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail("Could not create the upload part: {}", errno_text());
    body.dir = std::move(folder->fd);
    body.path = folder->path / body.name;
    // Set before any byte is copied, so each error return below also removes the unfinished file.
    body.temporary = true;
    std::string buffer(std::min<std::uint64_t>(upload.bytes, 1 << 20), '\0');
    std::uint64_t done = 0;
    while (done < upload.bytes) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upload.bytes - done));
        // A read may return less than asked; the loop goes on from the bytes already copied.
        // Buffers hold at most 1 MiB, so a 2.5 MiB part takes at least three reads.
        ssize_t n = ::pread(source, buffer.data(), want, static_cast<off_t>(upload.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Could not write the upload part: {}", errno_text());
        // The range was inside the file when its size was checked, so an early end means the file
        // has shrunk.
        if (n == 0) return fail("Upload file changed while uploading.");
        if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
            return fail("Could not write the upload part: {}", w.error().message);
        done += static_cast<std::uint64_t>(n);
    }
    return body;
}

}  // namespace

bool is_trusted_upload_url(std::string_view text) {
    if (text.empty() || text.size() > 8192) return false;
    for (char32_t c : utf8::decode_lossy(text)) {
        // Checked on the raw text before parsing, since it is this text, not the parsed form, that
        // goes to curl.
        if (utf8::is_white_space(c) || api_transport::is_control(c)) return false;
    }
    auto u = url::parse(text);
    if (!u || u->scheme != "https" || !u->host || product_host().empty()) return false;
    // The parser leaves out the scheme's default port, so an explicit 443 passes and any other fails.
    if (lower(*u->host) != product_host() || u->port || u->has_credentials() || u->fragment) return false;
    return u->pathname().starts_with("/media/");
}

// Reads only the shape of the plan; into_parts judges its numbers, sizes and URLs.
Result<PartPlan> read_part_plan(const json::Value& v) {
    json::Record o = TRY(v.object("struct PartPlan"));
    PartPlan plan;
    plan.bytes = TRY(o.required<std::uint64_t>("bytes"));
    plan.parts = TRY(o.required("parts", [](const json::Value& list) {
        return list.items([](const json::Value& item) -> Result<PlannedPart> {
            json::Record p = TRY(item.object("struct PlannedPart"));
            PlannedPart part;
            part.number = TRY(p.required<std::uint32_t>("number"));
            part.url = TRY(p.required<std::string>("url"));
            part.bytes = TRY(p.required<std::uint64_t>("bytes"));
            return part;
        });
    }));
    return plan;
}

nlohmann::ordered_json to_json(const UploadPart& part) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["number"] = part.number;
    o["offset"] = part.offset;
    o["bytes"] = part.bytes;
    o["url"] = part.url;
    return o;
}

// Offsets are the running sum of the sizes: parts of 8, 8 and 3 bytes for a total of 19 start at
// 0, 8 and 16. One bad part rejects the whole plan.
Result<std::vector<UploadPart>> into_parts(const PartPlan& plan, std::uint64_t expected_total) {
    if (plan.bytes != expected_total || plan.parts.empty() || plan.parts.size() > kMaxParts)
        return fail("{}", kInvalidPartPlan);
    std::vector<UploadPart> out;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        const PlannedPart& p = plan.parts[i];
        // Numbers must run 1, 2, 3 and so on in list order, so gaps, repeats and reordering are
        // refused.
        if (p.number != i + 1 || p.bytes == 0 || p.bytes > kMaxPartBytes) return fail("{}", kInvalidPartPlan);
        // Compares with what is left instead of adding, so a huge size cannot wrap around and
        // pass.
        if (offset > plan.bytes || p.bytes > plan.bytes - offset) return fail("{}", kInvalidPartPlan);
        if (!is_trusted_upload_url(p.url)) return fail("{}", kUntrustedUrl);
        out.push_back({p.number, offset, p.bytes, p.url});
        offset += p.bytes;
    }
    // Parts that add up to less than the total would leave the end of the file unsent.
    if (offset != plan.bytes) return fail("{}", kInvalidPartPlan);
    return out;
}

// Returns any HTTP status as a response for the caller to judge; errors stand for a refused URL, a
// changed size or a failed transfer.
Result<api_transport::ApiResponse> put_object(const ObjectUpload& upload) {
    if (!is_trusted_upload_url(upload.url)) return fail("{}", kUntrustedUrl);
    struct stat st {};
    if (::stat(upload.file.c_str(), &st) != 0) return fail("Could not read the {} file: {}", upload.label, errno_text());
    if (static_cast<std::uint64_t>(st.st_size) != upload.expected_size) return fail("{} file size changed.", upload.label);
    auto response = TRY(run_put(upload.file, upload.url, upload.headers, upload.label, upload.expected_size,
                                 {.inactivity_secs = upload.inactivity_secs}, {}));
    // The size is taken again because the file is sent from its own path and may have grown or
    // shrunk meanwhile.
    struct stat after {};
    if (::stat(upload.file.c_str(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != upload.expected_size)
        return fail("{} file size changed.", upload.label);
    return response;
}

Status put_part(const PartUpload& upload) {
    if (!is_trusted_upload_url(upload.url)) return fail("{}", kUntrustedUrl);
    if (upload.bytes == 0 || upload.bytes > kMaxPartBytes) return fail("{}", kInvalidPartPlan);
    UniqueFd source(::open(upload.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!source) return fail("Could not open the upload file: {}", errno_text());
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fail("Could not read the upload file: {}", errno_text());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Written as a subtraction to avoid overflow: in a 19-byte file, offset 16 allows 3 bytes but
    // not 4.
    if (upload.offset > size || upload.bytes > size - upload.offset) return fail("Upload part is outside the file.");

    // The part is copied out first, so a later change of the file cannot mix into what is sent.
    PartBody body = TRY(create_part_body(upload, source.get(), size));

    Status last = fail("{} failed.", upload.label);
    for (std::size_t attempt = 0; attempt < 3; ++attempt) {
        // The first wait comes before the second attempt. When the list is too short, the next
        // attempt starts at once.
        if (attempt > 0 && attempt - 1 < upload.retry_waits.size()) std::this_thread::sleep_for(upload.retry_waits[attempt - 1]);
        // A part on a slow line takes as long as it needs while bytes move; only the caller's
        // deadline bounds the whole.
        api_transport::TransferLimits limits{.inactivity_secs = upload.inactivity_secs};
        if (upload.deadline) {
            // Worked out anew for each attempt, so all attempts share one deadline. Fractions are
            // cut off: 90.7 seconds left gives curl 90, and 0.9 counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*upload.deadline - std::chrono::steady_clock::now());
            if (left.count() < 1) return fail("{} timed out.", upload.label);
            limits.max_secs = static_cast<std::uint32_t>(std::min<std::int64_t>(left.count(), UINT32_MAX));
        }
        auto response = run_put(body.path, upload.url, {}, upload.label, upload.bytes, limits, upload.progress);
        // Only 200 completes a part; any other 2xx status ends the call with an error and no
        // retry.
        if (response && response->status == "200") return {};
        if (response) {
            last = fail("{}", response->error_message(upload.label));
            if (!retryable(response->status)) return last;
        } else {
            // A failure without an HTTP status, such as a lost connection, is retried whatever its
            // cause.
            last = std::unexpected(response.error());
        }
    }
    return last;
}

Result<PartFolder> open_part_folder() {
    std::filesystem::path base;
    std::string first;
    // A relative path is ignored like an unset variable. Other programs share the runtime folder,
    // so a subfolder is added there; the cache folder already belongs to this application and
    // first stays empty.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = runtime;
        first = "quillo-desktop";
    } else {
        // Never the shared temporary folder: another user could put their own folder there.
        base = TRY(paths::cache_dir(build_settings::app_identifier));
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        if (ec) return fail("{}: {}", base.string(), ec.message());
    }
    UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail("{}: {}", base.string(), errno_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("{}: {}", base.string(), errno_text());
    if (st.st_uid != ::geteuid()) return fail("{} is not owned by the current user.", base.string());
    std::filesystem::path path = base;
    for (const std::string& name : {first, std::string("upload-parts")}) {
        if (name.empty()) continue;
        // Each level is opened relative to the checked folder above it, so swapping a name in the
        // path cannot redirect the next step.
        fd = TRY(private_child(fd.get(), name));
        path /= name;
    }
    return PartFolder{std::move(path), std::move(fd)};
}

void sweep_part_folder(int dir, std::int64_t now_unix_secs) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and dir stays
    // open for the caller. Duplicates share their read position, hence the rewind before listing.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(".part")) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Age protects parts that other running processes may still be sending. A file exactly at
        // the limit is kept, as is one dated in the future.
        if (now_unix_secs - st.st_mtim.tv_sec <= kPartFileMaxAgeSecs) continue;
        ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

std::optional<std::uint32_t> progress_of_line(std::string_view line) {
    // Walks back from the last percent sign over digits and dots: "####  42.7%" yields 42.
    const std::size_t pct = line.rfind('%');
    if (pct == std::string_view::npos) return std::nullopt;
    std::size_t start = pct;
    while (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.')) --start;
    const std::string number(line.substr(start, pct - start));
    if (number.empty()) return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    // The whole text must convert, so "1.2.3%" gives nothing, as does a value above 100.
    if (end != number.c_str() + number.size() || !std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Walks backwards over blank lines to the last one with text, and falls back to general advice
// when there is none.
std::string last_line(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = text.find_last_of("\r\n", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view piece = paths::trim_white_space(text.substr(start, end - start));
        if (!piece.empty()) {
            const std::u32string chars = utf8::decode_lossy(piece);
            // The limit counts code points, not bytes, so a multi-byte character is not cut in
            // half.
            return chars.size() > 240 ? utf8::encode(chars.substr(0, 240)) : std::string(piece);
        }
        if (start == 0) break;
        // Steps over the line end itself; the empty piece inside a "\r\n" pair is skipped as a
        // blank line.
        end = start - 1;
    }
    return "Check the network connection and try again.";
}

}  // namespace quillo::desktop::media_upload
