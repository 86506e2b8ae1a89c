/*
 * Sends crash and fatal-error reports to the service a DSN names. start() parses the DSN, installs
 * the crash capture, starts a client's sender thread and publishes the client in g_client; the
 * returned guard takes this down again. The sender first turns raw report files of earlier runs
 * into envelopes, then works through a queue that capture_fatal_error() and the page operations
 * fill. flush() waits for both under a time limit. Breadcrumbs go another way: they are trimmed,
 * kept in memory and handed to the crash capture.
 */
#include "app/crash_reporting.h"

#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"
#include "app/crash_capture.h"
#include "app/crash_report_event.h"
#include "app/run.h"

namespace quillo::desktop::crash_reporting {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string Dsn::envelope_url() const {
    return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path_prefix, project_id);
}

Result<Dsn> parse_dsn(std::string_view text) {
    auto invalid = [] { return fail("the crash-report DSN value is invalid"); };
    auto u = url::parse(text);
    if (!u || !u->host || u->username.empty() || !u->password.empty() || u->query || u->fragment) return invalid();
    const std::string& host = *u->host;
    const bool loopback = url::is_loopback_host(host);
    if (u->scheme != "https" && !(u->scheme == "http" && loopback)) return invalid();
    // Empty segments at the end are dropped, so "/a/b/42/" reads like "/a/b/42": project id 42 and
    // prefix "/a/b". A path of slashes alone leaves nothing and is refused.
    std::vector<std::string> segments = u->path;
    while (!segments.empty() && segments.back().empty()) segments.pop_back();
    if (segments.empty()) return invalid();
    const std::string project = segments.back();
    if (project.empty() || project.find_first_not_of("0123456789") != std::string::npos) return invalid();
    segments.pop_back();
    Dsn d;
    d.text = std::string(text);
    d.scheme = u->scheme;
    d.public_key = url::percent_decode(u->username);
    d.host = u->port ? fmt::format("{}:{}", host, *u->port) : host;
    for (const auto& s : segments) d.path_prefix += "/" + s;
    d.project_id = project;
    return d;
}

const std::string& release_name() {
    static const std::string name = fmt::format("{}@{}", kPackageName, run::kVersion);
    return name;
}

