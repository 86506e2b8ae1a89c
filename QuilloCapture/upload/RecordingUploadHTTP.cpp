/*
 * Sends the recording upload's HTTP requests through libcurl and turns the answers into results or
 * error texts. The public calls build a Request and pass it to a Sender, which makes one easy
 * handle per redirect hop and blocks in HTTPConnections::perform. One driver thread runs those
 * handles on a shared multi handle, so onRead and onWrite run there while the calling thread
 * waits. Callers and driver meet in lists guarded by a mutex, and a transfer's done flag hands its
 * buffers back. The memory or descriptor behind a body is borrowed and must outlive send.
 */
#include "upload/RecordingUploadHTTP.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#ifdef QUILLO_CAPTURE_TEST_ROUTES
#include "quillo/common/test_api_route.h"
#include "quillo/common/test_hooks.h"
#endif
#include "quillo/common/threads.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"
#include "take/RecordingRecoveryFileAccess.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

void globalInit() {
    // The flag is shared by the whole process, so constructors running on several threads at once
    // still initialise curl one time, and the later ones wait until that is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Maps ASCII letters without the C locale; bytes of multi-byte UTF-8 characters pass through
    // unchanged.
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

bool loopbackHost(std::string_view hostText) {
    std::string host = lower(hostText);
    // An IPv6 loopback host is matched in its bracketed form.
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
    // A serialised IPv4 address 127.x.y.z.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::optional<std::string> originOf(std::string_view text) {
    auto u = url::parse(text);
    if (!u || !u->host) return std::nullopt;
    // The default port is written out, so an https URL without a port and one with :443 give the
    // same text and compare equal. Any other scheme without a port gets 80.
    return fmt::format("{}://{}:{}", u->scheme, *u->host, u->port ? *u->port : (u->scheme == "https" ? 443 : 80));
}

bool safeHeaderText(std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it. CR or LF would begin another header line, and a NUL would cut the line
    // short where it is passed on as a C string.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool safeHeaderName(std::string_view s) {
    if (s.empty() || !safeHeaderText(s)) return false;
    // A colon would end the name early and move the rest into the value.
    return std::none_of(s.begin(), s.end(), [](char c) { return c == ':' || c == ' ' || c == '\t'; });
}

std::string headerLine(std::string_view name, std::string_view value) {
    // curl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    if (value.empty()) return fmt::format("{};", name);
    return fmt::format("{}: {}", name, value);
}

// The body of one request.
struct FileBody {
    // Borrowed: uploadArtifact's UniqueFd closes it, after send has returned.
    int fd = -1;
    curl_off_t size = 0;
};
using Body = std::variant<std::monostate, std::string_view, FileBody>;

// One request as the caller wants it. Sender::send takes it by value and rewrites url, method,
// body and headers as it follows redirects, so the caller's copy stays as it was.
struct Request {
    std::string method;  // "GET", "POST", "PUT"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Body body;
    bool acceptDefault = true;  // let curl send its default Accept header
};

// State of a single hop, reached by the curl callbacks through their user pointer. The driver
// thread changes it while the caller is blocked in perform, and the caller reads it after perform
// has returned, so it needs no lock of its own.
struct Transfer {
    const Body* body = nullptr;
    size_t offset = 0;          // into a string body
    curl_off_t fileLeft = 0;    // of a file body: never more than its size when opened
    std::string response;
    size_t maxResponse = 0;
    bool tooLarge = false;
};

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t room = size * count;
    if (auto* s = std::get_if<std::string_view>(t->body)) {
        // The rest of the text may exceed curl's buffer. With 100 bytes of text and a 64-byte
        // buffer the calls return 64, 36 and then 0, which tells curl that the body has ended.
        size_t n = std::min(room, s->size() - t->offset);
        std::memcpy(buffer, s->data() + t->offset, n);
        t->offset += n;
        return n;
    }
    if (auto* f = std::get_if<FileBody>(t->body)) {
        // A file that grows while it is sent must not overrun the announced length.
        room = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(room), t->fileLeft));
        // The announced bytes are all sent. A file that was 10 bytes when opened and is 15 now
        // still stops after 10.
        if (room == 0) return 0;
        auto n = read_some(f->fd, buffer, room);
        if (!n) return CURL_READFUNC_ABORT;
        t->fileLeft -= static_cast<curl_off_t>(*n);
        return *n;
    }
    return 0;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // An answer of exactly maxResponse bytes still fits. Returning 0 for a non-empty block makes
    // curl end the transfer with a write error; tooLarge lets send tell that case from other
    // failures.
    if (t->response.size() + n > t->maxResponse) {
        t->tooLarge = true;
        return 0;
    }
    t->response.append(data, n);
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

