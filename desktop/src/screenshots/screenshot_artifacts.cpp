/*
 * Holds recent screenshot captures in memory, follows each one's upload state and turns them into
 * JSON. A new capture is first offered to the library callback, then put at the front of the list,
 * and the oldest entries beyond the capacity are dropped. Ids the library refused sit in a set
 * beside the list until a retry succeeds or the capture leaves the list. Store methods work inside
 * list_.with and hand out copies, so changing a returned artifact does not change the stored one.
 * Once an artifact is uploaded, later state changes leave it as it is.
 */
#include "screenshots/screenshot_artifacts.h"

#include <algorithm>

#include "quillo/common/diagnostic.h"
#include "search/screenshot_search.h"

namespace quillo::desktop::screenshot_artifacts {

namespace {

// Scans from the newest entry. The iterator points into the guarded deque, so use it only inside
// the same with() call and before the deque changes.
auto find_in(std::deque<ScreenshotArtifact>& items, std::string_view id) {
    return std::find_if(items.begin(), items.end(), [&](const ScreenshotArtifact& a) { return a.artifact_id == id; });
}

bool is_uploaded(const ScreenshotUploadState& s) { return std::holds_alternative<UploadUploaded>(s); }

// A clock set before 1970 gives a negative number, which the unsigned cast would turn into a huge
// one; it is held at 0 instead. The log line uses the system clock, not the store's clock_.
std::uint64_t unix_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_clock().unix_ms_now())); }

}  // namespace

// The last branch takes whatever is left as UploadFailed. A new alternative in the variant needs
// its own branch, or std::get throws there.
nlohmann::ordered_json to_json(const ScreenshotUploadState& s) {
    nlohmann::ordered_json j;
    if (std::holds_alternative<UploadIdle>(s)) {
        j["state"] = "idle";
    } else if (std::holds_alternative<UploadUploading>(s)) {
        j["state"] = "uploading";
    } else if (const auto* u = std::get_if<UploadUploaded>(&s)) {
        j["state"] = "uploaded";
        j["screenshotId"] = u->screenshot_id;
        j["shareUrl"] = u->share_url;
    } else {
        j["state"] = "failed";
        j["error"] = std::get<UploadFailed>(s).error;
    }
    return j;
}

nlohmann::ordered_json to_json(const ScreenshotArtifact& a) {
    // An absent value becomes JSON null, so the key is still written.
    auto nullable = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
    nlohmann::ordered_json actions;
    actions["copiedImage"] = a.actions.copied_image;
    actions["savedOffline"] = a.actions.saved_offline;
    actions["uploaded"] = a.actions.uploaded;
    nlohmann::ordered_json j;
    j["actions"] = std::move(actions);
    j["artifactId"] = a.artifact_id;
    j["byteSize"] = a.byte_size;
    j["captureKind"] = std::string(screenshot::kind_name(a.capture_kind));
    j["createdAt"] = a.created_at;
    j["fileName"] = a.file_name;
    j["format"] = "png";
    j["height"] = a.height;
    j["savedPath"] = nullable(a.saved_path);
    j["shareUrl"] = nullable(a.share_url);
    j["target"] = nullable(a.target);
    j["tempPath"] = a.temp_path;
    j["uploadState"] = to_json(a.upload_state);
    j["width"] = a.width;
    return j;
}

Result<std::string> timestamp_at(WallTime t) { return screenshot_search::timestamp_at(t); }

// clock_ is kept as a reference, so the clock passed in must outlive the store. The library may be
// empty; insert then stores captures without handing them over.
ScreenshotArtifactStore::ScreenshotArtifactStore(LibraryHandover library, const Clock& clock)
    : library_(std::move(library)), clock_(clock) {}

// Replaced under the list's lock because insert and retry_locked read library_ while holding it.
void ScreenshotArtifactStore::set_library(LibraryHandover library) {
    (void)list_.with([&](ArtifactList&) { library_ = std::move(library); });
}

Result<ScreenshotArtifact> ScreenshotArtifactStore::insert(NewScreenshotArtifact input) {
    return list_.with([&](ArtifactList& list) -> Result<ScreenshotArtifact> {
        ScreenshotArtifact a;
        // Taken first, so a failed timestamp returns before the library or the list has been
        // touched.
        a.created_at = TRY(timestamp_at(clock_.wall_now()));
        // temp_path is copied, not moved, because the hand-over below still needs the input's
        // path.
        a.temp_path = input.temp_path.string();
        a.artifact_id = std::move(input.artifact_id);
        a.file_name = std::move(input.file_name);
        a.saved_path = std::move(input.saved_path);
        a.target = std::move(input.target);
        a.byte_size = input.byte_size;
        a.width = input.width;
        a.height = input.height;
        a.capture_kind = input.capture_kind;
        a.actions.saved_offline = a.saved_path.has_value();
        // The library's locks come after ours, never the other way round.
        if (library_) {
            if (auto kept = library_({a.artifact_id, a.file_name, a.created_at, input.temp_path}); !kept) {
                native_diagnostic::write_line("[{}] Quillo screenshot: could not add {} to the screenshot library: {}",
                                              unix_ms(), a.artifact_id, kept.error().message);
                // The id is recorded before its artifact joins the list; the push_front below
                // brings the two back in step.
                list.unindexed.insert(a.artifact_id);
            } else {
                // The library takes captures again: those it refused before go with this one.
                retry_locked(list);
            }
        }
        list.items.push_front(a);
        while (list.items.size() > kCapacity) {
            // The id has to go before the entry that holds it is popped. This keeps the set to ids
            // still in the list: a 21st capture drops the oldest artifact together with its
            // pending retry.
            list.unindexed.erase(list.items.back().artifact_id);
            list.items.pop_back();
        }
        return a;
    });
}

