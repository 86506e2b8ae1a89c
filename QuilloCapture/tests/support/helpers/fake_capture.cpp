// The capture program's entry with scripted services instead of the real subsystems, for the
// process-level tests. The script is the JSON file named by QUILLO_FAKE_SERVICES_SCRIPT; each
// call of a service is written to standard output as "# <call>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "entry/CaptureEntry.h"
#include "quillo/common/signals.h"
#include "tests/support/FakeServices.h"

using namespace quillo::capture;

int main(int argc, char** argv) {
    quillo::ignore_sigpipe();
    nlohmann::json script = nlohmann::json::object();
    if (const char* path = std::getenv("QUILLO_FAKE_SERVICES_SCRIPT")) {
        std::ifstream in(path);
        script = nlohmann::json::parse(in, nullptr, false);
        if (script.is_discarded()) script = nlohmann::json::object();
    }
    auto& emitter = QuilloCaptureEventEmitter::standard();
    fake::Services services(script, [&](const std::string& call) { emitter.writeLine("# " + call); });
    EntryContext context{services.view(), emitter};
    int status = runCaptureEntry(cleanedArguments(argc, argv), EntryGuards::process(), context);
    std::fflush(stdout);
    ::_exit(status);
}
