/*
 * Base64 over OpenSSL's EVP block calls, strict on the way in: decode accepts only text that
 * encode would produce, and proves it by encoding its own result again.
 */
#include "quillo/common/base64.h"

#include <openssl/evp.h>

namespace quillo::base64 {

std::string encode(std::string_view bytes) {
    // One byte more than the text needs, because EVP_EncodeBlock also writes a terminating NUL;
    // the resize to n drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // The decoder skips white space and accepts stray padding; canonical text re-encodes to itself.
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return std::nullopt;
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The decoder counts padding as zero bytes: "TQ==" gives n = 3, and taking off 2 leaves the
    // single byte "M".
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    // "TR==" also decodes to "M", but that encodes to "TQ==", so it is refused.
    if (encode(out) != text) return std::nullopt;
    return out;
}

}  // namespace quillo::base64
