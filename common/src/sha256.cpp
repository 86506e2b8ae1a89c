/*
 * Computes SHA-256 digests and writes them as lowercase hex. digest() and hex() take a whole text
 * at once through libmd, while Hasher feeds an OpenSSL context piece by piece and gives the result
 * from finish(). file_hex() uses a Hasher to digest a file in chunks, so memory use does not grow
 * with the file size. Library failures in Hasher abort the process; file errors and cancellation
 * come back as a failed Result.
 */
#include "quillo/common/sha256.h"

#include <fcntl.h>

#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <sha2.h>

#include "quillo/common/fd.h"

namespace quillo::sha256 {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Only an allocation failure makes these fail; there is no sensible way on from there.
void check(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high nibble comes first: 0xaf gives digits[10] and digits[15], "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

Digest digest(std::string_view bytes) {
    // libmd for one-off digests of short texts: OpenSSL's first use reads its configuration and
    // loads its providers, which costs a quick command more than the digest itself.
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    Digest d{};
    SHA256Final(d.data(), &ctx);
    return d;
}

std::string hex(std::string_view bytes) { return to_hex(digest(bytes)); }

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
    check(EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr));
}

Hasher::~Hasher() {
    if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
}

// The moved-from Hasher is left with a null context: it may be destroyed or assigned to, but not
// updated or finished.
Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Hasher& Hasher::update(std::string_view bytes) {
    check(EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()));
    return *this;
}

Hasher& Hasher::update(std::span<const std::uint8_t> bytes) {
    check(EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()));
    return *this;
}

Digest Hasher::finish() {
    Digest d{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len));
    // Finalizing ends the context's current digest, so it is set up again and the same Hasher can
    // start a new one.
    check(EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr));
    return d;
}

std::string Hasher::finish_hex() { return to_hex(finish()); }

Result<std::string> file_hex(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_error(fmt::format("Could not open {}", path.string())));
    Hasher hasher;
    std::vector<char> buf(1 << 20);
    for (;;) {
        // The flag is read once per chunk of up to 1 MiB; relaxed order is enough because no other
        // data is passed along with it.
        if (cancel && cancel->load(std::memory_order_relaxed)) return fail("Canceled.");
        auto n = read_some(fd.get(), buf.data(), buf.size());
        if (!n) return fail(n.error().wrapped(fmt::format("Could not read {}", path.string())));
        if (*n == 0) break;
        hasher.update(std::string_view(buf.data(), *n));
    }
    return hasher.finish_hex();
}

}  // namespace quillo::sha256
