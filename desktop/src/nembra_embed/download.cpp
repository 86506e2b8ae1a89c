/*
 * Fills a model folder with the pinned files and then writes a manifest of their hashes. A call
 * locks the folder, returns early if the contents are already ready, hard-links what a sibling
 * folder can offer, and then checks or downloads the pins in order. Ranged requests append to a
 * partial file that outlives a cancelled call and is resumed by the next; a server that answers
 * with the whole file gets a separate temporary. A file takes its final name only after its size
 * and sha256 match the pin. Failures are either retryable or final, and the cancel flag is polled
 * throughout.
 */
#include "nembra_embed/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "nembra_embed/model_settings.h"
#include "quillo/common/fd.h"
#include "quillo/common/url.h"

namespace quillo::nembra_embed::assets {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Numbers the manifest temporaries of this process. Together with the process id it keeps two
// calls from choosing the same name, which the exclusive create in write_manifest would refuse.
std::atomic<std::uint64_t> TEMP_ID{0};
// Of an error answer only the first line is shown; a line of this much says all there is.
constexpr std::size_t kErrorBodyKeep = 64 * 1024;
// Counted in UTF-8 characters, not bytes, so the kept text may be longer than 200 bytes.
constexpr std::size_t kErrorExcerptChars = 200;

std::string os_error(int err) { return std::strerror(err); }

// A failed attempt: retried after a back-off, or the end of the call.
struct Failure {
    // Shown to the caller unchanged once retries run out or the failure is final, so it has to be
    // a full sentence that names the file.
    std::string message;
    bool retryable = false;
};
using Outcome = std::expected<void, Failure>;

std::unexpected<Failure> retryable(std::string message) { return std::unexpected(Failure{std::move(message), true}); }
std::unexpected<Failure> final_failure(std::string message) { return std::unexpected(Failure{std::move(message), false}); }

// The resumable file: its length on disk is the only record of how far an earlier call got.
fs::path partial_path(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + std::string(kPartialSuffix));
}
// Carries both suffixes so that a whole-file answer never writes over the bytes already gathered
// in partial_path. It is not resumed: each download of the file begins by removing it.
fs::path whole_path(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + std::string(kFullSuffix) + std::string(kPartialSuffix));
}

// The result is ignored on purpose, since the callers also use it for files that may not exist.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Appends through an 8 KiB buffer; every failure names the pinned file.
class BufferedWriter {
public:
    BufferedWriter(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {
        buffer_.reserve(kWriteBufferBytes);
    }
    // Fills the buffer to the brim before each flush. With 8000 of 8192 bytes held and 500
    // arriving, 192 go in, the buffer is written out, and the other 308 start the next one. Since
    // a full buffer is flushed at once, there is room on entry to each round and the loop
    // advances. Data that stays below the limit is not on disk until flush or close.
    Status append(std::string_view data) {
        while (!data.empty()) {
            std::size_t n = std::min(data.size(), kWriteBufferBytes - buffer_.size());
            buffer_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (buffer_.size() == kWriteBufferBytes) TRY(flush());
        }
        return {};
    }
    // Does nothing on an empty buffer, so it may be called after close. The buffer is dropped on
    // failure too: part of it may have reached the file, and a second try would append those bytes
    // twice.
    Status flush() {
        if (buffer_.empty() || !fd_) return {};
        if (auto w = write_all(fd_.get(), buffer_); !w) {
            buffer_.clear();
            return fail("Could not write {}: {}.", name_, w.error().message);
        }
        buffer_.clear();
        return {};
    }
    // Flushes first, so a late write error is reported here rather than lost. When the flush fails
    // the descriptor stays open until the writer is destroyed.
    Status close() {
        TRY(flush());
        fd_.reset();
        return {};
    }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::string name_;
    std::string buffer_;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long code) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // A code without an entry is shown as the bare number, so 599 gives "599".
    auto it = phrases.find(code);
    return it == phrases.end() ? std::to_string(code) : fmt::format("{} {}", code, it->second);
}

