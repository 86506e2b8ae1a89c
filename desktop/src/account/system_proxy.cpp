#include "account/system_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "quillo/common/threads.h"
#include "quillo/common/url.h"

namespace quillo::desktop::system_proxy {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]";
}

// A host matches "example.com", ".example.com" and "*.example.com" (and their subdomains); "*"
// matches every host. Ports in entries are ignored.
bool host_matches(const std::string& host, std::string_view entry) {
    std::string e = lower(trim(entry));
    if (e.empty()) return false;
    if (e == "*") return true;
    if (e.front() != '[')
        if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) e.resize(colon);
    if (e.starts_with("*.")) e.erase(0, 2);
    else if (e.starts_with(".")) e.erase(0, 1);
    return host == e || (host.size() > e.size() && host.ends_with("." + e));
}

// "host:port" from a proxy URL given in the environment; curl's conventions (no scheme is
// HTTP, no port is 1080). Schemes other than HTTP and SOCKS give none.
std::optional<std::string> from_environment_value(std::string_view value) {
    std::string text(trim(value));
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = url::parse(text);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    std::string scheme;
    if (parsed->scheme == "http") scheme = "http";
    else if (parsed->scheme == "socks5" || parsed->scheme == "socks5h" || parsed->scheme == "socks") scheme = "socks5h";
    else return std::nullopt;
    // The port as written: the parser drops a default one.
    std::string_view authority = std::string_view(text).substr(text.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    int port = 1080;
    if (parsed->port) port = *parsed->port;
    else if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']' &&
                                                colon + 1 < authority.size())
        port = parsed->scheme == "http" ? 80 : 1080;
    return fmt::format("{}://{}:{}", scheme, *parsed->host, port);
}

std::optional<std::string> first_env(const paths::EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto v = env(n); v && !trim(*v).empty()) return v;
    return std::nullopt;
}

}  // namespace

std::optional<GnomeProxy> read_gnome_proxy() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (!schema) return std::nullopt;
    g_settings_schema_unref(schema);

    GnomeProxy out;
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    auto take = [](gchar* s) {
        std::string v = s ? s : "";
        g_free(s);
        return v;
    };
    out.mode = take(g_settings_get_string(settings, "mode"));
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

std::optional<std::string> resolve(std::string_view target, const paths::EnvLookup& env,
                                   const std::optional<GnomeProxy>& gnome) {
    auto parsed = url::parse(target);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return std::nullopt;
    const std::string host = lower(*parsed->host);
    if (host.empty() || is_loopback(host)) return std::nullopt;
    const bool https = parsed->scheme == "https";

    // The environment, as curl reads it (only the lower-case http_proxy, which a web server
    // cannot set through a request header).
    auto proxy = https ? first_env(env, {"https_proxy", "HTTPS_PROXY"}) : first_env(env, {"http_proxy"});
    if (!proxy) proxy = first_env(env, {"all_proxy", "ALL_PROXY"});
    if (proxy) {
        if (auto no = first_env(env, {"no_proxy", "NO_PROXY"})) {
            std::string_view list = *no;
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                if (host_matches(host, list.substr(0, comma))) return std::nullopt;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
        return from_environment_value(*proxy);
    }

    if (!gnome || gnome->mode != "manual") return std::nullopt;
    for (const std::string& entry : gnome->ignore_hosts)
        if (host_matches(host, entry)) return std::nullopt;
    const std::string& h = https ? gnome->https_host : gnome->http_host;
    int p = https ? gnome->https_port : gnome->http_port;
    if (!h.empty() && p > 0) return fmt::format("http://{}:{}", h, p);
    if (!gnome->socks_host.empty() && gnome->socks_port > 0)
        return fmt::format("socks5h://{}:{}", gnome->socks_host, gnome->socks_port);
    return std::nullopt;
}

Resolver::Resolver(Source source, std::chrono::milliseconds limit)
    : source_(std::move(source)), limit_(limit), shared_(std::make_shared<Shared>()) {}

std::optional<std::string> Resolver::lookup(std::string_view target, const std::atomic<bool>* stop) {
    auto parsed = url::parse(target);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    const std::string origin = fmt::format("{}://{}:{}", parsed->scheme, parsed->hostname(), parsed->port_text());
    const auto deadline = std::chrono::steady_clock::now() + limit_;

    std::unique_lock lock(shared_->mutex);
    if (!shared_->by_origin.contains(origin)) {
        shared_->by_origin[origin] = Entry{};
        // The lookup finishes on its own thread even when every caller has given up, and then
        // serves the next caller of that origin from the cache.
        std::thread([shared = shared_, source = source_, origin, url = std::string(target)] {
            set_current_thread_name("quillo-proxy-lookup");
            std::optional<std::string> answer;
            try {
                answer = source(url);
            } catch (...) {
                answer.reset();
            }
            std::lock_guard done(shared->mutex);
            shared->by_origin[origin] = Entry{true, std::move(answer)};
            shared->changed.notify_all();
        }).detach();
    }
    for (;;) {
        const Entry& e = shared_->by_origin[origin];
        if (e.done) return e.answer;
        if (stop && stop->load()) return std::nullopt;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        shared_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now));
    }
}

std::optional<std::string> lookup(std::string_view url, const std::atomic<bool>* stop) {
    static Resolver resolver([](std::string_view u) { return resolve(u, paths::process_env(), read_gnome_proxy()); });
    return resolver.lookup(url, stop);
}

}  // namespace quillo::desktop::system_proxy
