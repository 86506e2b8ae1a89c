/*
 * Splits a URL into its parts, normalizes them and writes them back as text; also decodes percent
 * escapes and form data. parse() cleans the input and walks it by code point through a state
 * machine, in which buffer gathers most parts until a delimiter ends them. Hosts go to
 * parse_host(), which handles IPv6, opaque text, domains and IPv4; user info, path, query and
 * fragment go through percent_encode_into() with the set for their position. A bad part ends the
 * parse with an error, and Url::serialize() joins the stored parts again.
 */
#include "quillo/common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>

#include "quillo/common/utf8.h"

namespace quillo::url {
namespace {

// Lies outside the Unicode range, so it cannot be mistaken for a decoded code point, and the
// letter, digit and hex tests below reject it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Only valid after is_hex(); another character would give a meaningless number.
int hex_value(char32_t c) {
    if (is_digit(c)) return int(c - '0');
    return int(lower(c) - 'a' + 10);
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
    // Controls and everything above '~' are encoded in every set, so the sets below list only
    // printable ASCII and the cast to char loses nothing. '%' is in none of them, which leaves
    // escapes already in the input as they are.
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::c0: return false;
        case EncodeSet::fragment: return any(" \"<>`");
        case EncodeSet::query: return any(" \"#<>");
        case EncodeSet::special_query: return any(" \"#<>'");
        case EncodeSet::path: return any(" \"#<>?`{}");
        case EncodeSet::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

void percent_encode_into(std::string& out, char32_t c, EncodeSet set) {
    if (!in_set(c, set)) {
        out.push_back(char(c));
        return;
    }
    // The UTF-8 bytes are escaped one by one: U+00E9 becomes %C3%A9.
    std::string bytes;
    utf8::append(bytes, c);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
}

// ---- hosts ----

bool forbidden_host(char32_t c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// parse_host() applies this after percent-decoding, so a '%' found here is a stray sign or a
// second layer of escapes, as in a%2541.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Fills the eight 16-bit pieces from left to right; the input comes without its brackets. compress
// holds the piece index just after a "::", or -1 if there was none, and the pieces read after that
// point are moved to the end of the address at the close.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("invalid IPv6 address");
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail("invalid IPv6 address");
        if (at(p) == ':') {
            if (compress != -1) return fail("invalid IPv6 address");
            ++p;
            // The gap counts as at least one zero piece, so 1::2:3:4:5:6:7:8 runs out of room and
            // fails.
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // At most four digits are taken; a fifth is neither '.', ':' nor the end of input, so the
        // checks below reject it.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail("invalid IPv6 address");
            // The digits were read as hex but begin a dotted IPv4 tail, so they are read again as
            // decimal. The tail fills two pieces, hence at most six may come before it.
            p -= length;
            if (piece > 6) return fail("invalid IPv6 address");
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return fail("invalid IPv6 address");
                }
                if (!is_digit(at(p))) return fail("invalid IPv6 address");
                while (is_digit(at(p))) {
                    int n = int(at(p) - '0');
                    // Here -1 means no digit yet. A number that starts with 0 must end there, so
                    // "01" fails.
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return fail("invalid IPv6 address");
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return fail("invalid IPv6 address");
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail("invalid IPv6 address");
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return fail("invalid IPv6 address");
        } else if (at(p) != kEof) {
            return fail("invalid IPv6 address");
        }
        address[piece++] = std::uint16_t(value);
    }
    if (compress != -1) {
        // For "::1", piece is 2 and compress is 1, so one swap moves the 1 from index 1 to index 7
        // and leaves zeros before it.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("invalid IPv6 address");
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and the start value of 1
        // leaves a lone zero piece written as 0.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The piece before has already written one colon, except at the very start: the pieces
            // 1, 0, 0, 2, 0, 0, 0, 3 give [1:0:0:2::3].
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ":";
    }
    return out + "]";
}

// Parses one IPv4 part: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" is empty at this point, and it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(char32_t(c))) d = hex_value(char32_t(c));
        else if (is_digit(char32_t(c)) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // far beyond any valid part; keep bounded
    }
    return v;
}

// The host's dot-separated parts, one trailing empty part dropped.
std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character to add the final part, so the result holds at least
    // one part even for an empty host and callers may use back().
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    return parts;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = dot_parts(host);
    if (parts.back().empty()) return false;
    std::string_view last = parts.back();
    // Decimal digits are tested apart from parse_ipv4_number() because "08" is not a valid octal
    // number: a host such as 1.08 must still go to parse_ipv4() and fail there, instead of passing
    // as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = dot_parts(host);
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // The last number fills all the bytes the others leave. In 127.1 there are two numbers, so the
    // last must be below 256^3, and 127 * 256^3 + 1 gives 127.0.0.1.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t f = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) f *= 256;
        ipv4 += numbers[i] * f;
    }
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    if (ascii) {
        std::string out = domain;
        for (char& c : out) c = char(lower(char32_t(static_cast<unsigned char>(c))));
        // Labels that are already in encoded form do not return early, because ICU has to check
        // that they decode to something valid.
        bool punycode = out.starts_with("xn--") || out.find(".xn--") != std::string::npos;
        if (!punycode) return out;
    }
    // ICU's C interface: the capture program file forwards it to ICU loaded on first use.
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status) || idna == nullptr) return fail("invalid domain");
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                                 static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        // ICU functions return at once when the status passed in is already an error, so it is
        // reset before the second try with the exact length.
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                        static_cast<std::int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr std::uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                      UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports problems with the name itself in info.errors and not in status, so both must be
    // looked at.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || out.empty()) return fail("invalid domain");
    return out;
}