// Timeout, rate limit and server errors may pass with time; the rest, such as 404 or 416, would be
// answered the same way again and end the call.
bool status_is_retryable(long code) { return code == 408 || code == 429 || (code >= 500 && code <= 599); }

// Accepts 0x20 to 0x7e, space included. An empty string passes, so callers that need text must
// test for it themselves.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The first line of an error body, without a trailing carriage return, cut to 200 characters.
std::string excerpt(std::string_view body) {
    // Decoding comes before the cut, so the character count below runs over valid UTF-8 even when
    // the body is not. Without a newline, find gives npos and the whole body is taken.
    std::string text = url::utf8_decode_lossy(body.substr(0, body.find('\n')));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, and the loop stops at the lead byte of
        // character 201. The cut therefore falls between characters: 200 two-byte letters are kept
        // as 400 bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && chars++ == kErrorExcerptChars) break;
    }
    return text.substr(0, i);
}

// ---- the transport --------------------------------------------------------------------------

enum class BodyStep { more, stop };

// One request as the callbacks see it.
struct Exchange {
    // In order of arrival with names as sent; lookups ignore case and take the first match.
    std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
    long status = 0;
    bool head_seen = false;
    // Called once, before the first body byte or at the end of an empty body.
    std::function<Outcome(Exchange&)> on_head;
    std::function<Result<BodyStep>(std::string_view)> on_body;
    // Set when a callback stopped the transfer: its failure, or none for a deliberate stop.
    bool stopped = false;
    // Looked at before the libcurl result in Network::get, because a callback that stops the
    // transfer surfaces there only as a write error.
    std::optional<Failure> failure;
    CURL* easy = nullptr;
    std::chrono::steady_clock::time_point last_bytes{};  // of the response, headers or body

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
        return std::nullopt;
    }
    // Runs on_head at most once and returns false if it refused the response. Waiting for the
    // first body byte means redirects are already behind: libcurl does not hand the body of a
    // followed redirect to the write callback, so status and headers belong to the final answer.
    // Network::get calls it again at the end for responses that had no body.
    bool head() {
        if (head_seen) return true;
        head_seen = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (!on_head) return true;
        if (auto r = on_head(*this); !r) {
            failure = r.error();
            return false;
        }
        return true;
    }
};

extern "C" size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // Header bytes count as life too, so a slow server that is still sending headers does not trip
    // the read limit.
    ex->last_bytes = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens each response of a redirect chain. Clearing here keeps a Content-Length
    // or Content-Range of an earlier answer from being read as that of the last one.
    if (line.starts_with("HTTP/")) {
        ex->headers.clear();  // a redirect or an interim answer came first
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Returning anything but the full byte count makes libcurl end the transfer with
// CURLE_WRITE_ERROR. The stopped flag tells Network::get that this came from here, and failure
// tells it whether it was an error or simply enough data.
extern "C" size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->last_bytes = std::chrono::steady_clock::now();
    try {
        if (!ex->head()) {
            ex->stopped = true;
            return 0;
        }
        auto step = ex->on_body(std::string_view(data, size * count));
        if (!step) {
            // An on_body error is final unless its code is "retry", which is how retry_error marks
            // it.
            ex->failure = Failure{step.error().message, step.error().code == "retry"};
            ex->stopped = true;
            return 0;
        }
        if (*step == BodyStep::stop) {
            ex->stopped = true;
            return 0;
        }
        return size * count;
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is turned into a final
        // failure here.
        ex->failure = Failure{"out of memory", false};
        ex->stopped = true;
        return 0;
    }
}

