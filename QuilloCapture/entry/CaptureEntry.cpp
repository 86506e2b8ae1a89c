/*
 * Takes a command line through the guards to one finished command and an exit status.
 * runCaptureEntry passes the parsed command from guard to guard, and Entry::dispatch then picks a
 * handler by the type the command variant holds. Handlers reach their work through the service
 * pointers in the context, where a null pointer makes the command report itself as unavailable.
 * Results go to the emitter's output, while errors and warnings go to stderrFd. The recording,
 * upload and recovery handlers also move the job store along, so that the job on record follows
 * how far the work came.
 */
#include "entry/CaptureEntry.h"

#include "protocol/helper-authorization.h"
#include "protocol/helper-credential.h"
#include "protocol/screen-capture-process-lock.h"
#include "protocol/warn.h"
#include "quillo/common/fd.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;

// The lambdas only forward to the process-wide checks; their order and the handling of their
// failures belong to runCaptureEntry.
EntryGuards EntryGuards::process() {
    EntryGuards g;
    g.validateCaller = [] { return HelperAuthorization::validateCaller(); };
    g.applyCredential = [](Command command, bool inUse) { return HelperCredential::apply(std::move(command), inUse); };
    g.acquireLock = [](const Command& command) { return ScreenCaptureProcessLock::acquire(command); };
    return g;
}

// Compares whole arguments, so a longer one that merely begins with the flag is kept for the
// parser. An argc of 0 or 1 gives an empty list.
std::vector<std::string> cleanedArguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) != "--native-credential-pipe") out.emplace_back(argv[i]);
    return out;
}

namespace {

Error unavailable(const Command& command) {
    return cliError(fmt::format("{} is not available in this build.", commandName(command)));
}

class Entry {
public:
    // Keeps references into the context, which therefore has to outlive the entry.
    Entry(EntryContext& c) : c_(c), emitter_(c.emitter), out_(c.emitter.output()) {}

    // Flushes normal output first, so lines printed before the failure also appear before the
    // error. The result of the write is dropped because there is no further place to report it.
    // The fixed 1 lets a handler end with a single return of this call.
    int errorLine(const Error& err) {
        out_.flush();
        (void)write_all(c_.stderrFd, "error: " + err.message + "\n");
        return 1;
    }

    // For steps after the real work is done: a failure becomes a warning and leaves the exit
    // status alone.
    int warnIf(const Status& st) {
        if (!st) warn(st.error().message, c_.stderrFd);
        return 0;
    }

    // With no preflight service the permission counts as not granted, and the short circuit keeps
    // the null pointer from being used.
    ScreenCapturePermissionJSON permission() {
        return ScreenCapturePermissionJSON{c_.services.preflight && c_.services.preflight->granted()};
    }

    // TRY returns early when encoding fails, so nothing is printed in that case.
    Status printJSON(const nlohmann::json& record) {
        out_.print(TRY(encodeScreenCaptureJSON(record)));
        return {};
    }

    int dispatch(const Command& command);

private:
    int permissionJSON() {
        if (auto st = printJSON(permission().toJSON()); !st) return errorLine(st.error());
        return 0;
    }
    int screenshot(const ScreenshotOptions& o);
    // Taken by value because the run writes the job's recording id into its options.
    int record(RecordOptions o);
    int upload(const UploadRecordingOptions& o);
    int recover(const fs::path& folder);

