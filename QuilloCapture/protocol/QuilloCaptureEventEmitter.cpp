/*
 * Turns recording progress and failures into lines of JSON on an output stream, so another process
 * can follow a capture as it runs. An error is first sorted into a type, domain and number by its
 * code string, then packed into a record with a capped message, and emit adds that record to an
 * event, stamps it and writes it. Output goes through one mutex-guarded stream object, whose lock
 * keeps lines from different threads whole. Upload failures take a further step that tells a
 * passing network fault from a final one, and write a plain status line after the JSON event.
 */
#include "protocol/QuilloCaptureEventEmitter.h"

#include <curl/curl.h>
#include <unicode/ubrk.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <set>

#include "quillo/common/json.h"
#include "quillo/common/utf8.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

using nlohmann::json;

// ---- error kinds ---------------------------------------------------------------------------

namespace {

const std::set<std::string, std::less<>>& lifecycleCodes() {
    static const std::set<std::string, std::less<>> codes = {std::string(kCaptureBusy),
                                                             std::string(kScreenPermissionDenied),
                                                             std::string(kWindowNotFound)};
    return codes;
}

// "<domain>:<number>" split, when the code has that form.
std::optional<std::pair<std::string, long>> systemCode(const std::string& code) {
    // The last colon splits, so a domain may itself contain colons: "a:b:7" gives "a:b" and 7. An
    // empty domain (":7") or an empty number ("a:") is refused.
    auto colon = code.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= code.size()) return std::nullopt;
    char* end = nullptr;
    long number = std::strtol(code.c_str() + colon + 1, &end, 10);
    // strtol stops at the first character it cannot use, so "a:7x" leaves end short of the
    // string's end and is not taken as a system code.
    if (end != code.c_str() + code.size()) return std::nullopt;
    return std::make_pair(code.substr(0, colon), number);
}

}  // namespace

std::optional<std::string> lifecycleCode(const Error& err) {
    if (lifecycleCodes().contains(err.code)) return err.code;
    return std::nullopt;
}

ErrorIdentity errorIdentity(const Error& err) {
    // The order of these tests matters: an error without a code counts as a command-line error,
    // the lifecycle codes are matched by exact text, and the "<domain>:<number>" form comes after
    // them. Whatever is left gets the general identity with number 0.
    if (err.code.empty()) return {"CLIError", "QuilloCapture.CLIError", 1};
    if (lifecycleCode(err)) {
        // The last branch stands for the window-not-found code by elimination. A code added to
        // lifecycleCodes() needs its own number here, or it would also be reported as 3.
        long n = err.code == kCaptureBusy ? 1 : err.code == kScreenPermissionDenied ? 2 : 3;
        return {"QuilloCaptureLifecycleError", "QuilloCapture.QuilloCaptureLifecycleError", n};
    }
    if (auto sys = systemCode(err.code)) {
        std::string type = sys->first == kCurlDomain ? "CurlError" : sys->first == kErrnoDomain ? "POSIXError" : "SystemError";
        return {type, sys->first, sys->second};
    }
    return {"QuilloError", "QuilloCapture.QuilloError", 0};
}

// ---- output --------------------------------------------------------------------------------

CaptureOutput& CaptureOutput::standard() {
    static CaptureOutput out(stdout);
    return out;
}

void CaptureOutput::print(std::string_view text) {
    // Text and line break go out under one lock, so another thread using this object cannot write
    // between them. Nothing is flushed here; the text may stay in the stdio buffer until flush()
    // or a later writeLine.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
}

void CaptureOutput::writeLine(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
    // Flushed at once because stdout is usually fully buffered when it is a pipe, and a reader
    // would otherwise see the line late. It happens inside the lock that is already held; calling
    // flush() here would lock the mutex a second time.
    std::fflush(file_);
}

void CaptureOutput::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(file_);
}

// ---- records -------------------------------------------------------------------------------

json ScreenCapturePermissionJSON::toJSON() const {
    return json{{"screenRecording", preflightGranted ? "granted" : "denied"}, {"preflightGranted", preflightGranted}};
}