// The HTTP client of one download call: one connection cache, requests driven on this thread.
class Network {
public:
    static Result<std::unique_ptr<Network>> create(const DownloadOptions& options, const std::atomic<bool>& cancel,
                                                   const std::atomic<bool>& proxy_stop) {
        std::string origin = options.origin.empty() ? std::string(model_settings::hub_origin) : options.origin;
        if (!origin.starts_with("https://"))
            return fail("Could not start the model download: the model hub origin {} is not https.", origin);
        // The static runs the global setup once per process and remembers the result, so a failed
        // start is reported by later calls as well without another try.
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!initialised) return fail("Could not start the model download: the HTTP client did not start.");
        // The object owns the handles from here on, so the early returns below release whatever
        // was already created.
        std::unique_ptr<Network> n(new Network(options, cancel, proxy_stop));
        n->multi_ = curl_multi_init();
        n->easy_ = curl_easy_init();
        if (!n->multi_ || !n->easy_) return fail("Could not start the model download: the HTTP client did not start.");
        for (const std::string& m : options.test_connect_to) n->connect_to_ = curl_slist_append(n->connect_to_, m.c_str());
        return n;
    }
    // The easy handle goes before the multi handle. That order relies on get having detached it,
    // which it does on each way out after adding it. The connect list goes last because libcurl
    // keeps only a pointer to it.
    ~Network() {
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        curl_slist_free_all(connect_to_);
    }

    // Runs one GET to its end (or until a callback stops it). Send and body failures are
    // retryable; cancellation is final.
    Outcome get(const std::string& url, std::optional<std::string> range, Exchange& ex, std::string_view name) {
        // Wipes the options of the previous request, among them its range and the pointers to an
        // Exchange that no longer exists. Open connections survive the reset, so the next range
        // can reuse one.
        curl_easy_reset(easy_);
        char* error = error_;
        error[0] = '\0';
        ex.easy = easy_;
        std::string proxy;
        if (options_.proxy) {
            auto answer = options_.proxy(url, proxy_stop_);
            if (answer && answer->starts_with("http://")) proxy = *answer;
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        // Keeps libcurl from using signals for its timeouts, which would act on the whole process
        // while other threads run.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are held to https as well, so a redirect cannot move the transfer to plain
        // http.
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        // The one proxy rule: its answer, or no proxy at all (not even from the environment).
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
        if (range) curl_easy_setopt(easy_, CURLOPT_RANGE, range->c_str());
        if (options_.test_ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.test_ca_file->c_str());
        if (connect_to_) curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header_line);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body_bytes);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error);

        // Tested again here because the proxy lookup above may have taken a while, and nothing has
        // been added to the multi handle yet that would need removing.
        if (cancel_.load()) return final_failure(std::string(kCancelled));
        const auto started = std::chrono::steady_clock::now();
        curl_multi_add_handle(multi_, easy_);
        CURLcode code = CURLE_OK;
        bool done = false;
        // Each round checks for cancellation, lets libcurl do what it can without blocking,
        // collects the result, and then sleeps until a socket is ready or cancel_poll has passed.
        // The poll interval therefore bounds how long a cancel goes unnoticed while the network is
        // quiet.
        while (!done) {
            if (cancel_.load()) {
                curl_multi_remove_handle(multi_, easy_);
                return final_failure(std::string(kCancelled));
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                    code = msg->data.result;
                    done = true;
                }
            }
            // Leaves before the silence test, so a transfer that has just finished is not reported
            // as timed out.
            if (done) break;
            if (silent_too_long(started, ex)) {
                curl_multi_remove_handle(multi_, easy_);
                return retryable(fmt::format("Could not download {}: nothing arrived for {} ms.", name,
                                             options_.read_timeout.count()));
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(options_.cancel_poll.count()), nullptr);
        }
        curl_multi_remove_handle(multi_, easy_);
        // The order of these tests matters. A callback's own failure explains more than libcurl's
        // write error, and a stop without a failure is a success, as when a range is complete.
        // Only then does a libcurl error count as a network failure worth retrying.
        if (ex.failure) return std::unexpected(*ex.failure);
        if (code == CURLE_WRITE_ERROR && ex.stopped) return {};
        if (code != CURLE_OK)
            return retryable(fmt::format("Could not download {}: {}.", name, error[0] ? error : curl_easy_strerror(code)));
        // With a body this returns at once; with an empty one it is the first and only run of
        // on_head.
        if (!ex.head()) return std::unexpected(*ex.failure);
        return {};
    }