    EntryContext& c_;
    QuilloCaptureEventEmitter& emitter_;
    CaptureOutput& out_;
};

// The variant holds one alternative at a time, so one branch at most applies. Each branch that
// needs a service checks its pointer first; the handlers below rely on that and dereference
// without asking again.
int Entry::dispatch(const Command& command) {
    auto& s = c_.services;
    if (std::holds_alternative<HelpCommand>(command)) {
        out_.print(CLI::usageText());
        return 0;
    }
    if (std::holds_alternative<PermissionJSONCommand>(command)) return permissionJSON();
    if (std::holds_alternative<SourcesCommand>(command)) {
        if (!s.recorder) return errorLine(unavailable(command));
        if (auto st = s.recorder->listSources(out_); !st) return errorLine(st.error());
        return 0;
    }
    if (auto* o = std::get_if<WindowListOptions>(&command)) {
        if (!s.recorder) return errorLine(unavailable(command));
        if (auto st = s.recorder->listWindowsJSON(*o, out_); !st) return errorLine(st.error());
        return 0;
    }
    if (auto* o = std::get_if<ClipboardImageOptions>(&command)) {
        if (!s.clipboard) return errorLine(unavailable(command));
        auto r = s.clipboard->write(*o);
        if (!r) return errorLine(r.error());
        out_.print("Clipboard image: " + r->path.string());
        out_.print(fmt::format("Bytes: {}", r->byteSize));
        return 0;
    }
    if (auto* o = std::get_if<TextRecognitionOptions>(&command)) {
        if (!s.textRecognizer) return errorLine(unavailable(command));
        auto r = s.textRecognizer->recognize(*o);
        if (!r) return errorLine(r.error());
        if (auto st = printJSON(r->toJSON()); !st) return errorLine(st.error());
        return 0;
    }
    if (auto* o = std::get_if<VideoFrameExtractionOptions>(&command)) {
        if (!s.frameExtractor) return errorLine(unavailable(command));
        auto r = s.frameExtractor->extract(*o);
        if (!r) return errorLine(r.error());
        if (auto st = printJSON(r->toJSON()); !st) return errorLine(st.error());
        return 0;
    }
    if (auto* o = std::get_if<ScreenshotOptions>(&command)) {
        if (!s.screenshots) return errorLine(unavailable(command));
        return screenshot(*o);
    }
    if (auto* o = std::get_if<RecordOptions>(&command)) {
        // uploads is needed even for a recording without upload options, since it also opens the
        // job store.
        if (!s.recorder || !s.uploads) return errorLine(unavailable(command));
        return record(*o);
    }
    if (auto* o = std::get_if<UploadRecordingOptions>(&command)) {
        if (!s.uploads) return errorLine(unavailable(command));
        return upload(*o);
    }
    if (auto* o = std::get_if<RecoverCommand>(&command)) {
        if (!s.uploads) return errorLine(unavailable(command));
        return recover(o->directory);
    }
    return errorLine(unavailable(command));
}

// capture() has three outcomes: an error, metadata, or success with an empty optional. A failure
// to encode the metadata takes the same path as a failed capture, so both emit the failed event
// and exit with 1.
int Entry::screenshot(const ScreenshotOptions& o) {
    auto captured = c_.services.screenshots->capture(o);
    // Starts as success and stays so when no JSON is written, so the joint check below reacts only
    // to a real encoding error.
    Status encoded;
    if (captured && *captured) {
        const auto& meta = **captured;
        if (o.stdoutJSON) {
            encoded = printJSON(meta.toJSON());
        } else {
            out_.print("Screenshot: " + meta.path.string());
            out_.print(fmt::format("Format: {}, {}x{}, {} bytes", meta.format, meta.width, meta.height, meta.byteSize));
        }
    }
    if (!captured || !encoded) {
        Error err = !captured ? captured.error() : encoded.error();
        // Asked once and used twice: in the event itself and in the choice of its error code,
        // where screenshot_failed is the fallback.
        auto perm = permission();
        LifecycleEventFields fields;
        fields.permission = perm;
        fields.error = QuilloCaptureEventError::make(QuilloCaptureEventEmitter::errorCode(err, perm, "screenshot_failed"), err);
        emitter_.emit("failed", fields);
        return errorLine(err);
    }
    if (!*captured) return 0;  // a scrolling capture wrote its own lines
    const fs::path png = (*captured)->path;
    // The screenshot has already been reported, so from here on a failed copy, reveal or open only
    // warns and the status stays 0.
    if (o.copyImage) {
        if (!c_.services.clipboard)
            warn(unavailable(ClipboardImageOptions{}).message, c_.stderrFd);
        else if (auto r = c_.services.clipboard->write(ClipboardImageOptions{png}); !r)
            warn(r.error().message, c_.stderrFd);
    }
    if (o.revealOutput) warnIf(c_.open({"-R", png.string()}, "reveal file"));
    if (o.openOutput) warnIf(c_.open({png.string()}, "open file"));
    return 0;
}

// Carries a take from opening its job to the job's last state. Failures before the launched event
// only print an error line; later ones in starting the upload, capturing or printing the record go
// through failRun, which also informs the parent process.
int Entry::record(RecordOptions o) {
    auto& uploads = *c_.services.uploads;
    const fs::path folder = o.outputDirectory;
    auto opened = uploads.openJobStore(JobStoreOpening{folder, o.upload, true, false, o.overwrite});
    if (!opened) return errorLine(opened.error());
    auto& store = **opened;
    // Has to come before the request is saved and before the ids are derived, as both read the
    // options changed here.
    if (o.upload) {
        auto job = store.read();
        if (!job) return errorLine(job.error());
        o.upload->recordingId = job->recordingId;  // the job's id is this run's id
    }
    if (auto st = store.saveCaptureRequest(o); !st) return errorLine(st.error());
    if (auto st = store.setState(RecordingUploadJobState::recording, std::nullopt); !st) return errorLine(st.error());

    const auto recordingId = QuilloCaptureEventEmitter::recordingId(o);
    const auto pageUrl = QuilloCaptureEventEmitter::recordingPageURL(o);
    LifecycleEventFields ids;
    ids.recordingId = recordingId;
    ids.pageUrl = pageUrl;
    // Sent only once the job is stored as recording, so a listener does not hear of a launch whose
    // job could not be set up.
    emitter_.emit("launched", ids);
    if (pageUrl) emitter_.emit("page_url", ids);

    // After a failure once the job is recording: stop the upload, mark the job, tell the parent.
    std::unique_ptr<RecordingUploadRun> run;
    // Holds run by reference, so it sees the upload created further down. Without upload options
    // run stays null and there is nothing to cancel.
    auto failRun = [&](const Error& err, std::string_view fallback) {
        if (run) run->cancel();
        // If this write fails too, its error replaces the first one, and neither the failed event
        // nor the legacy status is sent.
        if (auto st = store.setState(RecordingUploadJobState::failed, err.message); !st) return errorLine(st.error());
        LifecycleEventFields fields = ids;
        fields.error = QuilloCaptureEventError::make(QuilloCaptureEventEmitter::errorCode(err, std::nullopt, fallback), err);
        emitter_.emit("failed", fields);
        emitter_.emitLegacyStatus("failed");
        return errorLine(err);
    };

    // Started ahead of the recorder, so an upload that cannot start ends the take before anything
    // is captured.
    if (o.upload) {
        run = uploads.makeUploadRun(*o.upload, store, folder);
        if (auto st = run->start(); !st) return failRun(st.error(), "upload_failed");
    }
    auto meta = c_.services.recorder->record(o, emitter_);
    if (!meta) return failRun(meta.error(), "recording_failed");
    if (o.stdoutJSON)
        if (auto st = printJSON(meta->record); !st) return failRun(st.error(), "recording_failed");
    if (o.revealOutput) warnIf(c_.open({"-R", meta->path.string()}, "reveal file"));

    // With an upload the job becomes ready, because complete() is still to come; without one it is
    // completed and the function returns 0 just below.
    auto finalState = run ? RecordingUploadJobState::ready : RecordingUploadJobState::completed;
    if (auto st = store.setState(finalState, std::nullopt); !st) return errorLine(st.error());
    if (!run) return 0;

    emitter_.emit("uploading", ids);
    emitter_.emitLegacyStatus("uploading");
    auto result = run->complete();
    // The take itself is finished by now, so this path reports an upload failure and, unlike
    // failRun, sets no job state itself.
    if (!result) {
        emitter_.emitUploadFailure(result.error(), recordingId, pageUrl);
        return errorLine(result.error());
    }
    reportRecordingUploadCompletion(*result, o.upload->apiBaseURL, emitter_);
    return 0;
}

// beginUpload() is the gate: until it succeeds, finishUpload() is not called and this function
// writes no state to the job.
int Entry::upload(const UploadRecordingOptions& o) {
    auto& uploads = *c_.services.uploads;
    const auto pageUrl = QuilloCaptureEventEmitter::recordingPageURL(o.upload.apiBaseURL, o.upload.recordingId);
    auto opened = uploads.openJobStore(JobStoreOpening{o.outputDirectory, o.upload, false, false, false});
    if (!opened) return errorLine(opened.error());
    auto& store = **opened;
    auto client = uploads.makeUploadClient(o.upload, store);

    auto failed = [&](Error err) {
        emitter_.emitUploadFailure(err, o.upload.recordingId, pageUrl);
        return errorLine(err);
    };
    if (auto st = store.beginUpload(); !st) {
        // A job that already ended is no failed upload: the recording stays as it was reported.
        auto job = store.read();
        // Example: a job in state completed gives an error line and status 1 but no upload failure
        // event. If the job cannot be read, the test is false and the error from beginUpload() is
        // reported as a failed upload.
        if (job && (job->state == RecordingUploadJobState::completed || job->state == RecordingUploadJobState::canceled))
            return errorLine(st.error());
        return failed(st.error());  // the job stays as it was
    }

    auto result = client->finishUpload(o.outputDirectory);
    // When the upload failed, done is a plain success, so a bad done always means that the
    // completed state could not be stored. Either case marks the job failed, even if
    // finishUpload() itself succeeded.
    Status done = result ? store.setState(RecordingUploadJobState::completed, std::nullopt) : Status();
    if (!result || !done) {
        Error err = !result ? result.error() : done.error();
        // The latest error wins: if failed cannot be stored either, that storage error is the one
        // emitted and printed.
        if (auto st = store.setState(RecordingUploadJobState::failed, err.message); !st) err = st.error();
        return failed(err);
    }
    reportRecordingUploadCompletion(*result, o.upload.apiBaseURL, emitter_);
    return 0;
}

// The store is opened first and finishRecovery() runs only after the recovery succeeded. The job
// is read last, so the printed id comes from the store as recovery left it.
int Entry::recover(const fs::path& folder) {
    auto& uploads = *c_.services.uploads;
    auto opened = uploads.openJobStore(JobStoreOpening{folder, std::nullopt, false, true, false});
    if (!opened) return errorLine(opened.error());
    auto& store = **opened;
    if (auto st = uploads.recover(folder); !st) return errorLine(st.error());
    if (auto st = store.finishRecovery(); !st) return errorLine(st.error());
    auto job = store.read();
    if (!job) return errorLine(job.error());
    out_.print("Recovered recording: " + job->recordingId);
    return 0;
}

}  // namespace