// Cuts at user-perceived characters, so a base letter keeps its combining marks and a surrogate
// pair is not split. With a limit of 1, "e" plus a combining acute plus "x" is cut at UTF-16
// offset 2 and keeps the accented letter.
std::string truncateCharacters(std::string_view text, std::size_t maxCharacters) {
    if (text.size() <= maxCharacters) return std::string(text);  // bytes bound characters
    // ICU's C interface: the program file loads ICU only when a text is this long.
    const std::u16string u = quillo::utf8::to_utf16_lossy(text);
    const auto length = static_cast<std::int32_t>(u.size());
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(u.data()), length, &status);
    // Starts as the full length, so a text with more bytes but no more characters than the limit
    // comes back uncut.
    std::int32_t cut = length;
    if (U_SUCCESS(status) && it) {
        std::int32_t pos = ubrk_first(it);
        std::size_t count = 0;
        while (pos != UBRK_DONE && count < maxCharacters) {
            pos = ubrk_next(it);
            ++count;
        }
        // UBRK_DONE means the text ran out before the limit was reached; otherwise pos is the
        // code-unit offset just after the last character kept.
        if (pos != UBRK_DONE) cut = pos;
    } else if (u.size() > maxCharacters) {
        cut = static_cast<std::int32_t>(maxCharacters);  // code units; better than nothing
    }
    if (it) ubrk_close(it);
    return quillo::utf8::from_utf16_lossy(std::u16string_view(u).substr(0, static_cast<std::size_t>(cut)));
}

QuilloCaptureEventError QuilloCaptureEventError::make(std::string code, const Error& err) {
    ErrorIdentity id = errorIdentity(err);
    // The caller picks the code, while type, domain and number come from the error itself, so a
    // reader still sees the underlying cause behind a general code such as "upload_failed".
    return QuilloCaptureEventError{std::move(code), truncateCharacters(err.message, 2000), id.type, id.domain, id.code};
}

json QuilloCaptureEventError::toJSON() const {
    return json{{"code", code}, {"message", message}, {"type", type}, {"domain", domain}, {"nsCode", nsCode}};
}

Result<std::string> encodeScreenCaptureJSON(const json& record) {
    quillo::json::WriteOptions options;
    // Sorted keys make the text independent of insertion order, and a NaN or infinite number makes
    // the write fail, since JSON has no form for it.
    options.sort_keys = true;
    options.escape_slash = false;
    options.non_finite = quillo::json::NonFinite::refuse;
    auto text = quillo::json::write(record, options);
    if (!text) {
        // The failure is recognised by the writer's message text, so this test depends on that
        // wording. Other failures pass through unchanged.
        if (text.error().message.find("UTF-8") != std::string::npos)
            return fail("Could not encode ScreenCaptureKit JSON as UTF-8.");
        return fail(text.error());
    }
    return text;
}

// ---- emitter -------------------------------------------------------------------------------

QuilloCaptureEventEmitter& QuilloCaptureEventEmitter::standard() {
    static QuilloCaptureEventEmitter emitter(CaptureOutput::standard(), system_clock());
    return emitter;
}

std::string QuilloCaptureEventEmitter::timestampText(WallTime t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Rounds down for times before 1970, where plain division would round towards zero and leave
    // negative milliseconds. For ms = -1 this gives second -1 and 999 milliseconds, and for -1000
    // it gives second -1 and 0.
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03d}Z", buf, millis);
}

std::optional<std::string> QuilloCaptureEventEmitter::trimmedNonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = CLI::trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

