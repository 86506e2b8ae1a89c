/*
 * Takes an access key from a pipe and places it in the parsed command. apply returns the command
 * untouched unless it needs a key and the pipe is in use; otherwise readCredential reads a
 * four-byte length, then that many bytes, checks the text and passes the key on to applyKey. The
 * watcher must start only after the frame is consumed, since it reads the same descriptor and
 * would take the frame's bytes as the signal to exit.
 */
#include "protocol/helper-credential.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quillo/common/utf8.h"

namespace quillo::capture {

namespace {

std::unexpected<Error> missing() { return std::unexpected(Error(std::string(kMissingCredentialFrame))); }
std::unexpected<Error> invalid() { return std::unexpected(Error(std::string(kInvalidCredentialFrame))); }

// explicit_bzero is needed because a plain memset on a buffer that is not read again may be
// optimised away.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// Covers code points that usually show nothing, such as U+200B, so that two keys which look alike
// do not differ by one.
bool isFormatCharacter(char32_t c) {
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x8E2 ||
           c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

bool isSpaceOrControl(char32_t c) {
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    bool space = c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                 c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return control || space || isFormatCharacter(c);
}

}  // namespace

namespace HelperCredential {

// A pipe may deliver fewer bytes than asked for, so have advances until it reaches n. End of input
// or an error wipes the partial bytes; an n of 0 returns an empty string without reading.
Result<std::string> readExactly(int fd, std::size_t n) {
    std::string buffer(n, '\0');
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::read(fd, buffer.data() + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            wipe(buffer);
            return missing();
        }
        have += static_cast<std::size_t>(got);
    }
    return buffer;
}

bool isValidKeyText(std::string_view text) {
    if (!utf8::is_valid(text)) return false;
    for (char32_t c : utf8::decode_lossy(text))
        if (isSpaceOrControl(c)) return false;
    return true;
}

Result<std::optional<std::string>> readCredential(int fd, bool startWatcher) {
    std::string header = TRY(readExactly(fd, 4));
    std::size_t length = 0;
    // Big-endian: bytes 00 00 01 00 give 256, the largest length accepted. unsigned char keeps
    // bytes from 0x80 upwards from turning negative.
    for (unsigned char c : header) length = (length << 8) | c;
    wipe(header);
    // Checked before the body is read, so an oversized length never decides the size of the
    // buffer.
    if (length > kMaxCredentialBytes) return invalid();
    std::string body = TRY(readExactly(fd, length));
    if (!isValidKeyText(body)) {
        wipe(body);
        return invalid();
    }
    if (startWatcher) {
        // The parent closing the pipe, or writing to it, ends us at once: that is its way to
        // stop a command. No clean-up, no flush.
        std::thread([fd] {
            char byte;
            while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(1);
        }).detach();
    }
    if (body.empty()) return std::optional<std::string>();
    // A copy, so wiping body leaves the returned key intact.
    std::optional<std::string> key(body);
    wipe(body);
    return key;
}

bool needsCredential(const Command& command) {
    return std::holds_alternative<RecordOptions>(command) || std::holds_alternative<UploadRecordingOptions>(command) ||
           std::holds_alternative<RecoverCommand>(command);
}

Command applyKey(Command command, const std::optional<std::string>& key) {
    if (auto* record = std::get_if<RecordOptions>(&command)) {
        if (record->upload) record->upload->accessKey = key;
    } else if (auto* upload = std::get_if<UploadRecordingOptions>(&command)) {
        upload->upload.accessKey = key;
    }
    return command;
}

Result<Command> apply(Command command, bool credentialPipeInUse, int fd, bool startWatcher) {
    if (!needsCredential(command) || !credentialPipeInUse) return command;
    auto key = TRY(readCredential(fd, startWatcher));
    return applyKey(std::move(command), key);
}

}  // namespace HelperCredential

}  // namespace quillo::capture
