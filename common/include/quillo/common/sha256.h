// SHA-256 digests as lower-case hex (OpenSSL EVP; libmd for one-off digests).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// Lower-case hex of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

Digest digest(std::string_view bytes);
// 64 lower-case hex digits of SHA-256(bytes).
std::string hex(std::string_view bytes);

// Incremental digest. Failures of the library (out of memory) abort the process.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    Hasher& update(std::string_view bytes);
    Hasher& update(std::span<const std::uint8_t> bytes);
    // Ends the digest; the hasher starts over afterwards.
    Digest finish();
    std::string finish_hex();

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

// Digest of a file, read in 1 MiB blocks. Polls cancel between blocks ("Canceled." when set).
Result<std::string> file_hex(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace quillo::sha256
