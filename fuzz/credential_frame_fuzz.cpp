// The credential frame on arbitrary standard input: a 4-byte big-endian length and that many
// bytes of key text. An accepted key must be exactly the framed bytes, at most 256 of them,
// and acceptable key text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/helper-credential.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("credential-frame", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        __builtin_trap();

    auto key = HelperCredential::readCredential(fd, false);
    if (!key) {
        if (key.error().message != kMissingCredentialFrame && key.error().message != kInvalidCredentialFrame)
            __builtin_trap();
        return 0;
    }
    if (size < 4) __builtin_trap();
    const std::size_t length = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                               (std::size_t{data[2]} << 8) | data[3];
    if (length > kMaxCredentialBytes || size < 4 + length) __builtin_trap();
    const std::string_view framed(reinterpret_cast<const char*>(data + 4), length);
    if (!*key) {
        if (length != 0) __builtin_trap();
    } else if (**key != framed || !HelperCredential::isValidKeyText(**key)) {
        __builtin_trap();
    }
    return 0;
}
