/*
 * Finds the proxy for a URL and returns it as a proxy URL, or none for a direct connection or a
 * failed lookup. The environment goes before the GNOME settings; either gives an ordered list from
 * which first_usable takes the first entry that works, asking a separate program when the entry is
 * a PAC script. ProxyLookup puts a cache per origin in front of this and lets callers for the same
 * origin wait on one background thread. Its locks are taken in a fixed order: in-flight map first,
 * then a single lookup or the cache.
 */
#include "account/system_proxy.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "quillo/common/process.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::system_proxy {

namespace {

using namespace std::chrono_literals;
using Kind = ProxyEntry::Kind;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A host matches "example.com", ".example.com" and "*.example.com" (and their subdomains); "*"
// matches every host. Ports in entries are ignored.
bool host_matches(const std::string& host, std::string_view entry) {
    std::string e = lower(trim(entry));
    if (e.empty()) return false;
    if (e == "*") return true;
    // Only a lone colon marks a port: "example.com:8080" becomes "example.com", while an IPv6
    // address such as "::1" has several colons and stays whole.
    if (e.front() != '[')
        if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) e.resize(colon);
    if (e.starts_with("*.")) e.erase(0, 2);
    else if (e.starts_with(".")) e.erase(0, 1);
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "notexample.com". The host must already be in lower case, as bare_host returns it.
    return host == e || (host.size() > e.size() && host.ends_with("." + e));
}

// A proxy given in the environment, with curl's conventions: no scheme is HTTP, no port is 1080.
// Schemes other than HTTP and SOCKS give none.
std::optional<ProxyEntry> from_environment_value(std::string_view value) {
    std::string text(trim(value));
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = url::parse(text);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    ProxyEntry entry;
    if (parsed->scheme == "http") entry.kind = Kind::http;
    else if (parsed->scheme == "socks5" || parsed->scheme == "socks5h" || parsed->scheme == "socks") entry.kind = Kind::socks;
    else return std::nullopt;
    entry.host = *parsed->host;
    // The port as written: the parser drops a default one.
    std::string_view authority = std::string_view(text).substr(text.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops user and password first, so that a colon between them is not taken for the one before
    // the port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    entry.port = 1080;
    if (parsed->port) entry.port = *parsed->port;
    else if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']' &&
                                                colon + 1 < authority.size())
        entry.port = parsed->scheme == "http" ? 80 : 1080;
    return entry;
}

// A variable that is set but blank counts as unset, and the next name is tried.
std::optional<std::string> first_env(const paths::EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto v = env(n); v && !trim(*v).empty()) return v;
    return std::nullopt;
}

// Without the brackets an IPv6 host has the plain form that bypass entries and the PAC program's
// host argument use: "[::1]" becomes "::1".
std::string bare_host(const url::Url& target) {
    std::string host = lower(target.hostname());
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// ---- the system's settings ----

std::optional<GnomeProxy> read_gnome_proxy() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    // g_settings_new aborts the process when the schema is not installed, so its presence is
    // checked first. Only the presence matters, hence the immediate unref.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (!schema) return std::nullopt;
    g_settings_schema_unref(schema);

    GnomeProxy out;
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    // The GSettings getter hands over an allocated string; this copies it and frees the original.
    auto take = [](gchar* s) {
        std::string v = s ? s : "";
        g_free(s);
        return v;
    };
    out.mode = take(g_settings_get_string(settings, "mode"));
    out.autoconfig_url = take(g_settings_get_string(settings, "autoconfig-url"));
    if (gchar** hosts = g_settings_get_strv(settings, "ignore-hosts")) {
        for (gchar** h = hosts; *h; ++h) out.ignore_hosts.emplace_back(*h);
        g_strfreev(hosts);
    }
    auto child = [&](const char* name, std::string& host, int& port) {
        GSettings* c = g_settings_get_child(settings, name);
        if (!c) return;
        host = take(g_settings_get_string(c, "host"));
        port = g_settings_get_int(c, "port");
        g_object_unref(c);
    };
    child("http", out.http_host, out.http_port);
    child("https", out.https_host, out.https_port);
    child("socks", out.socks_host, out.socks_port);
    g_object_unref(settings);
    return out;
}