json bounded_breadcrumb(const json& crumb) {
    json out = json::object();
    // contains() comes first because operator[] on a const json must not be given a missing key. A
    // timestamp that is not a number, such as a date string, is replaced by the current time in
    // seconds.
    const json* time = crumb.is_object() && crumb.contains("timestamp") ? &crumb["timestamp"] : nullptr;
    if (time && time->is_number()) {
        out["timestamp"] = *time;
    } else {
        out["timestamp"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    if (!crumb.is_object()) return out;
    for (const char* key : {"type", "category", "level"}) {
        if (crumb.contains(key) && crumb[key].is_string()) {
            out[key] = std::string(utf8::prefix(crumb[key].get_ref<const std::string&>(), 64));
        }
    }
    if (crumb.contains("message") && crumb["message"].is_string()) {
        out["message"] = std::string(utf8::prefix(crumb["message"].get_ref<const std::string&>(), kMaxBreadcrumbBytes / 2));
    }
    if (crumb.contains("data") && crumb["data"].is_object()) {
        // The bound is measured on the whole object: beside a message of 1000 bytes, data of 1100
        // bytes passes 2048 and is erased entirely, not cut.
        out["data"] = crumb["data"];
        // Data too large to keep whole goes; what happened stays.
        if (out.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxBreadcrumbBytes) out.erase("data");
    }
    return out;
}

std::string make_envelope(const Dsn& dsn, const json& event) {
    // Serialised before the headers, since the item header states its length in bytes; the newline
    // after the item is not counted. Invalid UTF-8 is replaced, where the default handler would
    // throw.
    const std::string item = event.dump(-1, ' ', false, json::error_handler_t::replace);
    json header = {{"event_id", event.value("event_id", "")},
                   {"dsn", dsn.text},
                   {"sdk", {{"name", "quillo.native"}, {"version", "1"}}}};
    json item_header = {{"type", "event"}, {"content_type", "application/json"}, {"length", item.size()}};
    return header.dump() + "\n" + item_header.dump() + "\n" + item + "\n";
}

namespace {

// The one client of the process. Envelopes go out on its sender thread, one after the other.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(Dsn dsn, Options options, std::filesystem::path dir)
        : dsn_(std::move(dsn)), options_(std::move(options)), dir_(std::move(dir)) {}

    void start_sender() {
        // Needs a shared_ptr that already owns the client, so it cannot run from the constructor.
        // The thread's copy keeps the client alive after stop() detaches it.
        auto self = shared_from_this();
        sender_ = std::thread([self] {
            pthread_setname_np(pthread_self(), "quillo-crash-rep");
            self->run();
        });
    }

    const Dsn& dsn() const { return dsn_; }

    // Kept as the lines a report carries, so that a crash on any thread writes them as they are.
    void add_breadcrumb(const json& crumb) {
        // Held through the hand-over too, so that two threads adding crumbs cannot leave the
        // capture with the older snapshot.
        std::lock_guard lock(crumbs_mutex_);
        breadcrumbs_.push_back(bounded_breadcrumb(crumb).dump(-1, ' ', false, json::error_handler_t::replace));
        while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
        crash_capture::set_breadcrumbs(std::vector<std::string>(breadcrumbs_.begin(), breadcrumbs_.end()));
    }
    std::chrono::milliseconds shutdown_wait() const { return options_.shutdown_wait; }

    void enqueue(std::string envelope) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(envelope));
        }
        cv_.notify_all();
    }

    // Waits until everything queued so far is sent (or dropped), at most limit.
    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // An empty queue alone is not enough: busy_ covers the envelope already taken out and in
        // transfer, scanned_ the time before earlier reports are queued. False means the limit
        // passed first.
        return idle_.wait_for(lock, limit, [&] { return queue_.empty() && busy_ == 0 && scanned_; });
    }

    // After flush: stops the sender. What is still in flight is abandoned, and the thread is
    // left to end on its own rather than delaying exit.
    void stop(bool drained) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        abort_.store(!drained);
        cv_.notify_all();
        if (!sender_.joinable()) return;
        // After a full drain the sender only has to notice stopping_, so the join is short.
        // Destroying a thread object that is still joinable would terminate the program, hence the
        // detach otherwise.
        if (drained) sender_.join();
        else sender_.detach();
    }