void reportRecordingUploadCompletion(const RecordingUploadResult& result, const std::optional<std::string>& apiBaseURL,
                                     QuilloCaptureEventEmitter& emitter) {
    std::optional<std::string> pageUrl;
    // Without a base URL there is no page link, and the page_url event below is left out.
    if (apiBaseURL) pageUrl = QuilloCaptureEventEmitter::recordingPageURL(*apiBaseURL, result.recordingId);
    auto& out = emitter.output();
    out.print("Uploaded recording: " + result.recordingId);
    out.print("State: " + result.state);
    out.print(fmt::format("Checked objects: {}", result.checkedObjectCount));

    LifecycleEventFields fields;
    // Events carry the trimmed id and state, while the printed lines above show them exactly as
    // received.
    fields.recordingId = QuilloCaptureEventEmitter::trimmedNonEmpty(result.recordingId);
    fields.pageUrl = pageUrl;
    fields.state = QuilloCaptureEventEmitter::trimmedNonEmpty(result.state);
    fields.checkedObjectCount = result.checkedObjectCount;
    emitter.emit("uploaded", fields);
    if (pageUrl) {
        // A separate record, so the link event carries the id and the URL but not the state or the
        // object count.
        LifecycleEventFields link;
        link.recordingId = fields.recordingId;
        link.pageUrl = pageUrl;
        emitter.emit("page_url", link);
    }
    // Compared trimmed, as the state is written: "finalized " is finalized.
    std::string kind = fields.state == std::optional<std::string>("finalized") ? "finalized" : "processing";
    // Any state other than finalized, a blank one included, is announced as processing. The event
    // repeats the fields already sent with uploaded.
    emitter.emit(kind, fields);
    emitter.emitLegacyStatus(kind);
}

