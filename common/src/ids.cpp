/*
 * Makes random identifiers: lowercase letters after a prefix, hex strings and UUIDs. Bytes come
 * from the kernel's random source, and the letter generator takes its byte source as a parameter,
 * so its rejection rule works with any filler. Failures of the source reach the caller, except for
 * UUIDs, which fall back to another generator.
 */
#include "quillo/common/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

#include "quillo/common/fd.h"

namespace quillo::ids {
namespace {

// 9 * 26: the largest multiple of 26 a byte can hold, so byte % 26 is unbiased below it.
constexpr std::uint8_t kRejectFrom = 234;

Status fill_from_system(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from the bytes already filled.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("Could not read the system's random source"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> make_id(std::string_view prefix) {
    std::string id(prefix);
    id += TRY(random_letters(kLetters));
    return id;
}

}  // namespace

Result<std::string> random_letters_from(std::size_t n,
                                        const std::function<Status(std::span<std::uint8_t>)>& fill) {
    std::string out;
    out.reserve(n);
    std::array<std::uint8_t, 32> buf{};
    while (out.size() < n) {
        std::size_t want = std::min(buf.size(), n - out.size());
        TRY(fill(std::span<std::uint8_t>(buf.data(), want)));
        for (std::size_t i = 0; i < want; ++i) {
            // Byte 233 gives 233 % 26 = 25, a 'z'. Keeping 234 to 255 would make 'a' to 'v' more
            // likely than the other letters.
            if (buf[i] >= kRejectFrom) continue;  // drawn again on the next round
            out.push_back(static_cast<char>('a' + buf[i] % 26));
        }
    }
    return out;
}

Result<std::string> random_letters(std::size_t n) { return random_letters_from(n, fill_from_system); }

Result<std::string> random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    TRY(fill_from_system(bytes));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (auto b : bytes) {
        // The high half goes first, so byte 0x2F becomes "2f" and n bytes give 2n characters.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string new_uuid() {
    std::array<std::uint8_t, 16> b{};
    if (!fill_from_system(b)) {
        // Only a name, never a secret: a weaker source will do where the system's fails.
        std::random_device rd;
        for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    }
    // Sets the version to 4 and the variant bits to binary 10 and leaves the rest random: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

Result<std::string> new_screenshot_id() { return make_id(kScreenshotPrefix); }
Result<std::string> new_recording_id() { return make_id(kRecordingPrefix); }

// Checks the shape alone: the prefix followed by exactly kLetters lowercase letters. It does not
// tell whether such an id was ever issued.
bool has_id_form(std::string_view id, std::string_view prefix) {
    if (id.size() != prefix.size() + kLetters || !id.starts_with(prefix)) return false;
    for (char c : id.substr(prefix.size()))
        if (c < 'a' || c > 'z') return false;
    return true;
}

}  // namespace quillo::ids