private:
    void run() {
        send_pending_reports();
        for (;;) {
            std::string envelope;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Stopping ends the loop only once the queue is empty; after an abort the
                // envelopes left are still taken out, with their transfers cut short.
                if (queue_.empty()) return;
                envelope = std::move(queue_.front());
                queue_.pop_front();
                // Counted under the same lock as the pop, so flush() cannot see an empty queue and
                // no work while this envelope is unsent.
                ++busy_;
            }
            send(envelope);
            {
                std::lock_guard lock(mutex_);
                --busy_;
            }
            idle_.notify_all();
        }
    }

    // Raw reports of earlier runs become events; each file is claimed by a rename first, so two
    // starts never send one report twice.
    void send_pending_reports() {
        std::error_code ec;
        // Collected first, because the second loop renames and removes files in the directory
        // being listed.
        std::vector<std::filesystem::path> raws;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(crash_capture::kRawPrefix) && name.ends_with(crash_capture::kRawSuffix)) {
                raws.push_back(entry.path());
            } else if (name.ends_with(".partial") && !process_alive(name)) {
                std::filesystem::remove(entry.path(), ec);
            }
        }
        for (const auto& raw : raws) {
            if (abort_.load()) break;
            std::filesystem::path claimed = raw;
            claimed += ".sending";
            // Only one process can move the file away; for the other the source is gone, rename
            // fails and the report is skipped.
            if (std::rename(raw.c_str(), claimed.c_str()) != 0) continue;
            std::ifstream in(claimed, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // The text is in memory by now. Removing the file before parsing means a malformed
            // report is not met again at the next start.
            std::filesystem::remove(claimed, ec);
            auto report = crash_report_event::parse_raw(text.str());
            if (!report) continue;
            json event = crash_report_event::make_event(*report, {release_name(), std::string(kEnvironment)});
            // No notification is needed: this is the thread that waits on cv_, and it looks at the
            // queue after the scan.
            std::lock_guard lock(mutex_);
            queue_.push_back(make_envelope(dsn_, event));
        }
        {
            std::lock_guard lock(mutex_);
            // Set also after an abort or without a directory; otherwise flush() would wait out its
            // full limit.
            scanned_ = true;
        }
        idle_.notify_all();
    }

    // "crash-<pid>-<n>.raw.partial": the writer still runs when its pid does.
    static bool process_alive(const std::string& name) {
        size_t start = crash_capture::kRawPrefix.size();
        size_t dash = name.find('-', start);
        if (dash == std::string::npos) return false;
        // For "crash-4711-2.raw.partial" the digits before the second dash give 4711. Text without
        // leading digits gives 0, which must not reach kill(): there it means the caller's own
        // process group and would look alive.
        int pid = std::atoi(name.substr(start, dash - start).c_str());
        // Signal 0 delivers nothing and only checks that the process exists; EPERM means it does,
        // under another user.
        return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    }

    // Claiming all bytes lets libcurl go on; a smaller count would be a write error, and without a
    // callback the answer would go to standard output.
    static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
    // A non-zero return makes libcurl end the transfer, so a detached sender does not run on for
    // the rest of its timeout.
    static int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Client*>(p)->abort_.load() ? 1 : 0;
    }

    // A report the service does not take is dropped; nobody waits for the answer.
    void send(const std::string& envelope) {
        CURL* c = curl_easy_init();
        if (!c) return;
        const std::string url = dsn_.envelope_url();
        const std::string auth = fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=quillo.native/1, sentry_key={}",
                                             dsn_.public_key);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth.c_str());
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the body, so the envelope must live until the
        // transfer ends; run() holds it. The explicit size spares libcurl from measuring with
        // strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        // Timeouts must not rely on signals in a program with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
        // Covers the whole request, connecting included. It is far longer than the default
        // shutdown wait of 2 seconds, which is why stop() needs the abort.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Client::discard);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Client::progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
        curl_easy_perform(c);
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }

    Dsn dsn_;
    Options options_;
    std::filesystem::path dir_;
    // Guards queue_, busy_, scanned_ and stopping_.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::mutex crumbs_mutex_;
    std::deque<std::string> breadcrumbs_;
    int busy_ = 0;
    bool scanned_ = false;
    bool stopping_ = false;
    // Atomic because the scan and the progress callback read it without mutex_.
    std::atomic<bool> abort_{false};
    std::thread sender_;
};

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

// Ends one client's run. The destructor first closes the entrances, the crash capture and then
// g_client, and only then waits, so that new callers find reporting off while the rest drains.
class ClientGuard final : public Guard {
public:
    ClientGuard(std::shared_ptr<Client> client, std::chrono::milliseconds wait)
        : client_(std::move(client)), wait_(wait) {}
    ~ClientGuard() override {
        crash_capture::uninstall();
        {
            std::lock_guard lock(g_mutex);
            if (g_client == client_) g_client.reset();
        }
        // flush() runs first and its result tells stop() whether to join or abandon the sender.
        // g_mutex is already released, so other threads are not blocked meanwhile.
        client_->stop(client_->flush(wait_));
    }

private:
    std::shared_ptr<Client> client_;
    std::chrono::milliseconds wait_;
};

}  // namespace

Result<std::unique_ptr<Guard>> start(std::string_view dsn_setting, const Options& options) {
    std::string_view trimmed = paths::trim_white_space(dsn_setting);
    if (trimmed.empty()) return std::unique_ptr<Guard>{};
    Dsn dsn = TRY(parse_dsn(trimmed));
    // Held to the end, so that of two concurrent starts the second sees the first one's client and
    // fails.
    std::lock_guard lock(g_mutex);
    if (g_client) return fail("crash reporting is already on");
    static std::once_flag curl_once;
    // Runs once per process and before the sender exists, since libcurl's global set-up has to
    // precede its use on threads.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    (void)release_name();
    std::filesystem::path dir;
    if (options.report_dir) {
        dir = *options.report_dir;
    } else if (auto cache = paths::cache_dir(build_settings::app_identifier)) {
        dir = *cache / "crash-reports";
    }
    auto client = std::make_shared<Client>(std::move(dsn), options, dir);
    // Without a folder, or when install fails, the client still runs: page envelopes and
    // capture_fatal_error() work, only crashes are not captured.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (auto s = crash_capture::install(dir); !s) {
            native_diagnostic::write_line("Quillo crash reporting: fatal errors will not be captured: {}", s.error().message);
        }
    }
    client->start_sender();
    g_client = client;
    return std::unique_ptr<Guard>(new ClientGuard(client, options.shutdown_wait));
}

