/*
 * Decides whether test hooks are on by looking for a marker file beside the running executable,
 * once per process; a filesystem error counts as no.
 */
#include "quillo/common/test_hooks.h"

#include <system_error>

namespace quillo::test_hooks {

bool allowed_in(const std::filesystem::path& program_dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(program_dir / kMarkerName, ec);
}

bool allowed() {
    static const bool value = [] {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return !ec && allowed_in(self.parent_path());
    }();
    return value;
}

}  // namespace quillo::test_hooks
