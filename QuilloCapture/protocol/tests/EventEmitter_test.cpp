/*
 * Checks the JSON records and plain status lines an event emitter writes by pointing it at an
 * in-memory stream and comparing the text. `Captured` ties that stream to a hand-driven clock and
 * the emitter; a test emits first, then reads the output so far through `text()`. The helpers that
 * choose an error code or build a page URL, and the JSON encoder, are called directly without that
 * fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "protocol/QuilloCaptureEventEmitter.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {

using nlohmann::json;

// Member order matters: `open_memstream` stores into `buffer` and `size`, so both are initialised
// before `file`, and `output` and `clock` exist before the emitter that takes them.
struct Captured {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    CaptureOutput output{file};
    ManualClock clock;  // 2026-01-01T00:00:00Z
    QuilloCaptureEventEmitter emitter{output, clock};

    std::string text() {
        // A memory stream brings `buffer` and `size` up to date only on flush or close, so without
        // this recent output could be missed.
        std::fflush(file);
        return std::string(buffer, size);
    }
    ~Captured() {
        // The stream must be closed before its buffer is freed, since closing can still write to
        // it.
        std::fclose(file);
        std::free(buffer);
    }
};

TEST(EventEmitter, LaunchedLineHasSortedKeysPlainSlashesAndNoEmptyFields) {
    Captured c;
    c.clock.advance(std::chrono::milliseconds(7));
    LifecycleEventFields f;
    f.recordingId = "  rec-1\n";
    f.pageUrl = "https://api.example/recordings/rec-1";
    c.emitter.emit("launched", f);
    LifecycleEventFields blank;
    // Whitespace trims to nothing, so this ID is left out just like the empty URL and the second
    // record has neither key.
    blank.recordingId = "   ";
    blank.pageUrl = "";
    c.emitter.emit("recording", blank);
    c.emitter.emitLegacyStatus("recording");
    EXPECT_EQ(c.text(),
              "{\"kind\":\"launched\",\"pageUrl\":\"https://api.example/recordings/rec-1\",\"recordingId\":\"rec-1\","
              "\"schemaVersion\":1,\"timestamp\":\"2026-01-01T00:00:00.007Z\",\"type\":\"recording_lifecycle\"}\n"
              "{\"kind\":\"recording\",\"schemaVersion\":1,\"timestamp\":\"2026-01-01T00:00:00.007Z\","
              "\"type\":\"recording_lifecycle\"}\n"
              "QUILLO_RECORDING_STATUS=recording\n");
}

TEST(EventEmitter, ErrorRecordCarriesKindAndCutsLongMessagesByCharacters) {
    Captured c;
    LifecycleEventFields f;
    f.permission = ScreenCapturePermissionJSON{false};
    f.error = QuilloCaptureEventError::make("screen_permission_denied", lifecycleError(kScreenPermissionDenied, "denied"));
    f.stage = "shareable_content";
    c.emitter.emit("failed", f);
    // Parsing the whole text works because a single record was written; a second line would make
    // the parser throw.
    json e = json::parse(c.text());
    EXPECT_EQ(e["error"], (json{{"code", "screen_permission_denied"}, {"message", "denied"},
                                {"type", "QuilloCaptureLifecycleError"},
                                {"domain", "QuilloCapture.QuilloCaptureLifecycleError"}, {"nsCode", 2}}));
    EXPECT_EQ(e["permission"], (json{{"screenRecording", "denied"}, {"preflightGranted", false}}));
    EXPECT_EQ(e["stage"], "shareable_content");

    auto ascii = QuilloCaptureEventError::make("x", Error(std::string(2500, 'a')));
    EXPECT_EQ(ascii.message.size(), 2000u);
    // "e" + combining acute is one character of three bytes; 2500 of them keep 2000.
    std::string accented;
    for (int i = 0; i < 2500; ++i) accented += "e\xCC\x81";
    auto cut = QuilloCaptureEventError::make("x", Error(accented));
    // Counting bytes would leave 2000 here, and counting code points would leave 1000 pairs, or
    // 3000 bytes; 6000 shows that base letter and accent count as one.
    EXPECT_EQ(cut.message.size(), 2000u * 3);
    auto curl = QuilloCaptureEventError::make("upload_failed", systemError(kCurlDomain, 7, "no route"));
    EXPECT_EQ(curl.domain, "curl");
    EXPECT_EQ(curl.nsCode, 7);
}

TEST(EventEmitter, ErrorCodeChoice) {
    ScreenCapturePermissionJSON denied{false};
    ScreenCapturePermissionJSON granted{true};
    // A lifecycle error's own code wins even when permission is denied. For other errors a denied
    // permission comes next, then the fallback; the last case shows that a plain error's
    // `would_block` code is not passed on.
    EXPECT_EQ(QuilloCaptureEventEmitter::errorCode(lifecycleError(kWindowNotFound, "gone"), denied, "recording_failed"),
              "window_not_found");
    EXPECT_EQ(QuilloCaptureEventEmitter::errorCode(Error("x"), denied, "screenshot_failed"), "screen_permission_denied");
    EXPECT_EQ(QuilloCaptureEventEmitter::errorCode(Error("x"), granted, "screenshot_failed"), "screenshot_failed");
    EXPECT_EQ(QuilloCaptureEventEmitter::errorCode(Error("would_block", "x"), std::nullopt, "upload_failed"),
              "upload_failed");
}

TEST(EventEmitter, PageURL) {
    using E = QuilloCaptureEventEmitter;
    EXPECT_EQ(E::recordingPageURL("https://api.example", "r1"), "https://api.example/recordings/r1");
    EXPECT_EQ(E::recordingPageURL("https://api.example/", " r1 "), "https://api.example/recordings/r1");
    // The base path is kept, and the slash inside the ID is escaped so that the ID stays one path
    // segment.
    EXPECT_EQ(E::recordingPageURL("http://127.0.0.1:3000/base", "a b/c"),
              "http://127.0.0.1:3000/base/recordings/a%20b%2fc");
    EXPECT_EQ(E::recordingPageURL("https://api.example", "  "), std::nullopt);
    EXPECT_EQ(E::recordingPageURL("https://api.example", std::nullopt), std::nullopt);
    RecordOptions none;
    EXPECT_EQ(E::recordingPageURL(none), std::nullopt);
    EXPECT_EQ(E::recordingId(none), std::nullopt);
}

TEST(EventEmitter, UploadFailureKinds) {
    Captured c;
    c.emitter.emitUploadFailure(systemError(kCurlDomain, 56, "Connection reset."), "r", std::nullopt);
    c.emitter.emitUploadFailure(Error("HTTP 500."), "r", std::nullopt);
    std::string text = c.text();
    auto nl = text.find('\n');
    json pending = json::parse(text.substr(0, nl));
    EXPECT_EQ(pending["kind"], "upload_pending");
    EXPECT_EQ(pending["error"]["code"], "upload_failed");
    // The newline before and the brace after pin the order: JSON record, its status line, then the
    // next record. The connection error yields `upload_pending`, the HTTP 500 `failed`.
    EXPECT_NE(text.find("\nQUILLO_RECORDING_STATUS=upload_pending\n{"), std::string::npos);
    EXPECT_TRUE(text.ends_with("QUILLO_RECORDING_STATUS=failed\n"));
}

TEST(EncodeScreenCaptureJSON, RefusesWhatCannotBeWritten) {
    EXPECT_EQ(*encodeScreenCaptureJSON(json{{"b", 1}, {"a", {{"z", "x/y"}, {"c", 0.5}}}}),
              R"({"a":{"c":0.5,"z":"x/y"},"b":1})");
    // The JSON library would write NaN and infinity as null without complaint, so the encoder has
    // to refuse them itself.
    EXPECT_FALSE(encodeScreenCaptureJSON(json{{"v", std::nan("")}}).has_value());
    EXPECT_FALSE(encodeScreenCaptureJSON(json{{"v", INFINITY}}).has_value());
    auto bad = encodeScreenCaptureJSON(json{{"v", std::string("\xFF")}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Could not encode ScreenCaptureKit JSON as UTF-8.");
}

}  // namespace
}  // namespace quillo::capture