#ifdef QUILLO_CAPTURE_TEST_ROUTES
// Test builds: the end-to-end runs route the product host to a loopback fake that a test CA
// signs; the https rule and the key's origin check stay as they are.
const std::optional<test_api_route::Route>& testRoute() {
    // Read from the environment at the first call and kept for the life of the process.
    static const std::optional<test_api_route::Route> route = test_api_route::from_environment();
    return route;
}
#endif

Error curlError(CURLcode rc, const char* detail) {
    // The handle's error buffer has the more specific text but can be empty; curl's general text
    // for the code then stands in. The code itself is kept in the error beside the text.
    std::string text = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
    return systemError(kCurlDomain, rc, text);
}

#ifdef QUILLO_CAPTURE_TEST_ROUTES
// Test builds: end-to-end runs shorten the inactivity limit (whole seconds, at least 1).
std::optional<std::chrono::seconds> testInactivityLimit() {
    const char* text = std::getenv("QUILLO_TEST_UPLOAD_INACTIVITY_SECONDS");
    if (!text || !*text || !test_hooks::allowed()) return std::nullopt;
    char* end = nullptr;
    long seconds = std::strtol(text, &end, 10);
    // The whole text must be a number: "30" is taken, "30s" leaves end at the "s" and is ignored.
    // A value too large for long is clamped by strtol and so falls to the upper bound as well.
    if (*end != '\0' || seconds < 1 || seconds > 3600) return std::nullopt;
    return std::chrono::seconds(seconds);
}
#endif

}  // namespace

// One multi handle on a thread of its own: every request of the upload is added to it, so curl's
// connection cache and its limit of one connection per host apply to all of them. The callers'
// threads wait for their own transfer and ask their cancel predicates meanwhile.
class HTTPConnections {
    static constexpr long kMaxHostConnections = 6;

public:
    HTTPConnections() = default;
    // The order matters: the flag is set under the lock, the wakeup ends a poll that could
    // otherwise last a second, and the multi handle is freed only after the join because run()
    // uses it until it returns. Transfers still running are carried to their end first.
    ~HTTPConnections() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_) curl_multi_wakeup(multi_);
        thread_.join();
        if (multi_) curl_multi_cleanup(multi_);
    }
    HTTPConnections(const HTTPConnections&) = delete;
    HTTPConnections& operator=(const HTTPConnections&) = delete;

    // Runs the prepared easy handle to its end; CURLE_ABORTED_BY_CALLBACK once cancelled() is true.
    CURLcode perform(CURL* easy, const RecordingUploadHTTPSettings& settings) {
        if (auto started = start(); started != CURLE_OK) return started;
        // Lives on this stack frame while the driver holds a pointer to it, so perform must not
        // return before done is set.
        Transfer t{easy};
        {
            std::lock_guard lock(mutex_);
            t.id = ++lastId_;
            // The id enters added_ before it can enter removed_, so the driver never sees a
            // cancellation for a transfer it has not been given.
            added_.push_back(&t);
        }
        // A wakeup sent while the driver is not polling is remembered and ends its next poll at
        // once, so the new transfer does not wait for the time-out.
        curl_multi_wakeup(multi_);
        // At least 1 ms, since a zero or negative interval would turn the wait below into a busy
        // loop.
        const auto poll = std::max(std::chrono::milliseconds(1), settings.pollInterval);
        bool abandoned = false;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (finished_.wait_for(lock, poll, [&] { return t.done; })) return t.result;
            }
            // Asked without the lock: the predicate may read files.
            if (!abandoned && settings.cancelled && settings.cancelled()) {
                // Cancelling is a request, not a return: the loop keeps waiting until the driver
                // has detached the handle. If the transfer ends by itself first, its own result is
                // returned. The flag also keeps the predicate from being asked again.
                abandoned = true;
                {
                    // Only while it runs: the list never holds a transfer that has ended.
                    std::lock_guard lock(mutex_);
                    if (!t.done) removed_.push_back(t.id);
                }
                curl_multi_wakeup(multi_);
            }
        }
    }