// An empty list and a list with one direct entry both lead to no proxy. Once a proxy variable is
// set the GNOME settings are not consulted, even when its value cannot be used.
ProxyList system_entries(const url::Url& target, const paths::EnvLookup& env, const std::optional<GnomeProxy>& gnome) {
    const std::string host = bare_host(target);
    const bool https = target.scheme == "https";

    // The environment, as curl reads it (only the lower-case http_proxy, which a web server
    // cannot set through a request header).
    auto proxy = https ? first_env(env, {"https_proxy", "HTTPS_PROXY"}) : first_env(env, {"http_proxy"});
    if (!proxy) proxy = first_env(env, {"all_proxy", "ALL_PROXY"});
    if (proxy) {
        if (auto no = first_env(env, {"no_proxy", "NO_PROXY"})) {
            std::string_view list = *no;
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                if (host_matches(host, list.substr(0, comma))) return {ProxyEntry{}};
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
        if (auto entry = from_environment_value(*proxy)) return {*entry};
        return {};
    }

    if (!gnome) return {};
    if (gnome->mode == "auto") {
        if (gnome->autoconfig_url.empty()) return {};
        return {ProxyEntry{Kind::pac_url, "", std::nullopt, gnome->autoconfig_url}};
    }
    if (gnome->mode != "manual") return {};
    for (const std::string& entry : gnome->ignore_hosts)
        if (host_matches(host, entry)) return {ProxyEntry{}};
    ProxyList list;
    // The entry for the target's scheme goes first and SOCKS is the fallback. A blank host is not
    // filtered here: proxy_url refuses it, and first_usable then moves on to the SOCKS entry.
    if (https) list.push_back({Kind::https, gnome->https_host, gnome->https_port, ""});
    else list.push_back({Kind::http, gnome->http_host, gnome->http_port, ""});
    list.push_back({Kind::socks, gnome->socks_host, gnome->socks_port, ""});
    return list;
}

// ---- the list ----

std::optional<std::string> proxy_url(const ProxyEntry& entry, std::string_view scheme, int default_port) {
    // A host that is blank or contains white space or a slash would not form a valid URL, so it
    // gives none.
    std::string host(trim(entry.host));
    if (host.empty() || host.find_first_of(" \t\n\r\f\v/") != std::string::npos) return std::nullopt;
    std::int64_t port = default_port;
    if (entry.port && *entry.port >= 1 && *entry.port <= 65535) port = *entry.port;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return fmt::format("{}://{}:{}", scheme, host, port);
}

// Turns a PAC result into entries in the script's order of preference. "PROXY proxy.local:3128;
// DIRECT" gives an HTTP entry with port 3128, then a direct one. Items with an unknown keyword are
// skipped without failing the rest.
ProxyList parse_pac_answer(std::string_view answer) {
    ProxyList out;
    while (!answer.empty()) {
        const std::size_t semi = answer.find(';');
        std::string_view item = trim(answer.substr(0, semi));
        answer = semi == std::string_view::npos ? std::string_view() : answer.substr(semi + 1);
        if (item.empty()) continue;
        const std::size_t space = item.find_first_of(" \t");
        const std::string word = lower(item.substr(0, space));
        std::string_view where = space == std::string_view::npos ? std::string_view() : trim(item.substr(space));
        ProxyEntry e;
        if (word == "direct") {
            out.push_back(e);
            continue;
        }
        if (word == "proxy" || word == "http") e.kind = Kind::http;
        else if (word == "https") e.kind = Kind::https;
        else if (word == "socks" || word == "socks5" || word == "socks4") e.kind = Kind::socks;
        else continue;
        // host, host:port, [v6] or [v6]:port
        std::string_view host = where, port;
        // Brackets settle where the host ends, and they stay part of it. Without them only a
        // single colon separates a port; an address with several becomes the host as a whole and
        // gets its brackets in proxy_url.
        if (where.starts_with('[')) {
            const std::size_t close = where.find(']');
            if (close != std::string_view::npos) {
                host = where.substr(0, close + 1);
                if (where.substr(close + 1).starts_with(':')) port = where.substr(close + 2);
            }
        } else if (const std::size_t colon = where.rfind(':');
                   colon != std::string_view::npos && where.find(':') == colon) {
            host = where.substr(0, colon);
            port = where.substr(colon + 1);
        }
        e.host = std::string(host);
        // At most nine digits reach stoll, so it can neither overflow nor throw. Other text leaves
        // the port unset and the default applies later; the upper bound is checked in proxy_url.
        if (!port.empty() && port.size() <= 9 && std::all_of(port.begin(), port.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            e.port = std::stoll(std::string(port));
        out.push_back(std::move(e));
    }
    return out;
}

// Walks the list in order; a direct entry ends the search, while an unusable one passes it on.
// Script entries are evaluated only with both a deadline and a runner, so passing no deadline
// switches them off.
std::optional<std::string> first_usable(const ProxyList& list, std::string_view url, std::optional<MonoTime> deadline,
                                        const PacRunner& pac) {
    for (const ProxyEntry& e : list) {
        switch (e.kind) {
            case Kind::direct: return std::nullopt;
            case Kind::http:
            case Kind::https:
                if (auto u = proxy_url(e, "http", 80)) return u;
                break;
            case Kind::socks:
                if (auto u = proxy_url(e, "socks5h", 1080)) return u;
                break;
            case Kind::pac_url:
            case Kind::pac_script: {
                if (!deadline || !pac) break;
                std::optional<ProxyList> answer = pac(e, url, *deadline);
                if (!answer) break;
                // A script's answer naming another script is not evaluated.
                bool has_usable = false;
                for (const ProxyEntry& a : *answer)
                    if (a.kind != Kind::pac_url && a.kind != Kind::pac_script) has_usable = true;
                if (!has_usable) break;
                // The script's answer is final from here: entries after it in the outer list are
                // not tried. The missing deadline limits the recursion to one level.
                return first_usable(*answer, url, std::nullopt, pac);
            }
        }
    }
    return std::nullopt;
}

// A target without a host counts as loopback too, so the lookup gives it no proxy. Trailing dots
// are removed before names are compared, which makes "localhost." equal to "localhost".
bool is_loopback(const url::Url& target) {
    if (!target.host || target.host->empty()) return true;
    std::string host = lower(*target.host);
    if (host.starts_with('[')) return host == "[::1]";
    // An IPv4 address is serialised as four decimal numbers.
    const bool ipv4 = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    }) && std::count(host.begin(), host.end(), '.') == 3;
    if (ipv4) return host.starts_with("127.");
    while (host.ends_with('.')) host.pop_back();
    return host == "localhost" || host.ends_with(".localhost");
}

std::string origin_of(const url::Url& target) {
    std::string out = fmt::format("{}://{}", target.scheme, target.hostname());
    if (target.port) out += fmt::format(":{}", *target.port);  // the parser drops the default port
    return out;
}

// ---- evaluating a script ----

namespace {

// Never negative; less than a whole millisecond rounds down to zero, which callers treat as
// expired.
std::chrono::milliseconds left_until(MonoTime deadline, const Clock& clock) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    return std::max(left, 0ms);
}

constexpr std::size_t kMaxScriptBytes = 1024 * 1024;

std::optional<std::string> fetch_script(const ProxyEntry& pac, MonoTime deadline, const Clock& clock) {
    // For this kind the pac field holds the script's text itself; for pac_url it holds the address
    // to load it from.
    if (pac.kind == Kind::pac_script) return pac.pac;
    auto parsed = url::parse(pac.pac);
    if (!parsed) return std::nullopt;
    if (parsed->scheme == "file") {
        auto text = files::read_file(url::percent_decode(parsed->pathname()), kMaxScriptBytes);
        return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
    const auto left = left_until(deadline, clock);
    // Must come before curl is started, since curl reads a --max-time of 0 as no limit at all.
    if (left <= 0ms) return std::nullopt;
    // The script itself is fetched directly, never through a proxy.
    process::SpawnOptions o;
    o.program = "/usr/bin/curl";
    // --disable has to be the first argument to keep curl from reading its configuration file. The
    // time left is passed in seconds, so 2500 ms becomes "2.500".
    o.args = {"--disable", "--silent", "--fail", "--noproxy", "*", "--proto", "=http,https", "--max-filesize",
              std::to_string(kMaxScriptBytes), "--max-time",
              fmt::format("{:.3f}", static_cast<double>(left.count()) / 1000.0), "--url", pac.pac};
    o.env = process::Environment::exact({});
    o.stderr_mode = process::Stream::null;
    process::CommunicateOptions c;
    c.time_limit = left;
    c.kill_grace = 100ms;
    c.stdout_cap = kMaxScriptBytes;
    auto out = process::run(o, {}, c);
    // A script cut off at the size cap is refused, because part of a script could give a different
    // answer.
    if (!out || !out->status.success() || out->out_truncated) return std::nullopt;
    return std::move(out->out);
}

}  // namespace

// Loads the script, pipes it to the program's standard input and parses what the program prints.
// Loading and running share one deadline, so the time left is measured again in between. None
// means the evaluation failed; an empty list means it ran but named nothing known.
std::optional<ProxyList> run_pac_program(const std::filesystem::path& program, const ProxyEntry& pac,
                                         std::string_view target, MonoTime deadline, const Clock& clock) {
    if (left_until(deadline, clock) <= 0ms) return std::nullopt;
    auto parsed = url::parse(target);
    if (!parsed) return std::nullopt;
    std::optional<std::string> script = fetch_script(pac, deadline, clock);
    if (!script) return std::nullopt;
    const auto left = left_until(deadline, clock);
    if (left <= 0ms) return std::nullopt;

    process::SpawnOptions o;
    o.program = program.string();
    // The script sees the origin only: one answer serves every URL of it.
    o.args = {origin_of(*parsed) + "/", bare_host(*parsed)};
    o.env = process::Environment::exact({});
    o.stdin_mode = process::Stream::pipe;
    o.stderr_mode = process::Stream::null;
    process::CommunicateOptions c;
    c.time_limit = left;
    c.kill_grace = 100ms;
    c.stdout_cap = 64 * 1024;
    auto out = process::run(o, *script, c);
    if (!out || !out->status.success() || out->timed_out) return std::nullopt;
    return parse_pac_answer(out->out);
}

namespace {
std::mutex g_program_mutex;
std::optional<std::filesystem::path> g_program;
}  // namespace

void set_pac_program(std::filesystem::path program) {
    std::lock_guard lock(g_program_mutex);
    g_program = std::move(program);
}

std::filesystem::path pac_program() {
    std::lock_guard lock(g_program_mutex);
    if (g_program) return *g_program;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Looks beside the running executable. If the link cannot be read, the bare program name
    // remains, as a relative path.
    return (ec ? std::filesystem::path() : self.parent_path()) / kPacProgramName;
}

// ---- the lookup ----

ProxyLookup::ProxyLookup(LookupOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
}

std::size_t ProxyLookup::lookups_started() const { return shared_->started.load(); }

std::size_t ProxyLookup::cache_size() const {
    std::lock_guard lock(shared_->cache_mutex);
    return shared_->cache.size();
}

// Lookups still running are left alone, and they store their answers in the cache when they end.
void ProxyLookup::forget_cached_answers() {
    // A finished lookup stays in flight until its thread has removed it; its answer is forgotten too.
    std::lock_guard in_flight(shared_->in_flight_mutex);
    std::erase_if(shared_->in_flight, [](const auto& e) {
        std::lock_guard lock(e.second->mutex);
        return e.second->finished;
    });
    std::lock_guard lock(shared_->cache_mutex);
    shared_->cache.clear();
}

// The outer optional tells whether the cache has a live entry; the proxy inside may itself be
// none, a remembered "no proxy". An entry whose age equals cache_life is already stale.
std::optional<ProxyLookup::CachedRoute> ProxyLookup::Shared::fresh(const std::string& origin) {
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(origin);
    if (it == cache.end() || options.clock->now() - it->second.looked_up_at >= options.cache_life) return std::nullopt;
    return it->second;
}

void ProxyLookup::run_lookup(const std::shared_ptr<Shared>& shared, const url::Url& target, std::string url_text,
                             const std::string& origin, const std::shared_ptr<InFlight>& in_flight) {
    // Publishes the answer (none unless set) and releases the waiters however the lookup ends.
    struct Completion {
        const std::shared_ptr<Shared>& shared;
        const std::string& origin;
        const std::shared_ptr<InFlight>& in_flight;
        std::optional<std::string> result;
        ~Completion() {
            {
                // This lock is released before the map's is taken. forget_cached_answers locks the
                // map first and then the lookup, so holding both here in reverse could deadlock.
                std::lock_guard lock(in_flight->mutex);
                in_flight->finished = true;
                in_flight->proxy = result;
            }
            in_flight->done.notify_all();
            std::lock_guard lock(shared->in_flight_mutex);
            // The origin may by now belong to a newer lookup, if forget_cached_answers dropped
            // this one after it finished; only its own entry is erased.
            if (auto it = shared->in_flight.find(origin); it != shared->in_flight.end() && it->second == in_flight)
                shared->in_flight.erase(it);
        }
    } completion{shared, origin, in_flight, std::nullopt};

    const LookupOptions& o = shared->options;
    std::optional<std::string> answer;
    {
        std::lock_guard one_at_a_time(shared->lookup_lock);
        // Counted from after the lock, so time spent queuing behind another lookup does not
        // shorten the script's share. Waiting callers keep their own, earlier deadline.
        const MonoTime deadline = o.clock->now() + o.limit;
        ProxyList list = o.settings ? o.settings(target) : ProxyList{};
        answer = first_usable(list, url_text, deadline, o.pac);
    }
    {
        std::lock_guard lock(shared->cache_mutex);
        const MonoTime now = o.clock->now();
        std::erase_if(shared->cache, [&](const auto& e) { return now - e.second.looked_up_at >= o.cache_life; });
        // Cached before the completion removes the in-flight entry, so a new caller finds the
        // origin in one of the two places. If the lookup throws, nothing is cached and a later
        // call tries again.
        shared->cache[origin] = CachedRoute{answer, now};
    }
    completion.result = std::move(answer);
}

// Blocks until the answer is there, the limit passes or cancel is set. A caller that gives up gets
// none, but the background lookup goes on and can still fill the cache.
std::optional<std::string> ProxyLookup::lookup(std::string_view url_text, const std::atomic<bool>* cancel) {
    const LookupOptions& o = shared_->options;
    const MonoTime deadline = o.clock->now() + o.limit;
    auto parsed = url::parse(url_text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || is_loopback(*parsed)) return std::nullopt;
    const std::string origin = origin_of(*parsed);
    if (auto hit = shared_->fresh(origin)) return hit->proxy;

    std::shared_ptr<InFlight> waiting;
    {
        std::lock_guard lock(shared_->in_flight_mutex);
        if (auto it = shared_->in_flight.find(origin); it != shared_->in_flight.end()) {
            waiting = it->second;
        } else if (auto hit = shared_->fresh(origin)) {
            return hit->proxy;
        } else {
            waiting = std::make_shared<InFlight>();
            try {
                // The thread gets its own copies because the caller may return first. It cannot
                // remove its map entry before the entry is added below, since removal needs the
                // mutex held here.
                std::thread([shared = shared_, target = *parsed, text = std::string(url_text), origin, waiting] {
                    set_current_thread_name("quillo-proxy-lookup");
                    try {
                        run_lookup(shared, target, text, origin, waiting);
                    } catch (...) {
                        // The completion has released the waiters with no proxy.
                    }
                }).detach();
            } catch (...) {
                return std::nullopt;
            }
            shared_->started += 1;
            shared_->in_flight[origin] = waiting;
        }
    }

    std::unique_lock lock(waiting->mutex);
    while (!waiting->finished) {
        const MonoTime now = o.clock->now();
        if (now >= deadline) return std::nullopt;
        if (cancel && cancel->load()) return std::nullopt;
        // Setting cancel wakes nobody, so the wait is cut into slices to poll it. With a 100 ms
        // slice and 30 ms left, it waits at most 30 ms.
        waiting->done.wait_for(lock, std::min<Duration>(o.wait_slice, deadline - now));
    }
    return waiting->proxy;
}

// ---- the process-wide lookup ----

namespace {
ProxyLookup& process_lookup() {
    // Built on first use and shared by all callers in the process. Environment and GNOME settings
    // are read anew for each background lookup, so a change shows once the cached answer expires.
    static ProxyLookup instance(LookupOptions{
        .settings = [](const url::Url& target) { return system_entries(target, paths::process_env(), read_gnome_proxy()); },
        .pac = [](const ProxyEntry& pac, std::string_view target, MonoTime deadline) {
            return run_pac_program(pac_program(), pac, target, deadline, system_clock());
        },
    });
    return instance;
}
}  // namespace

std::optional<std::string> lookup(std::string_view url_text, const std::atomic<bool>* cancel) {
    return process_lookup().lookup(url_text, cancel);
}

#ifdef QUILLO_ACCOUNT_TEST_ROUTES
void forget_cached_answers() { process_lookup().forget_cached_answers(); }
#endif

std::optional<std::string> updater_proxy(std::string_view first_endpoint) {
    auto proxy = lookup(first_endpoint);
    if (proxy && proxy->starts_with("http://")) return proxy;
    return std::nullopt;
}

}  // namespace quillo::desktop::system_proxy
