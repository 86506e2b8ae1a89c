/*
 * Tells whether a path equals a root or lies below it by comparing their lexically normalized
 * components, without resolving symbolic links.
 */
#include "quillo/common/path_within.h"

namespace quillo::paths {

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.lexically_normal(), r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing slash of the root
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

}  // namespace quillo::paths