private:
    // The read limit: counted from the moment the request could be sent (after the connection
    // and its TLS handshake, which have their own limit), reset by every byte of the response.
    bool silent_too_long(std::chrono::steady_clock::time_point started, const Exchange& ex) const {
        curl_off_t sent_us = 0;
        // Until the request can be sent the time reads zero, and the connect timeout is the limit
        // that applies.
        if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent_us) != CURLE_OK || sent_us <= 0) return false;
        // last_bytes starts at the clock's epoch, so before the first response byte the send time
        // wins; afterwards the later of the two does.
        auto since = std::max(started + std::chrono::microseconds(sent_us), ex.last_bytes);
        return std::chrono::steady_clock::now() - since > options_.read_timeout;
    }

    Network(const DownloadOptions& options, const std::atomic<bool>& cancel, const std::atomic<bool>& proxy_stop)
        : options_(options), cancel_(cancel), proxy_stop_(proxy_stop) {}

    // Options and flags are held by reference and must outlive this object, which download ensures
    // by declaring them first.
    const DownloadOptions& options_;
    const std::atomic<bool>& cancel_;
    const std::atomic<bool>& proxy_stop_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    char error_[CURL_ERROR_SIZE] = {};  // lives as long as the handle that writes into it
};

// Retryable failures raised inside a body callback travel as errors with this code.
std::unexpected<Error> retry_error(std::string message) { return fail_code("retry", std::move(message)); }

// ---- one download call ----------------------------------------------------------------------

class Download {
public:
    Download(const fs::path& folder, const std::atomic<bool>& cancel, const DownloadOptions& options, Network& net)
        : folder_(folder), cancel_(cancel), options_(options), net_(net) {}

    // Existing files are hashed again rather than taken on trust from a manifest, and each pin
    // ends up in recorded_ either here or through download_file. The manifest is written only
    // after the last pin has succeeded, so a cancelled or failed run does not write one.
    Status run() {
        for (const PinnedFile& pin : options_.pins.files) {
            TRY(check_cancelled(cancel_));
            const fs::path path = folder_ / pin.name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                if (static_cast<std::uint64_t>(st.st_size) == pin.size) {
                    ManifestEntry entry = TRY(hash_file(path, pin.name, cancel_));
                    if (entry.sha256 == pin.sha256) {
                        recorded_[pin.name] = entry;
                        continue;
                    }
                    // The contents have failed their hash, so the manifest that may list them goes
                    // before the file does.
                    remove_quietly(folder_ / kManifestName);
                }
                // Unlinking drops only this folder's name. A file borrowed as a hard link shares
                // its data with the sibling folder, so it must not be truncated or written in
                // place.
                if (::unlink(path.c_str()) != 0) return fail("Could not replace {}: {}.", pin.name, os_error(errno));
            }
            TRY(download_file(pin));
        }
        return write_manifest();
    }

