// Scripted stand-ins for the subsystems the entry calls. A JSON script says what each call
// returns; every call is logged ("store.setState failed: boom"), so tests can check the order
// of calls against the lines written.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "entry/CaptureServices.h"

namespace quillo::capture::fake {

using nlohmann::json;
using Log = std::function<void(const std::string&)>;

// {"code": "...", "message": "..."} as an Error.
inline Error errorFrom(const json& e) {
    // The entry must be a JSON object, since value() throws on other types. An empty object still
    // makes an error, with an empty code and the message "fake failure".
    return Error(e.value("code", std::string()), e.value("message", std::string("fake failure")));
}

// The scripted error at script[key], if any.
inline std::optional<Error> scripted(const json& script, const std::string& key) {
    // The contains() test has to come before the lookup, because operator[] on a const json must
    // not be given a missing key. An explicit null counts as no error, so a script can name a call
    // and still let it succeed.
    if (!script.is_object() || !script.contains(key) || script[key].is_null()) return std::nullopt;
    return errorFrom(script[key]);
}

// These names appear in the log and also form the script keys that JobStore::setState looks up, so
// changing one changes both what tests read and what they script.
inline std::string stateName(RecordingUploadJobState s) {
    switch (s) {
        case RecordingUploadJobState::prepared: return "prepared";
        case RecordingUploadJobState::recording: return "recording";
        case RecordingUploadJobState::ready: return "ready";
        case RecordingUploadJobState::uploading: return "uploading";
        case RecordingUploadJobState::completed: return "completed";
        case RecordingUploadJobState::canceled: return "canceled";
        case RecordingUploadJobState::failed: return "failed";
    }
    return "?";
}

// Missing keys become 0 or an empty string, so a script without a "result" still yields a
// successful, blank result.
inline RecordingUploadResult resultFrom(const json& r) {
    return RecordingUploadResult{r.value("checkedObjectCount", std::int64_t{0}), r.value("recordingId", std::string()),
                                 r.value("state", std::string())};
}

class Preflight final : public ScreenCapturePreflight {
public:
    explicit Preflight(bool granted) : granted_(granted) {}
    bool granted() override { return granted_; }

private:
    bool granted_;
};

class Screenshots final : public ScreenshotCapturer {
public:
    Screenshots(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    // The call is logged before the script is consulted, so a failing capture still shows up in
    // the log. A scripted error wins over "scrolling".
    Result<std::optional<ScreenshotMetadataJSON>> capture(const ScreenshotOptions& o) override {
        log_("screenshot.capture");
        if (auto e = scripted(script_, "error")) return std::unexpected(*e);
        // Success without metadata: the Result holds a value, and that value is an empty optional.
        // Callers have to tell this apart from an error.
        if (script_.value("scrolling", false)) return std::optional<ScreenshotMetadataJSON>();
        ScreenshotMetadataJSON m;
        m.path = o.outputURL.value_or("/tmp/fake.png");
        m.width = 640;
        m.height = 480;
        m.byteSize = 1234;
        m.captureKind = "display";
        // Left unset unless scripted, so tests can cover output both with and without this value.
        if (script_.contains("pixelsAfterRequestMs")) m.pixelsAfterRequestMs = script_["pixelsAfterRequestMs"].get<double>();
        return std::optional<ScreenshotMetadataJSON>(m);
    }

private:
    json script_;
    Log log_;
};

class Clipboard final : public ClipboardImageWriter {
public:
    Clipboard(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    Result<ClipboardImageResult> write(const ClipboardImageOptions& o) override {
        // Without a path the line ends right after "clipboard.write ", trailing space included,
        // which matters to tests comparing whole lines.
        log_("clipboard.write " + o.pathURL.value_or("").string());
        if (auto e = scripted(script_, "error")) return std::unexpected(*e);
        return ClipboardImageResult{o.pathURL.value_or(""), 99};
    }

private:
    json script_;
    Log log_;
};

// Plays a recording as a fixed series of events around a scripted sleep. It asks the shared
// preflight for permission itself, so one "preflight" setting in the script governs both the
// entry's view and the recorder's.
class Recorder final : public ScreenSegmentRecorder {
public:
    Recorder(json script, Log log, ScreenCapturePreflight& preflight)
        : script_(std::move(script)), log_(std::move(log)), preflight_(preflight) {}