private:
    struct Transfer {
        CURL* easy = nullptr;
        std::uint64_t id = 0;  // removals name it, so that one that ended is never touched
        CURLcode result = CURLE_OK;
        bool done = false;
    };

    // Creates the multi handle and its thread at the first transfer. Callers arriving together are
    // serialised by the mutex; the second finds multi_ set and goes on.
    CURLcode start() {
        std::lock_guard lock(mutex_);
        if (multi_) return CURLE_OK;
        multi_ = curl_multi_init();
        if (!multi_) return CURLE_OUT_OF_MEMORY;
        // HTTP/2 carries every request of an origin as streams on one connection. An HTTP/1.1
        // connection carries one at a time: the transfers in flight (six) hold one each, kept
        // open for the next ones.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
        // The cache keeps up to 8 open connections (6 + 2), leaving room for two to other hosts
        // beside one host's full six.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxHostConnections + 2);
        auto thread = start_thread("quillo-upload-http", [this] { run(); });
        if (!thread) {
            // With multi_ back at null the next perform tries the whole start again instead of
            // queueing work for a thread that does not exist.
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
            return CURLE_FAILED_INIT;
        }
        thread_ = std::move(*thread);
        return CURLE_OK;
    }

    // Runs on the driver thread. The handle leaves the multi handle and the map before complete,
    // because the waiting caller may free both the easy handle and t right after that.
    void finish(Transfer* t, CURLcode result) {
        curl_multi_remove_handle(multi_, t->easy);
        running_.erase(t->id);
        complete(t, result);
    }
    // The caller may return (and its transfer go) as soon as done is set.
    void complete(Transfer* t, CURLcode result) {
        std::lock_guard lock(mutex_);
        // A cancellation may have been queued after the driver last took the list; dropping it
        // here keeps removed_ free of ended transfers.
        std::erase(removed_, t->id);
        t->result = result;
        t->done = true;
        finished_.notify_all();
    }

    // The driver loop. Each turn takes the queued work under the lock, adds new handles, detaches
    // cancelled ones, lets curl move data, reports what ended and then sleeps in the poll. The
    // curl calls run without the lock, so callers can queue work meanwhile.
    void run() {
        while (true) {
            std::vector<Transfer*> added;
            std::vector<std::uint64_t> removed;
            {
                std::lock_guard lock(mutex_);
                // Stopping waits for queued and running transfers; leaving earlier would strand
                // their callers in perform.
                if (stopping_ && added_.empty() && running_.empty()) return;
                added.swap(added_);
                removed.swap(removed_);
            }
            // Additions come before removals, so a transfer queued and cancelled within the same
            // turn is already in running_ when its id is looked up.
            for (Transfer* t : added) {
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    complete(t, CURLE_FAILED_INIT);
                    continue;
                }
                running_.emplace(t->id, t);
            }
            // An id that is not found belongs to a transfer that ended earlier or could not be
            // added, and needs nothing more.
            for (std::uint64_t id : removed)
                if (auto found = running_.find(id); found != running_.end()) finish(found->second, CURLE_ABORTED_BY_CALLBACK);
            int active = 0;
            curl_multi_perform(multi_, &active);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto found = std::find_if(running_.begin(), running_.end(),
                                          [&](const auto& r) { return r.second->easy == msg->easy_handle; });
                // The result is passed by value because removing the handle inside finish
                // invalidates msg.
                if (found != running_.end()) finish(found->second, msg->data.result);
            }
            // Woken by a new or abandoned transfer; else at curl's next timer, at most a second on.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // Guards stopping_, lastId_, added_, removed_ and each transfer's result and done. running_
    // needs no lock, as the driver thread alone touches it.
    std::mutex mutex_;
    std::condition_variable finished_;
    CURLM* multi_ = nullptr;
    NamedThread thread_;
    bool stopping_ = false;
    std::uint64_t lastId_ = 0;
    std::vector<Transfer*> added_;
    std::vector<std::uint64_t> removed_;
    std::map<std::uint64_t, Transfer*> running_;  // the driver's own
};

std::shared_ptr<HTTPConnections> makeHTTPConnections() { return std::make_shared<HTTPConnections>(); }