Result<std::string> parse_host(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        auto a = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return serialize_ipv6(a);
    }
    // Opaque hosts keep their case and their existing escapes; only controls and non-ASCII code
    // points are encoded.
    if (opaque) {
        for (char32_t c : input)
            if (forbidden_host(c)) return fail("forbidden host code point");
        std::string out;
        for (char32_t c : input) percent_encode_into(out, c, EncodeSet::c0);
        return out;
    }
    // The order matters. Escapes are decoded before the forbidden check, so that %2F is refused
    // just like a plain '/', and the number test comes last, so that it sees the host as it will
    // be stored.
    std::string domain = utf8_decode_lossy(percent_decode(utf8::encode(input)));
    std::string ascii = TRY(domain_to_ascii(domain));
    for (char32_t c : utf8::decode_lossy(ascii))
        if (forbidden_domain(c)) return fail("forbidden domain code point");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    // The escape %2e counts as a dot in either case, so that escaped and plain forms remove a
    // segment alike.
    std::string l(s);
    for (char& c : l) c = char(lower(char32_t(static_cast<unsigned char>(c))));
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// Each segment gets a slash before it, so no segments give an empty text and a single empty
// segment gives "/".
std::string Url::pathname() const {
    if (opaque_path) return path.empty() ? std::string() : path.front();
    std::string out;
    for (const auto& seg : path) {
        out += '/';
        out += seg;
    }
    return out;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        // Without a host, the segments "" and "b" would print as //b, and b would be read back as
        // a host. The "/." in front prevents that.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string cleaned;
    for (char c : raw.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    std::u32string in = utf8::decode_lossy(cleaned);

    enum class S {
        scheme_start, scheme, path_or_authority, special_authority_slashes,
        special_authority_ignore_slashes, authority, host, port, path_start, path,
        opaque_path, query, fragment, file_host
    };
    Url url;
    S state = S::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };

    // p may step back by one ("--p" re-reads the current code point in the next state); the
    // end of input is read as kEof at p == size, possibly more than once.
    for (std::size_t p = 0; p <= in.size(); ++p) {
        char32_t c = at(p);
        switch (state) {
            case S::scheme_start:
                if (is_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = S::scheme;
                } else {
                    return fail("missing scheme");
                }
                break;
            case S::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = utf8::encode(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        // An empty host, not a missing one, so that serialize() writes two slashes
                        // after the colon even if the input had only one.
                        url.host = "";
                        auto slash = [](char32_t ch) { return ch == '/' || ch == '\\'; };
                        if (slash(at(p + 1)) && slash(at(p + 2))) {
                            // Skips both slashes; the loop's own step then lands on the first
                            // character of the host.
                            p += 2;
                            state = S::file_host;
                        } else {
                            state = S::path_start;
                        }
                    } else if (url.special()) {
                        state = S::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = S::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        // The opaque_path state appends to path.front(), so one entry must exist
                        // first.
                        url.path.assign(1, "");
                        state = S::opaque_path;
                    }
                } else {
                    return fail("missing scheme");
                }
                break;
            case S::special_authority_slashes:
                // After a special scheme the number of slashes does not matter: none, one or three
                // before h all give the host h. The next state skips backslashes in the same way.
                if (c == '/' && at(p + 1) == '/') ++p;
                state = S::special_authority_ignore_slashes;
                --p;
                break;
            case S::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = S::authority;
                    --p;
                }
                break;
            case S::path_or_authority:
                if (c == '/') {
                    state = S::authority;
                } else {
                    state = S::path;
                    --p;
                }
                break;
            case S::authority:
                if (c == '@') {
                    // Only the last '@' ends the user info. In a@b@h the second '@' finds "b" in
                    // buffer, puts %40 before it and makes the username a%40b.
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t bc : buffer) {
                        if (bc == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_into(password_token_seen ? url.password : url.username, bc,
                                            EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("missing host");
                    // No further '@' came, so the text gathered since the last one is the host and
                    // port. p goes back to just before it, and the loop's step makes the host
                    // state read it again.
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = S::host;
                } else {
                    buffer.push_back(c);
                }
                break;
            case S::host:
                // A colon inside brackets belongs to an IPv6 address and does not begin a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("missing host");
                    url.host = TRY(parse_host(buffer, !url.special()));
                    buffer.clear();
                    state = S::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return fail("missing host");
                    url.host = TRY(parse_host(buffer, !url.special()));
                    buffer.clear();
                    state = S::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;
            case S::port:
                if (is_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested after each digit, so that a long row of digits cannot
                            // overflow port. Leading zeros pass: 0080 is 80.
                            if (port > 65535) return fail("invalid port");
                        }
                        // The scheme's default port is not stored, so 443 with https leaves port
                        // unset, just as if it had not been written.
                        if (default_port(url.scheme) != std::optional<std::uint16_t>(std::uint16_t(port)))
                            url.port = std::uint16_t(port);
                        buffer.clear();
                    }
                    state = S::path_start;
                    --p;
                } else {
                    return fail("invalid port");
                }
                break;
            case S::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    std::string host = buffer.empty() ? "" : TRY(parse_host(buffer, false));
                    // For a file URL, localhost and an empty host mean the same, so they are
                    // stored alike.
                    url.host = (host == "localhost") ? "" : host;
                    buffer.clear();
                    state = S::path_start;
                } else {
                    buffer.push_back(c);
                }
                break;
            case S::path_start:
                // Special URLs enter the path state even at the end of input, where the empty
                // buffer becomes one empty segment and pathname() gives "/". Others may end here
                // with no path at all.
                if (url.special()) {
                    state = S::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    // Set even when nothing follows, so that serialize() keeps a bare '?'.
                    url.query = "";
                    state = S::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = S::fragment;
                } else if (c != kEof) {
                    state = S::path;
                    if (c != '/') --p;
                }
                break;
            case S::path: {
                bool slash = c == '/' || (url.special() && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    std::string seg = utf8::encode(buffer);
                    if (double_dot(seg)) {
                        // Like the platform parsers: ".." at the top of a non-special path leaves it empty.
                        bool was_empty = url.path.empty();
                        if (!was_empty) url.path.pop_back();
                        // With no slash after it, the dot segment ends the path, and the added
                        // empty segment keeps the trailing slash: /a/b/.. becomes /a/.
                        if (!slash && !(was_empty && !url.special())) url.path.emplace_back();
                    } else if (single_dot(seg) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(seg)) {
                        url.path.push_back(std::move(seg));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = S::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = S::fragment;
                    }
                } else {
                    std::string enc;
                    percent_encode_into(enc, c, EncodeSet::path);
                    // The encoded text is plain ASCII, so each byte is a whole code point and
                    // turning buffer into UTF-8 later changes nothing.
                    for (char ch : enc) buffer.push_back(static_cast<unsigned char>(ch));
                }
                break;
            }
            case S::opaque_path:
                if (c == '?') {
                    url.query = "";
                    state = S::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = S::fragment;
                } else if (c != kEof) {
                    percent_encode_into(url.path.front(), c, EncodeSet::c0);
                }
                break;
            case S::query:
                if (c == '#' || c == kEof) {
                    // The query is held back until its end and then encoded in one go; a special
                    // scheme also has the single quote escaped.
                    for (char32_t qc : buffer)
                        percent_encode_into(*url.query, qc, url.special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = S::fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case S::fragment:
                if (c != kEof) percent_encode_into(*url.fragment, c, EncodeSet::fragment);
                break;
        }
    }
    if (state == S::scheme || state == S::scheme_start) return fail("missing scheme");
    return url;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is copied unchanged: "50%" stays "50%", while
        // "%41" becomes "A". The result may hold arbitrary bytes, so callers that need valid UTF-8
        // pass it on to utf8_decode_lossy().
        if (in[i] == '%' && i + 2 < in.size() &&
            is_hex(char32_t(static_cast<unsigned char>(in[i + 1]))) &&
            is_hex(char32_t(static_cast<unsigned char>(in[i + 2])))) {
            out.push_back(char(hex_value(char32_t(static_cast<unsigned char>(in[i + 1]))) * 16 +
                               hex_value(char32_t(static_cast<unsigned char>(in[i + 2])))));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::string utf8_decode_lossy(std::string_view bytes) { return utf8::encode(utf8::decode_lossy(bytes)); }

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        std::string_view piece = input.substr(start, amp - start);
        start = amp + 1;
        // Empty pieces add no pair: a=1&&b gives ("a", "1") and ("b", "").
        if (piece.empty()) {
            if (amp == input.size()) break;
            continue;
        }
        std::string name, value;
        auto eq = piece.find('=');
        name = std::string(piece.substr(0, eq));
        if (eq != std::string_view::npos) value = std::string(piece.substr(eq + 1));
        // Plus signs are replaced before percent-decoding, so that an escaped %2B stays a plus
        // sign.
        for (char& ch : name)
            if (ch == '+') ch = ' ';
        for (char& ch : value)
            if (ch == '+') ch = ' ';
        out.emplace_back(utf8_decode_lossy(percent_decode(name)), utf8_decode_lossy(percent_decode(value)));
        if (amp == input.size()) break;
    }
    return out;
}

// Compares exact text, so it expects a host as parse() stores it for special schemes: in lower
// case, IPv6 shortened and in brackets, and 127.1 already expanded.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace quillo::url