Result<std::unique_ptr<Guard>> start(std::string_view dsn) { return start(dsn, Options{}); }

// Takes a raw report as text and parses it back, so that this path and the pending files share
// make_event(). The level is then set to fatal, whatever the event had.
void capture_fatal_error(std::string_view message) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(g_mutex);
        client = g_client;
    }
    if (!client) return;
    auto report = crash_report_event::parse_raw(crash_capture::raw_report_now("Error", message));
    if (!report) return;
    json event = crash_report_event::make_event(*report, {release_name(), std::string(kEnvironment)});
    event["level"] = "fatal";
    client->enqueue(make_envelope(client->dsn(), event));
    // Also waits for what was queued before, earlier runs' reports included, so the limit may pass
    // before this one is sent.
    client->flush(client->shutdown_wait());
}

namespace {

std::shared_ptr<Client> current_client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

// The page client's own DSN is a placeholder: the envelope goes out under ours.
std::string with_our_dsn(std::string_view envelope, const Dsn& dsn) {
    size_t nl = envelope.find('\n');
    std::string_view first = envelope.substr(0, nl);
    // With exceptions off, bad JSON gives a discarded value; such an envelope is passed on
    // unchanged.
    json header = json::parse(first, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return std::string(envelope);
    header["dsn"] = dsn.text;
    // Everything from the first newline on is copied byte for byte, so lengths stated in item
    // headers stay right. A header without a newline gets one.
    return header.dump() + std::string(nl == std::string_view::npos ? std::string_view("\n") : envelope.substr(nl));
}

class PagePlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "crash-reporting"; }
    Result<shell::PluginOutcome> initialize(shell::Application& app) override {
        const auto& assets = app.context().assets;
        if (auto script = assets ? assets->read(kPageScriptKey) : std::nullopt) {
            app.backend().add_page_script(std::move(*script));
        } else {
            // Not an error: the plugin still loads, and envelopes from the pages still go out.
            native_diagnostic::write_line("Quillo crash reporting: the pages' breadcrumb script is not built in; "
                                          "reports carry no page breadcrumbs");
        }
        return shell::PluginOutcome{};
    }
    bool handle_operation(shell::Application&, std::string_view op, const shell::PageCall& call,
                          shell::CommandReply& reply) override {
        const json& args = call.args;
        Status s;
        if (op == "crash.envelope") {
            if (!args.is_object() || !args.contains("envelope") || !args["envelope"].is_string()) {
                s = fail("invalid args `envelope` for `crash.envelope`: expected a string");
            } else {
                s = forward_page_envelope(args["envelope"].get<std::string>());
            }
        } else if (op == "crash.breadcrumb") {
            if (!args.is_object() || !args.contains("breadcrumb") || !args["breadcrumb"].is_object()) {
                s = fail("invalid args `breadcrumb` for `crash.breadcrumb`: expected an object");
            } else {
                s = add_breadcrumb(args["breadcrumb"]);
            }
        } else {
            return false;
        }
        // Both operations end here with one reply: null on success, otherwise the error text.
        if (s) reply(json(nullptr));
        else reply(std::unexpected(json(s.error().message)));
        return true;
    }
};

}  // namespace

Status forward_page_envelope(std::string_view envelope) {
    auto client = current_client();
    if (!client) return fail("Crash reporting is off.");
    if (envelope.empty()) return fail("The crash-report envelope is empty.");
    client->enqueue(with_our_dsn(envelope, client->dsn()));
    return {};
}

Status add_breadcrumb(const json& breadcrumb) {
    auto client = current_client();
    if (!client) return fail("Crash reporting is off.");
    client->add_breadcrumb(breadcrumb);
    return {};
}

std::unique_ptr<shell::Plugin> page_plugin() { return std::make_unique<PagePlugin>(); }

}  // namespace quillo::desktop::crash_reporting