private:
    // Sleeps in steps of at most cancel_poll and shortens the last one: 250 ms with a poll of 100
    // ms becomes 100, 100 and 50. cancel_poll must be above zero or the loop would not advance.
    // The time counted is the time asked for, not measured.
    Status sleep_polling(milliseconds total) {
        milliseconds waited{0};
        while (waited < total) {
            TRY(check_cancelled(cancel_));
            milliseconds step = std::min(options_.cancel_poll, total - waited);
            sleep_for(step);
            waited += step;
        }
        return check_cancelled(cancel_);
    }
    void sleep_for(milliseconds d) const {
        if (options_.sleep) options_.sleep(d);
        else std::this_thread::sleep_for(d);
    }

    // Brings one pin to its final name, resuming from the partial file if there is one. A partial
    // of full length is hashed at once, which covers a call that ended between the last byte and
    // the rename; a longer or mismatching one is discarded and the download begins at zero.
    Status download_file(const PinnedFile& pin) {
        TRY(check_cancelled(cancel_));
        const fs::path partial = partial_path(folder_, pin.name), final_path = folder_ / pin.name;
        std::uint64_t p = partial_len(folder_, pin.name);
        if (p == pin.size) {
            ManifestEntry entry = TRY(hash_file(partial, pin.name, cancel_));
            if (entry.sha256 == pin.sha256) {
                if (::rename(partial.c_str(), final_path.c_str()) != 0)
                    return fail("Could not finish {}: {}.", pin.name, os_error(errno));
                recorded_[pin.name] = entry;
                return {};
            }
            remove_quietly(partial);
        } else if (p > pin.size) {
            remove_quietly(partial);
        }
        remove_quietly(whole_path(folder_, pin.name));
        // Append mode puts new bytes at the end of what is there, so start has to equal the file's
        // length. It is therefore read from this descriptor below, after any discarded partial is
        // gone.
        UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return fail("Could not write {}: {}.", pin.name, os_error(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail("Could not write {}: {}.", pin.name, os_error(errno));
        BufferedWriter writer(std::move(fd), pin.name);
        std::uint64_t start = static_cast<std::uint64_t>(st.st_size);
        int attempts = 0;
        bool whole_done = false;
        // Start counts bytes accepted by the writer and each pass asks for one range. With 250
        // bytes pinned and range_bytes of 100, the ranges end at 100, 200 and 250. A pin of zero
        // bytes makes no request and goes straight to the checks below.
        while (start < pin.size) {
            if (cancel_.load()) {
                // Puts the buffered bytes on disk so that the next call can resume after them.
                TRY(writer.flush());
                return fail(std::string(kCancelled));
            }
            const std::uint64_t attempt_start = start;
            const std::uint64_t range_end = std::min(start + options_.range_bytes, pin.size);
            Outcome outcome = fetch_range(pin, writer, start, range_end, whole_done);
            // Runs whatever the outcome, so the file's length matches start before a retry, a
            // return or the next range. After a whole-file success the writer is already closed
            // and this does nothing.
            TRY(writer.flush());
            if (whole_done) return {};
            if (outcome) {
                if (start == range_end) {
                    attempts = 0;
                    continue;
                }
                // The transfer ended without an error but short of the range, so it is handled
                // like a dropped connection.
                outcome = retryable(fmt::format("The download of {} stopped after {} of {} bytes.", pin.name, start, pin.size));
            }
            if (!outcome.error().retryable) return fail(outcome.error().message);
            // Progress resets the count: after three fruitless attempts, one that adds even a
            // single byte sets it back to 1. Only kMaxRetries retries in a row without progress
            // end the call, so a large file on a poor line can still finish.
            attempts = start > attempt_start ? 1 : attempts + 1;
            if (attempts > kMaxRetries) return fail(outcome.error().message);
            // The wait doubles with the count: 2 units after the first failure, then 4, then 8.
            TRY(sleep_polling(options_.backoff_unit * (1 << attempts)));
        }
        TRY(writer.close());
        // Measured on disk after the close, independently of the running count in start.
        std::uint64_t len = partial_len(folder_, pin.name);
        if (len != pin.size) {
            remove_quietly(partial);
            return fail("The download of {} is {} bytes but should be {} bytes.", pin.name, len, pin.size);
        }
        ManifestEntry entry = TRY(hash_file(partial, pin.name, cancel_));
        if (entry.sha256 != pin.sha256) {
            // Bytes that failed the hash must not stay, or a later call would find them as a
            // partial to build on.
            remove_quietly(partial);
            return fail("The download of {} does not match the pinned model: expected sha256 {} but found {}.", pin.name,
                        pin.sha256, entry.sha256);
        }
        if (::rename(partial.c_str(), final_path.c_str()) != 0)
            return fail("Could not finish {}: {}.", pin.name, os_error(errno));
        recorded_[pin.name] = entry;
        return {};
    }

    // One attempt from start: a 206 appends up to range_end; a 200 takes the whole file.
    Outcome fetch_range(const PinnedFile& pin, BufferedWriter& partial, std::uint64_t& start, std::uint64_t range_end,
                        bool& whole_done) {
        // Set by on_head once the status is known, then steers on_body and the code after the
        // transfer. It begins as error_body, so nothing is written to a file unless a 206 or 200
        // was accepted.
        enum class Mode { ranged, whole, error_body } mode = Mode::error_body;
        // Requires start below range_end, which the caller's loop gives as long as range_bytes is
        // above zero. For start 100, range_end 200 and a size of 250 this is "bytes 100-199/250";
        // the end is inclusive in the header but exclusive here.
        const std::string expected = fmt::format("bytes {}-{}/{}", start, range_end - 1, pin.size);
        const fs::path whole = whole_path(folder_, pin.name);
        std::optional<BufferedWriter> whole_writer;
        std::uint64_t whole_count = 0;
        std::string body;
        // The whole-file temporary goes on any exit that does not rename it.
        struct RemoveUnlessKept {
            const fs::path& path;
            bool armed = false;
            ~RemoveUnlessKept() {
                if (armed) remove_quietly(path);
            }
        } cleanup{whole};

        Exchange ex;
        ex.on_head = [&](Exchange& e) -> Outcome {
            if (e.status == 206) {
                std::string got = e.header("Content-Range").value_or("");
                if (got.empty() || !visible_ascii(got)) got = "no byte range";
                // The answer must name exactly the range asked for and the pinned total. Bytes
                // from another offset would be appended in the wrong place and show up only in the
                // final hash.
                if (got.size() != expected.size() || ::strncasecmp(got.c_str(), expected.c_str(), got.size()) != 0)
                    return retryable(fmt::format("Could not download {}: the server sent {} instead of {}.", pin.name, got, expected));
                mode = Mode::ranged;
            } else if (e.status == 200) {
                // A missing length is accepted, since the byte count in on_body and the check
                // after the transfer still enforce the size.
                if (auto length = e.header("Content-Length")) {
                    if (*length != std::to_string(pin.size))
                        return retryable(fmt::format("Could not download {}: the server sent {} bytes instead of {}.",
                                                     pin.name, *length, pin.size));
                }
                UniqueFd fd(::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
                if (!fd) return final_failure(fmt::format("Could not write {}: {}.", pin.name, os_error(errno)));
                cleanup.armed = true;
                whole_writer.emplace(std::move(fd), pin.name);
                mode = Mode::whole;
            } else {
                mode = Mode::error_body;
            }
            return {};
        };
        ex.on_body = [&](std::string_view chunk) -> Result<BodyStep> {
            switch (mode) {
                case Mode::ranged: {
                    // Takes no more than the range still lacks: at 190 of 200, a chunk of 16 bytes
                    // gives 10 and stops the transfer. Start is the caller's variable, so it keeps
                    // the progress even if the attempt fails later.
                    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), range_end - start));
                    TRY(partial.append(chunk.substr(0, n)));
                    start += n;
                    return start == range_end ? BodyStep::stop : BodyStep::more;
                }
                case Mode::whole:
                    // Tested before writing, so the temporary never grows past the pinned size.
                    if (whole_count + chunk.size() > pin.size)
                        return retry_error(fmt::format("Could not download {}: the server sent more than {} bytes.", pin.name, pin.size));
                    TRY(whole_writer->append(chunk));
                    whole_count += chunk.size();
                    return BodyStep::more;
                case Mode::error_body:
                    body.append(chunk.substr(0, kErrorBodyKeep - body.size()));
                    // One full line is enough for the message, so the rest of a long error page is
                    // not fetched.
                    return body.size() >= kErrorBodyKeep || body.find('\n') != std::string::npos ? BodyStep::stop
                                                                                                 : BodyStep::more;
            }
            return BodyStep::stop;
        };

        std::optional<std::string> range = fmt::format("{}-{}", start, range_end - 1);
        TRY(net_.get(download_url(options_, pin.name), range, ex, pin.name));

        // Success here does not mean the range is complete; the caller compares start with
        // range_end.
        if (mode == Mode::ranged) return {};
        if (mode == Mode::error_body)
            return std::unexpected(Failure{fmt::format("Could not download {}: the server answered {}. {}", pin.name,
                                                       status_text(ex.status), excerpt(body)),
                                           status_is_retryable(ex.status)});
        if (auto closed = whole_writer->close(); !closed) return final_failure(closed.error().message);
        if (whole_count < pin.size)
            return retryable(fmt::format("The download of {} stopped after {} of {} bytes.", pin.name, whole_count, pin.size));
        auto entry = hash_file(whole, pin.name, cancel_);
        if (!entry) return final_failure(entry.error().message);
        if (entry->sha256 != pin.sha256)
            return final_failure(fmt::format(
                "The download of {} does not match the pinned model: expected sha256 {} but found {}.", pin.name,
                pin.sha256, entry->sha256));
        if (::rename(whole.c_str(), (folder_ / pin.name).c_str()) != 0)
            return final_failure(fmt::format("Could not write {}: {}.", pin.name, os_error(errno)));
        cleanup.armed = false;
        // The final file is in place by now, so the partial is closed and removed. Closing it also
        // empties the writer's buffer, which the caller flushes once more on return.
        if (auto closed = partial.close(); !closed) return final_failure(closed.error().message);
        remove_quietly(partial_path(folder_, pin.name));
        recorded_[pin.name] = *entry;
        whole_done = true;
        return {};
    }

    // Builds the text from the pins, not from recorded_, so a pin without a hash is an error
    // instead of a gap in the manifest.
    Status write_manifest() {
        Manifest manifest{options_.pins.revision, {}};
        for (const PinnedFile& pin : options_.pins.files) {
            auto it = recorded_.find(pin.name);
            if (it == recorded_.end()) return fail("No hash was recorded for {}.", pin.name);
            manifest.files[pin.name] = it->second;
        }
        auto text = manifest_text(manifest);
        if (!text) return fail("Could not write the model manifest: {}.", text.error().message);
        const fs::path temp = folder_ / fmt::format(".quillo-manifest-{}-{}", ::getpid(), TEMP_ID.fetch_add(1));
        const fs::path target = folder_ / kManifestName;
        Status written = [&]() -> Status {
            UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd) return fail("Could not create {}: {}.", temp.string(), os_error(errno));
            if (auto w = write_all(fd.get(), *text); !w)
                return fail("Could not write {}: {}.", target.string(), w.error().message);
            // The contents are forced to disk before the rename gives them the manifest's name, so
            // that after a crash the name should not point at a half-written text.
            if (::fsync(fd.get()) != 0) return fail("Could not write {}: {}.", target.string(), os_error(errno));
            if (::rename(temp.c_str(), target.c_str()) != 0)
                return fail("Could not write {}: {}.", target.string(), os_error(errno));
            return {};
        }();
        // After a successful rename the name is gone and this does nothing; after a failure it
        // clears the leftover.
        remove_quietly(temp);
        return written;
    }

    const fs::path& folder_;
    const std::atomic<bool>& cancel_;
    const DownloadOptions& options_;
    Network& net_;
    std::map<std::string, ManifestEntry> recorded_;
};

