/*
 * Reads minisign key and signature texts into fixed-size structs and checks a file against them
 * through libsodium. Both parsers take the same path: file_text settles the text form, lines_of
 * splits it, and the decoded bytes are cut at fixed offsets. verify_file then compares the key
 * ids, hashes the file and makes two Ed25519 checks, one over the digest and one over the file
 * signature joined with the trusted comment. Between calls nothing is kept but the result of
 * starting libsodium.
 */
#include "app/update_signature.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "quillo/common/base64.h"

namespace quillo::desktop::update_signature {

namespace {

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// entry, so "a\nb\n" gives two lines, while an empty line in the middle keeps its index.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file's text: as given when it starts with the comment line, else decoded from Base64.
std::optional<std::string> file_text(std::string_view text_or_base64) {
    if (text_or_base64.starts_with("untrusted comment:")) return std::string(text_or_base64);
    std::string compact;
    for (char c : text_or_base64) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    }
    auto decoded = base64::decode(compact);
    if (!decoded || !decoded->starts_with("untrusted comment:")) return std::nullopt;
    return decoded;
}

bool sodium_ready() {
    // sodium_init answers 1 when the library was already started, so only a negative result is a
    // failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view input) {
    auto text = file_text(input);
    if (!text) return fail(std::string(kInvalidKey));
    auto lines = lines_of(*text);
    if (lines.size() < 2) return fail(std::string(kInvalidKey));
    auto raw = base64::decode(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the exact size keeps the copies
    // below inside the decoded bytes.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(std::string(kInvalidKey));
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<Signature> parse_signature(std::string_view input) {
    auto text = file_text(input);
    if (!text) return fail(std::string(kInvalidSignature));
    auto lines = lines_of(*text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return fail(std::string(kInvalidSignature));
    auto raw = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    // Here the 2 and 8 bytes are followed by a 64-byte signature, 74 in all. The global signature
    // stands alone, without algorithm or id.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(std::string(kInvalidSignature));
    // "Ed" is the older whole-file form, which is not accepted for updates.
    if (raw->compare(0, 2, "ED") != 0) return fail(std::string(kInvalidSignature));
    Signature s;
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Result<std::array<unsigned char, 64>> file_digest(const std::filesystem::path& file) {
    if (!sodium_ready()) return fail("libsodium could not start");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("Could not read the update package.");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 64);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0) crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buf.data()), static_cast<unsigned long long>(n));
    }
    // The loop also ends when the last short read sets the fail bit, so only bad() marks a read
    // error. A file of 70000 bytes is hashed as 65536 and then 4464.
    if (in.bad()) return fail("Could not read the update package.");
    std::array<unsigned char, 64> out{};
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

Result<std::string> verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key) {
    if (!sodium_ready()) return fail("libsodium could not start");
    // The id only picks the clearer message for a wrong key; the proof lies in the two checks
    // below.
    if (sig.key_id != key.key_id) return fail(std::string(kOtherKey));
    auto digest = TRY(file_digest(file));
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
        return fail(std::string(kMismatch));
    }
    // The signed message is the 64 raw signature bytes and then the comment without its "trusted
    // comment: " prefix, so a 20-byte comment makes 84 bytes.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return fail(std::string(kTrustedComment));
    }
    return sig.trusted_comment;
}

}  // namespace quillo::desktop::update_signature