    Status listSources(CaptureOutput& out) override {
        log_("recorder.listSources");
        // No stop file is passed, so a scripted sleep here runs its full length.
        sleepScripted(nullptr);
        out.print("Screens:");
        return {};
    }
    Status listWindowsJSON(const WindowListOptions&, CaptureOutput& out) override {
        log_("recorder.listWindowsJSON");
        sleepScripted(nullptr);
        out.print(R"({"windows":[]})");
        return {};
    }
    Result<RecordingMetadataJSON> record(const RecordOptions& o, QuilloCaptureEventEmitter& emitter) override {
        log_("recorder.record");
        LifecycleEventFields ids;
        ids.recordingId = QuilloCaptureEventEmitter::recordingId(o);
        ids.pageUrl = QuilloCaptureEventEmitter::recordingPageURL(o);
        // A copy, so that permission and stage go out with capture_starting alone while the later
        // events carry just the ids.
        LifecycleEventFields starting = ids;
        starting.permission = ScreenCapturePermissionJSON{preflight_.granted()};
        starting.stage = "shareable_content";
        emitter.emit("capture_starting", starting);
        // Checked after capture_starting has been emitted: a denied run therefore leaves that one
        // event, already reporting the refused permission, and then the error.
        if (!preflight_.granted())
            return std::unexpected(Error("screen_permission_denied",
                                         "Screen Recording permission is not granted for quillo-capture."));
        // A scripted failure also falls between capture_starting and "recording", so no legacy
        // status has been sent by then. Failures later in the recording cannot be scripted here.
        if (auto e = scripted(script_, "error")) return std::unexpected(*e);
        emitter.emit("recording", ids);
        emitter.emitLegacyStatus("recording");
        sleepScripted(o.stopFileURL ? &*o.stopFileURL : nullptr);
        emitter.emit("stopping_capture", ids);
        emitter.emit("stopped", ids);
        emitter.emitLegacyStatus("stopped");
        emitter.emit("finalizing", ids);
        emitter.emit("completed", ids);
        // The inner braces are pairs starting with a string, which makes nlohmann::json build an
        // object and not an array.
        return RecordingMetadataJSON{o.outputDirectory, json{{"path", o.outputDirectory.string()}, {"segments", 1}}};
    }

private:
    // Sleeps as scripted ("sleepMs"), ending early when the stop file appears.
    void sleepScripted(const std::filesystem::path* stopFile) {
        // With the default of 0 the loop body does not run and the stop file is not looked at.
        // With 500, the call returns after about half a second or soon after the file appears, as
        // it is polled every 10 ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.value("sleepMs", 0));
        while (std::chrono::steady_clock::now() < until) {
            if (stopFile && std::filesystem::exists(*stopFile)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    json script_;
    Log log_;
    // Not owned; the preflight must outlive the recorder. Services ensures this by declaring
    // preflight first.
    ScreenCapturePreflight& preflight_;
};

// Answers from the script alone and keeps no state: after setState, read() still returns the
// scripted state.
class JobStore final : public RecordingUploadJobStore {
public:
    JobStore(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    Result<RecordingUploadJob> read() override {
        log_("store.read");
        if (auto e = scripted(script_, "readError")) return std::unexpected(*e);
        // Only these four names may be scripted as "state"; at() throws std::out_of_range for
        // others, such as "uploading".
        static const std::map<std::string, RecordingUploadJobState> states{
            {"prepared", RecordingUploadJobState::prepared}, {"completed", RecordingUploadJobState::completed},
            {"canceled", RecordingUploadJobState::canceled}, {"failed", RecordingUploadJobState::failed}};
        return RecordingUploadJob{script_.value("recordingId", std::string("job-id")),
                                  states.at(script_.value("state", std::string("prepared")))};
    }
    Status saveCaptureRequest(const RecordOptions&) override {
        log_("store.saveCaptureRequest");
        if (auto e = scripted(script_, "saveCaptureRequestError")) return std::unexpected(*e);
        return {};
    }
    Status setState(RecordingUploadJobState state, const std::optional<std::string>& lastError) override {
        // Setting failed with the error "boom" logs "store.setState failed: boom" and then looks
        // for a scripted error under the key "setState:failed". Each target state can thus be made
        // to fail on its own.
        log_("store.setState " + stateName(state) + (lastError ? ": " + *lastError : ""));
        if (auto e = scripted(script_, "setState:" + stateName(state))) return std::unexpected(*e);
        return {};
    }
    Status beginUpload() override {
        log_("store.beginUpload");
        if (auto e = scripted(script_, "beginUploadError")) return std::unexpected(*e);
        return {};
    }
    Status finishRecovery() override {
        log_("store.finishRecovery");
        if (auto e = scripted(script_, "finishRecoveryError")) return std::unexpected(*e);
        return {};
    }
    // Reports no cancellation and writes no log line, so calls to it do not disturb the order
    // tests compare.
    Status checkCancellation() const override { return {}; }

private:
    json script_;
    Log log_;
};

class UploadRun final : public RecordingUploadRun {
public:
    UploadRun(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    Status start() override {
        log_("run.start");
        if (auto e = scripted(script_, "startError")) return std::unexpected(*e);
        return {};
    }
    Result<RecordingUploadResult> complete() override {
        log_("run.complete");
        if (auto e = scripted(script_, "completeError")) return std::unexpected(*e);
        return resultFrom(script_.value("result", json::object()));
    }
    // Leaves just a log line; a later complete() still answers as scripted.
    void cancel() override { log_("run.cancel"); }

private:
    json script_;
    Log log_;
};

class UploadClient final : public RecordingUploadClient {
public:
    UploadClient(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    Result<RecordingUploadResult> finishUpload(const std::filesystem::path& folder) override {
        log_("client.finishUpload " + folder.string());
        if (auto e = scripted(script_, "error")) return std::unexpected(*e);
        return resultFrom(script_.value("result", json::object()));
    }

private:
    json script_;
    Log log_;
};

class Uploads final : public RecordingUploadServices {
public:
    Uploads(json script, Log log) : script_(std::move(script)), log_(std::move(log)) {}
    Result<std::unique_ptr<RecordingUploadJobStore>> openJobStore(const JobStoreOpening& o) override {
        // The last field tells three cases apart: "none" without upload options, "<no key>" for
        // options lacking an access key, and otherwise the key itself, so tests can see which key
        // reached the store.
        log_(fmt::format("store.open capturing={} recovering={} overwrite={} upload={}", o.capturing, o.recovering,
                         o.overwrite, o.upload ? o.upload->accessKey.value_or("<no key>") : "none"));
        if (auto e = scripted(script_, "openError")) return std::unexpected(*e);
        // The store gets its own "store" section, so "openError" sits beside that section while
        // errors such as "readError" belong inside it.
        return std::unique_ptr<RecordingUploadJobStore>(new JobStore(script_.value("store", json::object()), log_));
    }
    std::unique_ptr<RecordingUploadRun> makeUploadRun(const RecordingUploadOptions& o, RecordingUploadJobStore&,
                                                      const std::filesystem::path&) override {
        log_("run.make " + o.recordingId.value_or(""));
        return std::make_unique<UploadRun>(script_.value("run", json::object()), log_);
    }
    std::unique_ptr<RecordingUploadClient> makeUploadClient(const RecordingUploadOptions&,
                                                            RecordingUploadJobStore&) override {
        // Creating the client is not logged; it first shows up in the log through finishUpload.
        return std::make_unique<UploadClient>(script_.value("client", json::object()), log_);
    }
    Status recover(const std::filesystem::path& folder) override {
        log_("recover " + folder.string());
        if (auto e = scripted(script_, "recoverError")) return std::unexpected(*e);
        return {};
    }

private:
    json script_;
    Log log_;
};

// The whole set, owned together.
struct Services {
    // The script must be an object. Sections left out fall back to granted permission and empty
    // objects, so an empty script makes the calls succeed with their default values.
    Services(const json& script, Log log)
        : preflight(script.value("preflight", true)),
          screenshots(script.value("screenshot", json::object()), log),
          clipboard(script.value("clipboard", json::object()), log),
          recorder(script.value("recorder", json::object()), log, preflight),
          uploads(script.value("uploads", json::object()), log) {}

    // Hands out plain addresses of the members, so this Services must stay alive and in place for
    // as long as the view is used.
    CaptureServices view() {
        CaptureServices s;
        s.preflight = &preflight;
        s.screenshots = &screenshots;
        s.clipboard = &clipboard;
        s.recorder = &recorder;
        s.uploads = &uploads;
        return s;
    }

    // Must stay declared before recorder: members are built in declaration order and destroyed in
    // reverse, and recorder holds a reference to this one.
    Preflight preflight;
    Screenshots screenshots;
    Clipboard clipboard;
    Recorder recorder;
    Uploads uploads;
};

}  // namespace quillo::capture::fake
