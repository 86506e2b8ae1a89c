// The capture program's spine: guards, parse, credential, lock, then exactly one command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "entry/CaptureServices.h"
#include "entry/OpenCommand.h"
#include "protocol/CLI.h"
#include "protocol/QuilloCaptureEventEmitter.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// The process-level steps before a command runs. The program uses process(); tests of the
// command sequencing give their own.
struct EntryGuards {
    // True when the credential pipe is in use.
    std::function<Result<bool>()> validateCaller;
    std::function<Result<Command>(Command, bool credentialPipeInUse)> applyCredential;
    std::function<Status(const Command&)> acquireLock;

    static EntryGuards process();
};

struct EntryContext {
    CaptureServices services;
    QuilloCaptureEventEmitter& emitter;
    // Where "error: " and "Warning: " lines go.
    int stderrFd = 2;
    ParseEnvironment parseEnvironment = ParseEnvironment::fromProcess();
    std::function<Status(const std::vector<std::string>&, std::string_view)> open =
        [](const std::vector<std::string>& args, std::string_view action) { return runOpenCommand(args, action); };
};

// The arguments without the program path; every "--native-credential-pipe" is dropped.
std::vector<std::string> cleanedArguments(int argc, const char* const* argv);

// Runs the program and gives its exit status (0 or 1).
int runCaptureEntry(const std::vector<std::string>& arguments, const EntryGuards& guards, EntryContext& context);

// Prints the upload summary and emits uploaded, page_url and the final kind with its status.
void reportRecordingUploadCompletion(const RecordingUploadResult& result,
                                     const std::optional<std::string>& apiBaseURL,
                                     QuilloCaptureEventEmitter& emitter);

}  // namespace quillo::capture
