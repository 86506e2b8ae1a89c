/*
 * Turns a request path into a response from the table of compressed files. serve_web_file tries
 * candidate keys in order; for each, WebAssets::read finds the entry by binary search and
 * brotli_decode unpacks it, and the first that decodes wins. HTML responses also carry the
 * caller's policy, with the script digests of the served page inserted. Nothing is cached or
 * changed, so the table must outlive the WebAssets object and keep its files sorted by key.
 */
#include "shell/web_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace quillo::shell {

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    // The floor of 64 keeps doubling effective for tiny or empty input. A 10-byte stream that
    // unpacks to 200 bytes goes through buffers of 64, 128 and 256.
    out.resize(std::max<std::size_t>(size, 64));
    std::size_t avail_in = size;
    const uint8_t* next_in = data;
    std::size_t produced = 0;
    BrotliDecoderResult r;
    for (;;) {
        // Worked out again each round because resize may move the buffer. avail_in and next_in
        // carry over, since the decoder advances them past the input it has used.
        std::size_t avail_out = out.size() - produced;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // A request for more input also ends the loop: the whole stream was already supplied, so
        // it is truncated and is rejected below.
        break;
    }
    BrotliDecoderDestroyInstance(st);
    // A stream that ends early, fails, or is followed by other bytes is not a file of ours.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
}

const WebAssetEntry* WebAssets::find(std::string_view key) const {
    auto files = table_->files;
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const WebAssetEntry& e, std::string_view k) { return e.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key.
    if (it == files.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::string> WebAssets::read(std::string_view key) const {
    const WebAssetEntry* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decode(e->data, e->size);
}

// Table-wide digests go to every key, while a page's own scripts are added only for an exact key
// match. A key without a page entry still gets the table-wide ones.
std::vector<PolicyDigest> WebAssets::policy_digests(std::string_view key) const {
    std::vector<PolicyDigest> out;
    for (auto d : table_->script_digests) out.push_back({DigestKind::script, std::string(d)});
    for (auto d : table_->style_digests) out.push_back({DigestKind::style, std::string(d)});
    for (const auto& page : table_->pages) {
        if (page.key != key) continue;
        for (auto d : page.scripts) out.push_back({DigestKind::script, std::string(d)});
    }
    return out;
}

std::string policy_with_script_digests(std::string_view policy, const std::vector<PolicyDigest>& digests) {
    std::string extra;
    for (const auto& d : digests) {
        if (d.kind != DigestKind::script) continue;
        extra += ' ';
        extra += d.value;
    }
    if (extra.empty()) return std::string(policy);
    constexpr std::string_view name = "script-src";
    size_t pos = 0;
    while (pos < policy.size()) {
        size_t end = policy.find(';', pos);
        if (end == std::string_view::npos) end = policy.size();
        size_t start = policy.find_first_not_of(' ', pos);
        // In "default-src 'self'; script-src 'self';" the second round has pos 19, start 20 and
        // end 37, so digests go in before the last semicolon. Requiring a space or the directive's
        // end after the name rules out "script-src-elem". With only spaces left, start is npos and
        // the test fails before substr is reached.
        if (start < end && policy.substr(start, name.size()) == name &&
            (start + name.size() == end || policy[start + name.size()] == ' ')) {
            std::string out(policy.substr(0, end));
            out += extra;
            out += policy.substr(end);
            return out;
        }
        pos = end + 1;
    }
    // No script-src: the digests would widen default-src, so the policy goes out unchanged.
    return std::string(policy);
}

std::string_view content_type_for(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".ttf", "font/ttf"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".webp", "image/webp"},
        {".gif", "image/gif"}, {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    // The comparison is case-sensitive. No listed extension is the ending of another, so their
    // order does not affect the result.
    for (const auto& [ext, type] : types) {
        if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<ServedFile> serve_web_file(const WebAssets& assets, std::string_view path,
                                         std::string_view policy) {
    std::string key = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    // "/docs" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last one
    // answers unknown paths with the entry page, even for a missing script or image.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = assets.read(candidate);
        // An entry that does not decode counts as absent, so the search goes on to the next
        // candidate.
        if (!body) continue;
        ServedFile f;
        f.key = candidate;
        f.body = std::move(*body);
        f.content_type = std::string(content_type_for(candidate));
        if (candidate.ends_with(".html")) {
            // Digests are looked up by the key actually served, not the requested path, so they
            // belong to the page in the body.
            f.content_security_policy = policy_with_script_digests(policy, assets.policy_digests(candidate));
        }
        return f;
    }
    return std::nullopt;
}

}  // namespace quillo::shell