// The exclusive lock on folder/.lock, waited for in cancel_poll steps.
Result<UniqueFd> lock_folder(const fs::path& folder, const std::atomic<bool>& cancel, const DownloadOptions& options) {
    const fs::path lock = folder / kLockName;
    for (;;) {
        TRY(check_cancelled(cancel));
        // A symbolic link in place of the lock file is refused, and the non-blocking open keeps a
        // named pipe from hanging the call before the regular-file test below.
        UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd) return fail("Could not open {}: {}.", lock.string(), os_error(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
        if (!S_ISREG(st.st_mode)) return fail("{} is not a regular lock file.", lock.string());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK) return fail("Could not lock {}: {}.", lock.string(), os_error(errno));
        fd.reset();
        if (options.sleep) options.sleep(options.cancel_poll);
        else std::this_thread::sleep_for(options.cancel_poll);
    }
}

// Hard links to the sibling application's copies of files we lack; every failure only skips.
void borrow_from_sibling(const fs::path& folder, const fs::path& sibling, const ModelPins& pins) {
    // The lock file is not created when missing; no lock file means nothing to borrow. The shared
    // lock is held until the function returns and is not waited for, so a sibling folder that is
    // being filled under its exclusive lock is passed over.
    UniqueFd lock(::open((sibling / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock || ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) return;
    for (const PinnedFile& pin : pins.files) {
        struct stat theirs {}, ours {};
        const fs::path from = sibling / pin.name, to = folder / pin.name;
        // Only type and size are compared here. The hash is left to Download::run, which treats a
        // borrowed file like one that was already present.
        if (::lstat(from.c_str(), &theirs) != 0 || !S_ISREG(theirs.st_mode) ||
            static_cast<std::uint64_t>(theirs.st_size) != pin.size)
            continue;
        // Goes on only when the name is free. An existing file, even a wrong one, is left for
        // Download::run to judge.
        if (::lstat(to.c_str(), &ours) == 0 || errno != ENOENT) continue;
        (void)::link(from.c_str(), to.c_str());
    }
}

// Sets proxy_stop once cancel is set, so that a waiting proxy lookup gives up.
class CancelWatcher {
public:
    CancelWatcher(const std::atomic<bool>& cancel, std::atomic<bool>& proxy_stop, milliseconds poll)
        : thread_([this, &cancel, &proxy_stop, poll] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  if (cancel.load()) {
                      proxy_stop = true;
                      return;
                  }
                  // Nobody signals this when cancel is set, so the flag is looked at every poll
                  // interval; the notification only serves to end the thread quickly.
                  wake_.wait_for(lock, poll);
              }
          }) {}
    ~CancelWatcher() {
        {
            // The thread holds the mutex from its test of done_ until it waits, so setting the
            // flag under the same mutex means the notification cannot fall in between and be
            // missed.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Declared last so that the mutex, the condition variable and done_ exist before the thread
    // that uses them starts.
    std::thread thread_;
};

}  // namespace

std::string download_url(const DownloadOptions& options, std::string_view file) {
    std::string origin = options.origin.empty() ? std::string(model_settings::hub_origin) : options.origin;
    return fmt::format("{}/{}/resolve/{}/{}", origin, kRepository, options.pins.revision, file);
}

Status download(const fs::path& folder, const std::atomic<bool>& cancel, const DownloadOptions& options) {
    TRY(check_cancelled(cancel));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create the model directory {}: {}.", folder.string(), ec.message());
    struct stat st {};
    // Looks at the path itself without following a link, so a symbolic link to a directory is
    // refused.
    if (::lstat(folder.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail("{} is not a regular model directory.", folder.string());

    UniqueFd lock = TRY(lock_folder(folder, cancel, options));
    // Checked only once the lock is held, because another process may have completed the folder
    // while this one waited.
    if (std::holds_alternative<Ready>(inspect(folder, options.pins))) return {};
    borrow_from_sibling(folder, options.sibling_folder.value_or(app_model_dir(kSiblingAppName, options.pins)),
                        options.pins);

    // Declared before its users, so it outlives them. On return the watcher thread is joined
    // first, then the client is released, and the folder lock is dropped last.
    std::atomic<bool> proxy_stop{false};
    auto net = TRY(Network::create(options, cancel, proxy_stop));
    CancelWatcher watcher(cancel, proxy_stop, options.cancel_poll);
    Download job(folder, cancel, options, *net);
    try {
        return job.run();
    } catch (const std::bad_alloc&) {
        return fail("Could not download the model: out of memory.");
    }
}

}  // namespace quillo::nembra_embed::assets
