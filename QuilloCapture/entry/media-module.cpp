/*
 * Decides which commands belong to the media module, finds the module beside the running program,
 * checks the file and calls its entry with the original arguments. Any failure before that call
 * prints one error line and gives exit status 1.
 */
#include "entry/media-module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "quillo/common/fd.h"

namespace quillo::capture {

// Only the first argument counts, and it must match exactly.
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

Result<UniqueFd> openMediaModule(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // No symbolic link: the file in the program's folder itself, or nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error(fmt::format("Could not open {}", shown)));
    // The checks read the open descriptor, not the path, so they describe the very file that gets
    // loaded.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(fmt::format("Could not inspect {}", shown)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error(fmt::format("{} is not a regular file.", shown)));
    // The owner must be the effective user or root.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected(Error(fmt::format("{} is owned by another user.", shown)));
    // Mode 0644 or 0755 passes; 0664 fails on the group's write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(Error(fmt::format("{} is writable by other users.", shown)));
    return fd;
}

int runMediaModule(int argc, char** argv) {
    auto failed = [](const std::string& why) {
        (void)write_all(STDERR_FILENO, "error: The capture program's media module could not be loaded: " + why + "\n");
        return 1;
    };
    const std::filesystem::path path = mediaModulePath();
    auto fd = openMediaModule(path);
    if (!fd) return failed(fd.error().message);
    // Loaded through the descriptor, so that the file checked is the file run. Its own symbols
    // first: the module carries its own copy of everything it runs.
    const std::string byDescriptor = fmt::format("/proc/self/fd/{}", fd->get());
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a recording.
    void* module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    using Entry = int (*)(int, char**);
    // dlsym is skipped after a failed dlopen, so dlerror still holds the loading error.
    Entry entry = module ? reinterpret_cast<Entry>(::dlsym(module, std::string(kMediaModuleEntry).c_str())) : nullptr;
    if (!entry) {
        const char* why = ::dlerror();
        return failed(fmt::format("{} ({})", path.string(), why ? why : "no entry"));
    }
    // The mapping outlives the descriptor. It is closed before the call because the module's entry
    // ends the process with _exit.
    fd->reset();
    return entry(argc, argv);
}

}  // namespace quillo::capture
