/*
 * Runs some subcommands out of a shared library loaded at run time. The first argument tells
 * whether a command belongs there; the library is then opened from the running executable's own
 * directory, and its entry function gets the untouched argument list and supplies the return
 * value.
 */
#include "media-module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "quillo/common/fd.h"

namespace quillo::capture {

bool runsInMediaModule(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const std::string& word = arguments[0];
    return word == "recognize-text" || word == "extract-video-frames" || word == "record" || word == "upload" ||
           word == "recover";
}

std::filesystem::path mediaModulePath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / kMediaModuleFileName;
}

int runMediaModule(int argc, char** argv) {
    const std::filesystem::path path = mediaModulePath();
    // Its own symbols first: the module carries its own copy of everything it runs.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    using Entry = int (*)(int, char**);
    Entry entry = module ? reinterpret_cast<Entry>(::dlsym(module, std::string(kMediaModuleEntry).c_str())) : nullptr;
    if (!entry) {
        // dlerror describes the latest failure, so one message serves both a library that did not
        // open and an entry symbol that was not found. It can return null, hence the path as a
        // fallback.
        const char* why = ::dlerror();
        (void)write_all(STDERR_FILENO, "error: The capture program's media module could not be loaded: " +
                                           std::string(why ? why : path.string()) + "\n");
        return 1;
    }
    return entry(argc, argv);
}

}  // namespace quillo::capture