Result<ScreenshotArtifact> ScreenshotArtifactStore::get(std::string_view id) const {
    return list_.with([&](const ArtifactList& list) -> Result<ScreenshotArtifact> {
        for (const auto& a : list.items)
            if (a.artifact_id == id) return a;
        return fail(std::string(kNotFound));
    });
}

Result<std::optional<ScreenshotArtifact>> ScreenshotArtifactStore::latest() const {
    return list_.with([](const ArtifactList& list) -> std::optional<ScreenshotArtifact> {
        if (list.items.empty()) return std::nullopt;
        return list.items.front();
    });
}

Result<std::vector<ScreenshotArtifact>> ScreenshotArtifactStore::recent() const {
    return list_.with(
        [](const ArtifactList& list) { return std::vector<ScreenshotArtifact>(list.items.begin(), list.items.end()); });
}

Result<std::vector<UploadedScreenshotArtifact>> ScreenshotArtifactStore::uploaded_screenshot_artifacts() const {
    return list_.with([](const ArtifactList& list) {
        std::vector<UploadedScreenshotArtifact> out;
        for (const auto& a : list.items) {
            // Only the current state counts. The path given is the saved copy when there is one,
            // otherwise the temporary file.
            if (const auto* up = std::get_if<UploadUploaded>(&a.upload_state))
                out.push_back({a.artifact_id, a.reveal_path().string(), up->screenshot_id});
        }
        return out;
    });
}

Result<std::optional<ScreenshotArtifact>> ScreenshotArtifactStore::remove(std::string_view id) {
    return list_.with([&](ArtifactList& list) -> std::optional<ScreenshotArtifact> {
        auto it = find_in(list.items, id);
        // An unknown id gives an empty optional here, where get and mark_copied report an error.
        if (it == list.items.end()) return std::nullopt;
        // Moved out before the erase destroys the element; the id for the set is then read from
        // the moved-out copy. The files on disk are not touched.
        ScreenshotArtifact out = std::move(*it);
        list.items.erase(it);
        list.unindexed.erase(out.artifact_id);
        return out;
    });
}

Result<ScreenshotArtifact> ScreenshotArtifactStore::mark_copied(std::string_view id) {
    return list_.with([&](ArtifactList& list) -> Result<ScreenshotArtifact> {
        auto it = find_in(list.items, id);
        if (it == list.items.end()) return fail(std::string(kNotFound));
        it->actions.copied_image = true;
        return *it;
    });
}

// Takes the whole artifact rather than an id, so an upload that ends after its entry was dropped
// or removed still gets an updated artifact back. Such an artifact is not put into the list again.
Result<ScreenshotArtifact> ScreenshotArtifactStore::set_upload_state(ScreenshotArtifact artifact,
                                                                     ScreenshotUploadState state) {
    return list_.with([&](ArtifactList& list) -> ScreenshotArtifact {
        auto it = find_in(list.items, artifact.artifact_id);
        // The stored entry wins over the caller's copy, which may be older: a copied_image flag
        // set during the upload is kept.
        ScreenshotArtifact current = it != list.items.end() ? *it : std::move(artifact);
        // Uploaded is final: a late "uploading" or "failed" returns the artifact unchanged, with
        // its share URL.
        if (is_uploaded(current.upload_state)) return current;
        if (const auto* u = std::get_if<UploadUploaded>(&state)) {
            current.actions.uploaded = true;
            // Copied while state is still intact, as u points into it and the move below empties
            // it.
            current.share_url = u->share_url;
        }
        current.upload_state = std::move(state);
        if (it != list.items.end()) *it = current;
        return current;
    });
}

Result<ScreenshotArtifact> ScreenshotArtifactStore::mark_upload_failed(std::string_view id, std::string error) {
    return list_.with([&](ArtifactList& list) -> Result<ScreenshotArtifact> {
        auto it = find_in(list.items, id);
        if (it == list.items.end()) return fail(std::string(kNotFound));
        // If the upload had already succeeded, the error is dropped and the call still returns the
        // uploaded artifact.
        if (!is_uploaded(it->upload_state)) it->upload_state = UploadFailed{std::move(error)};
        return *it;
    });
}

Result<std::vector<std::string>> ScreenshotArtifactStore::unindexed() const {
    return list_.with([](const ArtifactList& list) {
        std::vector<std::string> out;
        // Walks the list rather than the set, because the set is sorted by id and the result
        // should run newest first.
        for (const auto& a : list.items)
            if (list.unindexed.contains(a.artifact_id)) out.push_back(a.artifact_id);
        return out;
    });
}

Result<std::size_t> ScreenshotArtifactStore::retry_library() {
    return list_.with([&](ArtifactList& list) { return retry_locked(list); });
}

// The caller must already hold the list's lock; insert calls this directly because going through
// retry_library would enter the guard a second time.
std::size_t ScreenshotArtifactStore::retry_locked(ArtifactList& list) {
    std::size_t taken = 0;
    if (!library_) return taken;
    // A refusal does not end the loop. With three ids waiting and one refused again, the result is
    // 2 and one id stays. Erasing from the set does not disturb this loop, which runs over the
    // deque.
    for (const auto& a : list.items) {
        if (!list.unindexed.contains(a.artifact_id)) continue;
        if (library_({a.artifact_id, a.file_name, a.created_at, a.temp_file()})) {
            list.unindexed.erase(a.artifact_id);
            ++taken;
        }
    }
    return taken;
}

}  // namespace quillo::desktop::screenshot_artifacts
