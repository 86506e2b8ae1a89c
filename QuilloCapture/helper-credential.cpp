/*
 * Takes an access key from a pipe and puts it into the command that needs it. apply decides
 * whether the pipe is read at all; readCredential then reads one frame, a four-byte length with
 * the highest byte first followed by that many bytes of text, and checks it before applyKey stores
 * the key. Afterwards a thread may keep watching the same descriptor until the process ends, so
 * nothing else should read from it or close it.
 */
#include "helper-credential.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quillo::capture {

namespace {

std::unexpected<Error> missing() { return std::unexpected(Error(std::string(kMissingCredentialFrame))); }
std::unexpected<Error> invalid() { return std::unexpected(Error(std::string(kInvalidCredentialFrame))); }

// explicit_bzero is used because a plain memset on a string about to be destroyed may be optimised
// away. The length of the string stays the same.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// Invisible characters such as U+200B (zero width space) or U+FEFF, which could hide unnoticed in
// a pasted key.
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

Result<std::string> readExactly(int fd, std::size_t n) {
    std::string buffer(n, '\0');
    std::size_t have = 0;
    // A pipe may deliver fewer bytes than asked for, so reading goes on until n are there. End of
    // input and read errors both count as a missing frame, and the part already read is wiped. For
    // n = 0 the descriptor is not touched.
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

// Decodes UTF-8 strictly and refuses spaces, control and format characters anywhere in the text.
// For example E2 80 8B decodes to 0x200B and is refused. Empty text passes; readCredential treats
// it as no key.
bool isValidKeyText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a sequence cut off at the end cannot
        // lead past the text.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past the last scalar are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (isSpaceOrControl(cp)) return false;
        i += len;
    }
    return true;
}

Result<std::optional<std::string>> readCredential(int fd, bool startWatcher) {
    std::string header = TRY(readExactly(fd, 4));
    std::size_t length = 0;
    // The bytes 00 00 01 02 give 258. Going through unsigned char keeps bytes from 0x80 up from
    // turning negative and spoiling the sum.
    for (unsigned char c : header) length = (length << 8) | c;
    wipe(header);
    // The length comes from outside, so it is bounded before readExactly allocates that much.
    if (length > kMaxCredentialBytes) return invalid();
    std::string body = TRY(readExactly(fd, length));
    if (!isValidKeyText(body)) {
        wipe(body);
        return invalid();
    }
    // Started only once the frame is complete, because the thread reads the same descriptor and
    // would swallow key bytes. It comes before the empty-body return, so a command without a key
    // is watched too.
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
    std::optional<std::string> key(body);
    wipe(body);
    return key;
}

bool needsCredential(const Command& command) {
    return std::holds_alternative<RecordOptions>(command) || std::holds_alternative<UploadRecordingOptions>(command) ||
           std::holds_alternative<RecoverCommand>(command);
}

// An absent key is assigned as well and replaces what accessKey held. A recording without upload
// options stays unchanged.
Command applyKey(Command command, const std::optional<std::string>& key) {
    if (auto* record = std::get_if<RecordOptions>(&command)) {
        if (record->upload) record->upload->accessKey = key;
    } else if (auto* upload = std::get_if<UploadRecordingOptions>(&command)) {
        upload->upload.accessKey = key;
    }
    return command;
}

// When no credential is needed or no pipe is in use, fd is never read and no watcher starts.
Result<Command> apply(Command command, bool credentialPipeInUse, int fd, bool startWatcher) {
    if (!needsCredential(command) || !credentialPipeInUse) return command;
    auto key = TRY(readCredential(fd, startWatcher));
    return applyKey(std::move(command), key);
}

}  // namespace HelperCredential

}  // namespace quillo::capture