RecordingUploadHTTP::RecordingUploadHTTP(RecordingUploadOptions options, RecordingUploadHTTPSettings settings)
    : options_(std::move(options)), settings_(std::move(settings)) {
    globalInit();
    // Connections passed in with the settings are kept, which lets several objects share one pool.
    if (!settings_.connections) settings_.connections = makeHTTPConnections();
#ifdef QUILLO_CAPTURE_TEST_ROUTES
    if (auto limit = testInactivityLimit()) settings_.inactivityLimit = *limit;
#endif
}

bool RecordingUploadHTTP::allowedURL(std::string_view text) {
    auto u = url::parse(text);
    // Text that does not parse, or has no host, is refused whatever its scheme.
    if (!u || !u->host || u->host->empty()) return false;
    if (u->scheme == "https") return true;
    return u->scheme == "http" && loopbackHost(*u->host);
}

std::optional<std::string> RecordingUploadHTTP::accessKey() const {
    if (!options_.accessKey) return std::nullopt;
    std::string key = CLI::trimmed(*options_.accessKey);
    if (key.empty()) return std::nullopt;
    return key;
}

std::string RecordingUploadHTTP::endpoint(const std::vector<std::string>& components) const {
    // Trailing slashes of the base are dropped because each component brings its own leading one.
    std::string out = options_.apiBaseURL;
    while (!out.empty() && out.back() == '/') out.pop_back();
    for (const auto& c : components) {
        out += '/';
        // Encoding works byte by byte, and a slash inside a component is encoded too, so it cannot
        // add a path level: "a b/c" becomes "a%20b%2Fc". The unsigned type makes the byte 0xC3
        // print as %C3 rather than as a negative number.
        for (unsigned char ch : c) {
            bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '.' || ch == '_' || ch == '~';
            if (plain) out += static_cast<char>(ch);
            else out += fmt::format("%{:02X}", ch);
        }
    }
    return out;
}

namespace {

// Names a request in error texts by its decoded path; text that does not parse is used whole.
std::string contextOf(const std::string& text) {
    auto u = url::parse(text);
    if (!u) return text;
    return url::percent_decode(u->pathname());
}

// Built on the stack for one call. The settings reference and the connections pointer both lead
// into the RecordingUploadHTTP object, which must outlive the call.
struct Sender {
    const RecordingUploadHTTPSettings& settings;
    HTTPConnections* connections;
    std::optional<std::string> accessKey;     // sent only to apiOrigin
    std::optional<std::string> apiOrigin;

    // Follows redirects itself, with a fresh handle and a fresh Transfer for each hop. With
    // maxRedirects at 5 there are at most six requests; a redirect in the sixth answer is returned
    // as it is, and validateHTTPResponse then reports it as an error.
    Result<HTTPAnswer> send(Request request, const std::function<Error(const std::string&)>& refused) const {
        for (int hop = 0;; ++hop) {
            if (!RecordingUploadHTTP::allowedURL(request.url)) return std::unexpected(refused(request.url));
            Easy easy(curl_easy_init(), &curl_easy_cleanup);
            if (!easy) return fail("Could not start an HTTP request.");
            CURL* h = easy.get();
            char errors[CURL_ERROR_SIZE] = {0};
            Transfer t;
            t.body = &request.body;
            t.maxResponse = settings.maxResponseBytes;

            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
            curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
            // curl must not follow redirects on its own, or a new URL would skip the allowedURL
            // check and the origin test for the access key.
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
            // Requests come from several threads, and curl's signal-based time-outs act on the
            // whole process.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            // No limit on the whole transfer: a segment on a slow line takes as long as it takes.
            // What ends a request is a stall: no byte either way for the inactivity limit.
            const long idle = static_cast<long>(std::max<std::int64_t>(1, settings.inactivityLimit.count()));
            // idle is at least 1 because 0 has another meaning to curl: its default connect
            // time-out here, and no stall check at all for the low-speed time.
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, idle);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle);
            // A second request to the origin waits for the first one's connection (and its HTTP/2
            // streams) instead of opening another.
            curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            // The value 2 also requires the certificate to match the host name.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            if (settings.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile->c_str());
            // curl keeps a pointer to the list, not a copy, so it has to live until the transfer
            // has ended.
            Headers connectTo(nullptr, &curl_slist_free_all);
#ifdef QUILLO_CAPTURE_TEST_ROUTES
            if (const auto& route = testRoute()) {
                if (!settings.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, route->ca_file.c_str());
                for (const auto& m : route->connect_to)
                    connectTo.reset(curl_slist_append(connectTo.release(), m.c_str()));
                curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
            }
#endif
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