// The caller is checked before the arguments are even parsed, and that answer is what
// applyCredential needs. The lock comes last and receives the command with its credential applied,
// so a bad command line or credential fails without trying for the lock.
int runCaptureEntry(const std::vector<std::string>& arguments, const EntryGuards& guards, EntryContext& context) {
    Entry entry(context);
    try {
        auto inUse = guards.validateCaller();
        if (!inUse) return entry.errorLine(inUse.error());
        auto command = CLI::parse(arguments, context.parseEnvironment);
        if (!command) return entry.errorLine(command.error());
        // The parsed command is moved away here; everything after this line must use withKey.
        auto withKey = guards.applyCredential(std::move(*command), *inUse);
        if (!withKey) return entry.errorLine(withKey.error());
        if (auto st = guards.acquireLock(*withKey); !st) return entry.errorLine(st.error());
        int status = entry.dispatch(*withKey);
        // Needed for the successful path, since errorLine flushes only when something failed.
        context.emitter.output().flush();
        return status;
    } catch (const std::exception& e) {
        // Turns an exception from a guard, the parser or a handler into the same error line and
        // status 1 as a returned error.
        return entry.errorLine(cliError(e.what()));
    } catch (...) {
        return entry.errorLine(cliError("Unexpected failure."));
    }
}

}  // namespace quillo::capture
