/*
 * Builds page URLs and takes origins and paths out of them as plain text; nothing is
 * percent-decoded, and only same_origin evens out the case of the scheme.
 */
#include "shell/context.h"

namespace quillo::shell {

namespace {

// "scheme://authority" of an absolute URI, lower-cased scheme; empty when uri has none.
std::string origin_of(std::string_view uri) {
    size_t colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    size_t end = uri.find_first_of("/?#", colon + 3);
    if (end == std::string_view::npos) end = uri.size();
    std::string out(uri.substr(0, end));
    for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

}  // namespace

std::string page_url(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return std::string(url);
    std::string out(kPageOrigin);
    if (url.empty() || url.front() != '/') out += '/';
    out += url;
    return out;
}

bool is_local_origin(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool same_origin(std::string_view a, std::string_view b) {
    std::string oa = origin_of(a);
    // Without the empty check, two texts that both lack an origin would count as the same.
    return !oa.empty() && oa == origin_of(b);
}

std::string page_path(std::string_view uri) {
    std::string_view rest = uri;
    if (uri.starts_with(kPageOrigin)) rest = uri.substr(kPageOrigin.size());
    size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string path(rest);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

}  // namespace quillo::shell
