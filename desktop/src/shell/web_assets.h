// Built-in web files: a read-only table of Brotli streams keyed by path, the script digests for the
// content-security policy, and the serving rules of our page scheme.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell {

struct WebAssetEntry {
    std::string_view key;  // "/index.html", "/assets/MainApp-oC5sUeT4.js"
    const unsigned char* data;
    std::size_t size;
};

struct PageDigestEntry {
    std::string_view key;
    std::span<const std::string_view> scripts;
};

// The generated table; every span points into read-only data of the program.
struct WebAssetTable {
    std::span<const WebAssetEntry> files;  // sorted by key
    std::span<const std::string_view> script_digests;  // sorted, "'sha256-...'"
    std::span<const std::string_view> style_digests;
    std::span<const PageDigestEntry> pages;
};

enum class DigestKind { script, style };
struct PolicyDigest {
    DigestKind kind;
    std::string value;
};

class WebAssets {
public:
    explicit WebAssets(const WebAssetTable& table) : table_(&table) {}

    // The decompressed bytes under key; nothing when the key is absent or its stream does not
    // decode. Decompresses anew on every call.
    std::optional<std::string> read(std::string_view key) const;
    std::span<const WebAssetEntry> list() const { return table_->files; }
    // Script and style digests, then the page's own digests.
    std::vector<PolicyDigest> policy_digests(std::string_view key) const;
    const WebAssetTable& table() const { return *table_; }

private:
    const WebAssetEntry* find(std::string_view key) const;
    const WebAssetTable* table_;
};

// Decodes one complete Brotli stream; nothing when it is truncated, corrupt or has trailing data.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

// The policy text with the digests appended to the sources of its script-src directive.
std::string policy_with_script_digests(std::string_view policy, const std::vector<PolicyDigest>& digests);

std::string_view content_type_for(std::string_view key);

struct ServedFile {
    std::string key;  // the key that was served, after the fallbacks
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML files only
};

// Serves the request path (no query, no fragment) of one of our page URLs: the key itself, then
// key + ".html", key + "/index.html" and "/index.html". Nothing when even the entry page is absent.
std::optional<ServedFile> serve_web_file(const WebAssets& assets, std::string_view path,
                                         std::string_view policy);

}  // namespace quillo::shell
