/*
 * Reads the update manifest and orders version numbers. parse() picks one platform's entry out of
 * the JSON and returns its address and signature with the version, which goes through
 * parse_version(). Versions compare by major, minor and patch, and by the pre-release part when
 * those are equal. The signature is only required to be non-empty here, not verified.
 */
#include "app/update_manifest.h"

#include <charconv>
#include <map>
#include <vector>

#include "quillo/common/json.h"

namespace quillo::desktop::update_manifest {

namespace {

// Takes the whole text or nothing: empty text, a leading zero as in "01", trailing characters as
// in "2x" and overflow give nullopt, while a lone "0" is accepted.
std::optional<unsigned long> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty pieces, so an empty string gives one. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char c) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t i = s.find(c);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // true sorts above false, so a release without a pre-release part comes after its
    // pre-releases, and two releases are equal.
    if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
    auto a = split(pre, '.'), b = split(o.pre, '.');
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        auto na = number(a[i]), nb = number(b[i]);
        if (na && nb) {
            if (auto c = *na <=> *nb; c != 0) return c;
        } else if (na || nb) {
            // A number sorts below a word: 1.0.0-1 comes before 1.0.0-alpha.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared parts equal, the longer one is higher, as alpha.1 is above alpha.
    return a.size() <=> b.size();
}

Result<Version> parse_version(std::string_view text) {
    std::string_view s = text;
    if (s.starts_with('v')) s.remove_prefix(1);
    // Cut before the dash is looked for, so 1.2.3+a-b is the release 1.2.3 and not a pre-release.
    s = s.substr(0, s.find('+'));
    Version v;
    v.text = std::string(s);
    size_t dash = s.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        s = s.substr(0, dash);
        if (v.pre.empty()) return fail("`{}` is not a version", text);
    }
    auto parts = split(s, '.');
    if (parts.size() != 3) return fail("`{}` is not a version", text);
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return fail("`{}` is not a version", text);
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

Result<Manifest> parse(std::string_view text, std::string_view platform) {
    // A lambda, so that each early return, including those in TRY, gets the same prefix below.
    auto read = [&]() -> Result<Manifest> {
        auto doc = TRY(json::parse(text));
        auto o = TRY(doc.object("the manifest"));
        Manifest m;
        m.version = TRY(parse_version(TRY(o.required<std::string>("version"))));
        m.notes = TRY(o.optional<std::string>("notes")).value_or("");
        m.date = TRY(o.optional<std::string>("pub_date")).value_or("");
        auto platforms = TRY(o.required<std::map<std::string, json::Value>>("platforms"));
        auto it = platforms.find(std::string(platform));
        if (it == platforms.end()) return fail("no package for {}", platform);
        auto p = TRY(it->second.object("the platform"));
        m.url = TRY(p.required<std::string>("url"));
        m.signature = TRY(p.required<std::string>("signature"));
        if (m.url.empty()) return fail("the package URL is empty");
        if (m.signature.empty()) return fail("the package signature is empty");
        return m;
    };
    auto m = read();
    if (!m) return fail("The update manifest is invalid: {}", m.error().message);
    return m;
}

}  // namespace quillo::desktop::update_manifest
