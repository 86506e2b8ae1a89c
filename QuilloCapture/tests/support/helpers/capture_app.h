// An application folder as the desktop program starts the capture program from, for the tests
// that run it for real: the test parent as "quillo-desktop", the built capture program under its
// names and the media module beside it (the program loads it from its own folder), owner-only.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "entry/media-module.h"
#include "quillo/common/test_hooks.h"
#include "support/program_runner.h"

namespace quillo::capture::testapp {

namespace fs = std::filesystem;

// The test helper programs are built beside the test program.
inline fs::path helperProgram(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// from copied into folder as name (replacing it), owner-only.
inline void installFile(const fs::path& from, const fs::path& folder, const std::string& as) {
    fs::copy_file(from, folder / as, fs::copy_options::overwrite_existing);
    fs::permissions(folder / as, fs::perms::owner_all);
}

// The built capture program under each name, and its media module.
inline void installCaptureProgram(const fs::path& folder,
                                  std::initializer_list<const char*> names = {"quillo-capture", "quillo-screenshot"}) {
    for (const char* name : names) installFile(quillo::test::app_program(name), folder, name);
    const std::string module(kMediaModuleFileName);
    installFile(quillo::test::app_program(module), folder, module);
    // A test build's programs take their test switches (loopback routes) only beside its marker.
    const std::string marker(quillo::test_hooks::kMarkerName);
    if (fs::exists(quillo::test::app_program(marker))) installFile(quillo::test::app_program(marker), folder, marker);
}

// folder made, the test parent installed as quillo-desktop and the capture program beside it.
inline fs::path installCaptureApp(const fs::path& folder,
                                  std::initializer_list<const char*> names = {"quillo-capture", "quillo-screenshot"}) {
    fs::create_directories(folder);
    installFile(helperProgram("capture_test_parent"), folder, "quillo-desktop");
    installCaptureProgram(folder, names);
    return folder;
}

}  // namespace quillo::capture::testapp