            Headers headers(nullptr, &curl_slist_free_all);
            // Appending returns the head of the list, which the owner releases before the call and
            // takes back after it. The text is copied, so a temporary line is fine.
            auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
            for (const auto& [n, v] : request.headers) add(headerLine(n, v));
            // Decided anew for each hop: a redirect to another scheme, host or port goes out
            // without the key.
            if (accessKey && apiOrigin && originOf(request.url) == apiOrigin) add(headerLine(kAccessKeyHeader, *accessKey));
            // A name with nothing after the colon removes curl's own header. Without Expect, curl
            // does not pause for a "100 Continue" before sending a larger body.
            add("Expect:");
            if (!request.acceptDefault) add("Accept:");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

            if (request.method == "GET") {
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            } else if (request.method == "POST") {
                auto* s = std::get_if<std::string_view>(&request.body);
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                // The length is given explicitly because the view need not end in a NUL. curl does
                // not copy the data either, so it must stay valid through perform.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s ? s->size() : 0));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, s ? s->data() : "");
            } else {
                // Upload mode sends PUT by itself; another method just replaces the word in the
                // request line.
                curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
                if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
                curl_off_t size = 0;
                if (auto* s = std::get_if<std::string_view>(&request.body)) size = static_cast<curl_off_t>(s->size());
                if (auto* f = std::get_if<FileBody>(&request.body)) {
                    // An earlier hop may have read the file to its end, so each one starts again
                    // at the first byte with the full count left.
                    if (::lseek(f->fd, 0, SEEK_SET) < 0) return std::unexpected(errno_error("upload file"));
                    size = f->size;
                    t.fileLeft = f->size;
                }
                curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
                curl_easy_setopt(h, CURLOPT_READDATA, &t);
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
            }

            CURLcode rc = connections->perform(h, settings);
            // Checked before rc, which in this case holds just curl's general write error.
            if (t.tooLarge)
                return fail("The answer from {} is larger than {} bytes.", contextOf(request.url), settings.maxResponseBytes);
            if (rc != CURLE_OK) return std::unexpected(curlError(rc, errors));

            HTTPAnswer answer;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
            answer.body = std::move(t.response);
            char* location = nullptr;
            // With following switched off, curl gives here the absolute URL it would have gone to,
            // already resolved against the current one. The string belongs to the easy handle and
            // is copied into request.url before that goes.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                            answer.status == 307 || answer.status == 308;
            if (!redirect || !location || hop >= settings.maxRedirects) return answer;

            request.url = location;
            // 303 turns any method into GET, 301 and 302 do so for POST alone, and 307 and 308
            // keep method and body. A POST answered with 302 continues as a GET without a body; a
            // PUT answered with 302 sends its file again.
            bool toGet = answer.status == 303 || ((answer.status == 301 || answer.status == 302) && request.method == "POST");
            if (toGet && request.method != "GET") {
                request.method = "GET";
                request.body = std::monostate{};
                // The body is gone, so the header describing it goes too; other headers are kept.
                std::erase_if(request.headers, [](const auto& p) { return lower(p.first) == "content-type"; });
            }
        }
    }
};

}  // namespace

Status RecordingUploadHTTP::validateHTTPResponse(const HTTPAnswer& answer, std::string_view context) {
    if (answer.status >= 200 && answer.status <= 299) return {};
    if (answer.status <= 0) return fail("No HTTP response for {}.", context);
    // The detail is the message of a decoded API error, else the raw body if it is valid UTF-8,
    // else a fixed text, so that stray bytes never reach the error text.
    std::string detail;
    auto doc = json::parse(answer.body);
    auto decoded = doc ? json::Decode<APIErrorResponse>::read(*doc) : Result<APIErrorResponse>(std::unexpected(doc.error()));
    if (decoded) detail = decoded->message;
    else if (utf8::is_valid(answer.body)) detail = answer.body;
    else detail = "request failed";
    return fail("HTTP {} for {}: {}", answer.status, context, detail);
}