namespace {

// Percent-encodes what a URL path segment cannot hold ("/" too: the id is one segment).
std::string encodePathSegment(std::string_view segment) {
    static constexpr std::string_view keep = "-._~!$&'()*+,;=:@";
    std::string out;
    // Works on UTF-8 bytes as unsigned values, so those above 0x7F format as two hex digits. A
    // space becomes "%20", and "%" itself is encoded, so an id that already looks escaped stays
    // literal.
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            keep.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::optional<std::string> QuilloCaptureEventEmitter::recordingPageURL(std::string_view apiBaseURL,
                                                                       const std::optional<std::string>& recordingId) {
    auto id = trimmedNonEmpty(recordingId);
    if (!id) return std::nullopt;
    // The handle is released on each return path. curl also allocates the strings it hands out
    // below, so they are copied and then given back with curl_free.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    std::string base(apiBaseURL);
    // No flags are passed, so curl does not guess a scheme, and a base without one yields no page
    // URL.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* pathPart = nullptr;
    std::string path = "/";
    if (curl_url_get(url.get(), CURLUPART_PATH, &pathPart, 0) == CURLUE_OK && pathPart) {
        path = pathPart;
        curl_free(pathPart);
    }
    if (path.empty() || path.back() != '/') path += '/';
    path += "recordings/" + encodePathSegment(*id);
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* full = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
}

std::optional<std::string> QuilloCaptureEventEmitter::recordingPageURL(const RecordOptions& options) {
    if (!options.upload) return std::nullopt;
    return recordingPageURL(options.upload->apiBaseURL, options.upload->recordingId);
}

std::optional<std::string> QuilloCaptureEventEmitter::recordingId(const RecordOptions& options) {
    if (!options.upload) return std::nullopt;
    return trimmedNonEmpty(options.upload->recordingId);
}

std::string QuilloCaptureEventEmitter::errorCode(const Error& err,
                                                 const std::optional<ScreenCapturePermissionJSON>& permission,
                                                 std::string_view fallback) {
    // A lifecycle code in the error wins over the permission state, and a denied permission wins
    // over the caller's fallback, as it is the likelier cause of an otherwise unspecific failure.
    if (auto code = lifecycleCode(err)) return *code;
    if (permission && !permission->preflightGranted) return std::string(kScreenPermissionDenied);
    return std::string(fallback);
}

bool QuilloCaptureEventEmitter::isTransientNetworkError(const Error& err) {
    auto sys = systemCode(err.code);
    // The domain must be checked before the number, because errno values overlap with curl's: 28
    // is a timeout in curl but a full disk in errno.
    if (!sys || sys->first != kCurlDomain) return false;
    switch (sys->second) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

void QuilloCaptureEventEmitter::emit(std::string_view kind, const LifecycleEventFields& fields) {
    // Reporting must not break a recording, so exceptions from building or writing the event end
    // here.
    try {
        json event{{"schemaVersion", 1}, {"type", "recording_lifecycle"}, {"kind", kind}};
        // Blank text counts as absent, so its key is left out instead of being sent empty. The
        // count below is tested for presence alone, so 0 is still written.
        if (auto id = trimmedNonEmpty(fields.recordingId)) event["recordingId"] = *id;
        if (auto url = trimmedNonEmpty(fields.pageUrl)) event["pageUrl"] = *url;
        if (fields.permission) event["permission"] = fields.permission->toJSON();
        if (fields.error) event["error"] = fields.error->toJSON();
        if (auto stage = trimmedNonEmpty(fields.stage)) event["stage"] = *stage;
        if (auto state = trimmedNonEmpty(fields.state)) event["state"] = *state;
        if (fields.checkedObjectCount) event["checkedObjectCount"] = *fields.checkedObjectCount;
        event["timestamp"] = timestampText(clock_.wall_now());
        auto text = encodeScreenCaptureJSON(event);
        if (!text) return;  // an event that cannot be written is lost without notice
        output_.writeLine(*text);
    } catch (...) {
    }
}

void QuilloCaptureEventEmitter::emitLegacyStatus(std::string_view word) {
    output_.writeLine(fmt::format("QUILLO_RECORDING_STATUS={}", word));
}

void QuilloCaptureEventEmitter::emitUploadFailure(const Error& err, const std::optional<std::string>& recordingId,
                                                  const std::optional<std::string>& pageUrl) {
    LifecycleEventFields fields{recordingId, pageUrl, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt};
    if (isTransientNetworkError(err)) {
        // The event kind is "upload_pending", yet the error inside keeps the code "upload_failed";
        // readers tell the two outcomes apart by kind.
        fields.error = QuilloCaptureEventError::make("upload_failed", err);
        emit("upload_pending", fields);
        emitLegacyStatus("upload_pending");
        return;
    }
    // No permission state is passed, so the code is "upload_failed" unless the error carries a
    // lifecycle code.
    fields.error = QuilloCaptureEventError::make(errorCode(err, std::nullopt, "upload_failed"), err);
    emit("failed", fields);
    emitLegacyStatus("failed");
}

}  // namespace quillo::capture
