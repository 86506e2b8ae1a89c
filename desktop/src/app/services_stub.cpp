// Start-up defaults of the neighbouring modules, one section per module; each owner deletes its
// section when the module lands.
#include <string>
#include <thread>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/threads.h"
#include "app/run.h"
#include "app/services.h"
#include "search/screenshot_search.h"

namespace quillo::desktop {

namespace {
// A launch job's thread with nothing to do yet; one that cannot start is ignored.
void start_idle_job(const char* name) {
    if (auto t = start_thread(name, [] {})) t->detach();
}
}  // namespace

// ---- screenshot_upload (upload resume to come) ----
namespace screenshot_upload {
void start(shell::Application&) { start_idle_job("quillo-screenshot-upload-resume"); }
}  // namespace screenshot_upload

}  // namespace quillo::desktop