Result<std::string> RecordingUploadHTTP::postJSONRaw(const std::string& url, const nlohmann::ordered_json& body) const {
    auto text = TRY(json::write_sorted_pretty(body));
    // The access key is tied to the origin of the URL passed in, and redirects are compared with
    // that one.
    Sender sender{settings_, settings_.connections.get(), accessKey(), originOf(url)};
    // The body is a view of text, which stays in scope until send has returned.
    Request r{"POST", url, {{"Content-Type", "application/json"}}, std::string_view(text), true};
    auto answer = TRY(sender.send(r, [](const std::string& u) {
        return Error(fmt::format("Recording upload requires https (plain http only to a loopback host): {}", u));
    }));
    TRY(validateHTTPResponse(answer, contextOf(url)));
    return std::move(answer.body);
}

Result<std::optional<std::string>> RecordingUploadHTTP::getJSONRaw(const std::string& url) const {
    Sender sender{settings_, settings_.connections.get(), accessKey(), originOf(url)};
    Request r{"GET", url, {}, std::monostate{}, true};
    auto answer = TRY(sender.send(r, [](const std::string& u) {
        return Error(fmt::format("Recording upload requires https (plain http only to a loopback host): {}", u));
    }));
    // Tested before validation, which would turn the 404 into an error.
    if (answer.status == 404) return std::optional<std::string>{};
    TRY(validateHTTPResponse(answer, contextOf(url)));
    return std::optional<std::string>(std::move(answer.body));
}

Status RecordingUploadHTTP::uploadArtifact(const UploadArtifact& artifact, const SignedUpload& signedUpload) const {
    const std::string& key = artifact.key;
    if (signedUpload.method != "PUT")
        return fail("Expected signed upload method PUT for {}, got {}.", key, signedUpload.method);
    // Parsed separately so that a malformed URL and an insecure one get different errors;
    // allowedURL answers false for both.
    if (!url::parse(signedUpload.url)) return fail("API returned an invalid signed upload URL for {}.", key);
    // Object bytes travel only over TLS (or to this machine), redirects included.
    auto insecure = [&](const std::string&) {
        return Error(fmt::format("API returned an insecure signed upload URL for {}.", key));
    };
    // send makes the same check on each hop, but doing it here reports the URL before headers are
    // looked at or the file is opened.
    if (!allowedURL(signedUpload.url)) return std::unexpected(insecure(signedUpload.url));

    // Starts without an Accept header; one appears only if the signed headers bring it.
    Request r{signedUpload.method, signedUpload.url, {}, std::monostate{}, false};
    if (!signedUpload.headers.empty()) {
        for (const auto& [n, v] : signedUpload.headers) {
            if (!safeHeaderName(n) || !safeHeaderText(v))
                return fail("API returned an invalid signed upload header for {}.", key);
            r.headers.emplace_back(n, v);
            // Otherwise send would add the line that removes Accept next to the signed one.
            if (lower(n) == "accept") r.acceptDefault = true;
        }
    } else {
        if (!safeHeaderText(signedUpload.contentType))
            return fail("API returned an invalid signed upload header for {}.", key);
        r.headers.emplace_back("Content-Type", signedUpload.contentType);
    }

    // Declared outside the branch so that the descriptor stays open until send is done.
    UniqueFd file;
    if (auto* data = std::get_if<std::string>(&artifact.body)) {
        r.body = std::string_view(*data);
    } else {
        const auto& f = std::get<UploadArtifact::File>(artifact.body);
        file = TRY(RecordingRecovery::openFile(f.root, f.relativeKey));
        struct stat st {};
        // The size comes from the open descriptor, not the path, so it describes the very file
        // that is sent even if the path is replaced meanwhile.
        if (::fstat(file.get(), &st) != 0) return std::unexpected(RecordingRecovery::posixError(f.url(), errno));
        r.body = FileBody{file.get(), static_cast<curl_off_t>(st.st_size)};
    }

    // Signed storage URLs never get the access key.
    Sender sender{settings_, settings_.connections.get(), std::nullopt, std::nullopt};
    auto answer = TRY(sender.send(std::move(r), insecure));
    // Handled ahead of validation, which accepts nothing outside 200 to 299.
    if (answer.status == 412) return {};
    // The status is passed on with an empty body, so the storage server's answer text does not
    // appear in the error.
    return validateHTTPResponse(HTTPAnswer{answer.status, {}}, "upload " + key);
}

}  // namespace quillo::capture
