/*
 * Decides whether the process that started this one may use it, by comparing what /proc says about
 * the parent with the program file expected in the folder. validateCaller finds its own folder and
 * parent pid, then runs checkParent, which checks path, file identity, user and tracer in turn and
 * stops at the first mismatch. Refusals share one message, so the result does not tell which check
 * failed.
 */
#include "protocol/helper-authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> denied() { return std::unexpected(Error(std::string(kCallerCheckMessage))); }

// "Uid:" and "TracerPid:" of /proc/<pid>/status.
struct ProcStatus {
    bool ok = false;
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
    // 0 is the kernel's value for an untraced process, so the unread state needs another one.
    pid_t tracer = -1;
};

// ok stays false unless both fields were found with non-negative values, so a vanished process is
// refused rather than taken for uid 0.
ProcStatus readStatus(pid_t pid) {
    ProcStatus st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return st;
    bool haveUid = false;
    bool haveTracer = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:") {
            long real = -1;
            long effective = -1;
            fields >> real >> effective;
            if (real >= 0 && effective >= 0) {
                st.realUid = static_cast<uid_t>(real);
                st.effectiveUid = static_cast<uid_t>(effective);
                haveUid = true;
            }
        } else if (key == "TracerPid:") {
            long tracer = -1;
            fields >> tracer;
            st.tracer = static_cast<pid_t>(tracer);
            haveTracer = tracer >= 0;
        }
    }
    st.ok = haveUid && haveTracer;
    return st;
}

}  // namespace

namespace HelperAuthorization {

Status checkParent(pid_t parent, const fs::path& applicationFolder) {
    if (parent < 2) return denied();
    std::error_code ec;
    // The parent's executable as the kernel knows it; a deleted or replaced file no longer matches.
    fs::path parentExe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
    if (ec || parentExe.empty()) return denied();
    fs::path expected = fs::canonical(applicationFolder / std::string(kDesktopProgramName), ec);
    if (ec || parentExe != expected) return denied();
    // Same file, not just the same name.
    struct stat running {};
    struct stat onDisk {};
    if (::stat(("/proc/" + std::to_string(parent) + "/exe").c_str(), &running) != 0 ||
        ::stat(expected.c_str(), &onDisk) != 0 || running.st_dev != onDisk.st_dev || running.st_ino != onDisk.st_ino)
        return denied();

    ProcStatus st = readStatus(parent);
    if (!st.ok) return denied();
    // Real and effective uid must both match: with getuid() 1000, a parent with real uid 1000 but
    // effective uid 0 is refused.
    if (st.realUid != ::getuid() || st.effectiveUid != ::getuid()) return denied();
    if (st.tracer != 0) return denied();
    return {};
}

Result<bool> validateCaller() {
    pid_t parent = ::getppid();
    if (parent < 2) return denied();
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return denied();
    TRY(checkParent(parent, self.parent_path()));
    // Twice: a tracer may attach, or the parent die and its pid be reused, while we looked.
    TRY(checkParent(parent, self.parent_path()));
    // If the parent died, we now have another parent pid, which shows here even when a reused pid
    // passed both checks.
    if (::getppid() != parent) return denied();
    return true;
}

}  // namespace HelperAuthorization

}  // namespace quillo::capture
