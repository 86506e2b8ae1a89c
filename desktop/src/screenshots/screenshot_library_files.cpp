/*
 * Finds the local copy of each screenshot on a library page by joining two sources on the
 * screenshot id. The uploaded artifacts are indexed first, and the offline folder is read only
 * when at least one record has no artifact. The scan walks the folder once and pairs file names
 * with ids; the PNG check comes last because it has to open the file. A folder that cannot be
 * opened gives no matches instead of an error.
 */
#include "screenshots/screenshot_library_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "quillo/common/fd.h"
#include "quillo/common/ids.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot_files {

namespace {

namespace fs = std::filesystem;
using screenshot_search_store::DesktopScreenshot;

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A regular file (links followed) that opens and starts with the PNG signature.
bool is_png_file(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the fstatat
    // above.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    unsigned char head[8];
    std::size_t have = 0;
    // A read may return fewer bytes than asked, so it repeats until all 8 are in; a 5-byte file
    // reaches its end first and is no PNG.
    while (have < sizeof head) {
        auto got = read_some(fd.get(), head + have, sizeof head - have);
        if (!got || *got == 0) return false;
        have += *got;
    }
    return std::memcmp(head, kPngSignature, sizeof head) == 0;
}

// The offline folder's PNGs that hold a listed id, at most one per screenshot, first come first.
std::vector<LocalScreenshotFile> scan_offline_folder(const std::vector<DesktopScreenshot>& page,
                                                     screenshot_settings::ScreenshotSettingsStore& settings) {
    std::vector<LocalScreenshotFile> found;
    auto s = screenshot_settings::read_screenshot_settings(settings);
    if (!s || !s->offline_folder) return found;
    const fs::path folder = screenshot_settings::expand_tilde_path(*s->offline_folder);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return found;
    const int dfd = ::dirfd(d);
    std::vector<bool> matched(page.size(), false);
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= 3 || !name.ends_with(".png") || !utf8::is_valid(name)) continue;
        // A name goes to the first unmatched id it contains and the search ends there, even when
        // the content is no PNG; that id then stays open for a later file.
        for (std::size_t i = 0; i < page.size(); ++i) {
            const std::string& id = page[i].screenshot_id;
            // An id out of the screenshot id form (empty, one letter) would match unrelated files.
            if (matched[i] || !ids::is_screenshot_id(id) || name.find(id) == std::string_view::npos) continue;
            if (is_png_file(dfd, e->d_name)) {
                matched[i] = true;
                found.push_back({(folder / name).string(), id});
            }
            break;
        }
        if (found.size() == page.size()) break;
    }
    ::closedir(d);
    return found;
}

}  // namespace

Status enrich_screenshots(std::vector<DesktopScreenshot>& page, const screenshot_artifacts::ScreenshotArtifactStore& artifacts,
                          screenshot_settings::ScreenshotSettingsStore& settings) {
    auto uploaded = TRY(artifacts.uploaded_screenshot_artifacts());
    // try_emplace keeps the first entry for an id, so the order of the store's list decides which
    // of two uploads is used.
    std::map<std::string, screenshot_artifacts::UploadedScreenshotArtifact, std::less<>> by_id;
    for (auto& a : uploaded) by_id.try_emplace(a.screenshot_id, std::move(a));  // the newest wins
    if (page.empty()) return {};
    bool all_uploaded = true;
    for (const auto& shot : page) all_uploaded = all_uploaded && by_id.contains(shot.screenshot_id);
    std::vector<LocalScreenshotFile> files;
    // With 3 records and 2 artifacts the scan still gets the whole page; its matches for those 2
    // go unused below.
    if (!all_uploaded) files = scan_offline_folder(page, settings);
    for (auto& shot : page) {
        shot.local_artifact_id.reset();
        shot.local_file_path.reset();
        if (auto it = by_id.find(shot.screenshot_id); it != by_id.end()) {
            shot.local_artifact_id = it->second.artifact_id;
            shot.local_file_path = it->second.reveal_path;
            continue;
        }
        for (const auto& f : files) {
            if (f.screenshot_id != shot.screenshot_id) continue;
            shot.local_file_path = f.path;
            break;
        }
    }
    return {};
}

}  // namespace quillo::desktop::screenshot_files
