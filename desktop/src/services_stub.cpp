// Start-up defaults of the neighbouring modules, one section per module; each owner deletes its
// section when the module lands.
#include <string>

#include "quillo/common/paths.h"
#include "services.h"

namespace quillo::desktop {

// ---- crash_reporting (client to come) ----
namespace crash_reporting {
namespace {
class NoopGuard final : public Guard {};
}  // namespace
Result<std::unique_ptr<Guard>> start(std::string_view dsn) {
    std::string_view trimmed = paths::trim_white_space(dsn);
    if (trimmed.empty()) return std::unique_ptr<Guard>{};
    // {scheme}://{public key}@{host}/{project id}
    size_t scheme = trimmed.find("://");
    size_t at = trimmed.find('@');
    size_t slash = at == std::string_view::npos ? at : trimmed.find('/', at);
    bool ok = scheme != std::string_view::npos && (trimmed.starts_with("https://") || trimmed.starts_with("http://")) &&
              at != std::string_view::npos && at > scheme + 3 && slash != std::string_view::npos &&
              slash > at + 1 && slash + 1 < trimmed.size();
    if (!ok) return fail("the crash-report DSN setting is not a valid DSN: {}", trimmed);
    return std::unique_ptr<Guard>(new NoopGuard());
}
std::unique_ptr<shell::Plugin> page_plugin() { return nullptr; }
}  // namespace crash_reporting

// ---- legacy_debug_logs (clean-up to come) ----
namespace legacy_debug_logs {
void cleanup(shell::Application&) {}
}  // namespace legacy_debug_logs

}  // namespace quillo::desktop
