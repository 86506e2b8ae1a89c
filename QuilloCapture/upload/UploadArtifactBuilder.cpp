/*
 * Turns a take folder and the API's upload instructions into an ordered list of objects to send.
 * Keys are first normalised to relative form, then Placement looks each file up in the folder,
 * joins the prefix on and adds it unless it was placed or uploaded before. The final build takes
 * its files from manifest.json and treats a missing one as an error; the background build takes
 * planned and newly discovered files and skips those that are absent. Both check the finished list
 * against the upload contract before returning it, so one bad key fails the whole build.
 */
#include "upload/UploadArtifactBuilder.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "take/MediaManifestReading.h"
#include "take/RecordingRecoveryFileAccess.h"

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

// The trailing slash is part of the test: "segmentsX/a" and a bare "segments" both fail it.
constexpr std::string_view kSegmentsPrefix = "segments/";

// The ranges are plain ASCII, so the locale has no influence and the bytes of a multi-byte UTF-8
// character are refused. Since the dot is allowed, "." and ".." would pass here;
// normalizeObjectRelativeKey refuses them before it asks.
bool allowedPart(std::string_view part) {
    // The whole part, character by character: a pattern's "$" would also let a final line
    // break through.
    if (part.empty()) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '=' || c == '@' || c == '-';
    });
}

// Callers pass the key as they received it, so the message shows the text that was in the manifest
// and not its normalised form.
std::unexpected<Error> outsideSegments(std::string_view key) {
    return fail("Local artifact key must point inside segments/: {}", key);
}

Result<std::string> segmentEntryKey(std::string_view key) {
    auto normal = TRY(normalizeObjectRelativeKey(key));
    if (!normal.starts_with(kSegmentsPrefix)) return outsideSegments(key);
    return normal;
}

// Joins with exactly one slash and normalises nothing, so relative must be normalised already.
// Prefix "rec/1" and "segments/a.m4s" give "rec/1/segments/a.m4s".
std::string objectKey(std::string_view prefix, std::string_view relative) {
    return fmt::format("{}/{}", prefix, relative);
}

// One build's list and the keys it has placed.
struct Placement {
    // These three are references, so the caller's folder, instructions and key set must outlive
    // the Placement.
    const fs::path& root;
    const std::string& prefix;
    const UploadedKeySet& alreadyUploaded;
    std::vector<UploadArtifact> list;
    UploadedKeySet placed;

    // Adds one file at most once. The file is looked up before alreadyUploaded is consulted, so
    // with missingIsError set a file that was uploaded earlier must still exist locally. A
    // directory at the file's name counts as missing, while a link or special file is an error in
    // both modes.
    Status place(const std::string& relative, bool missingIsError) {
        std::string o = objectKey(prefix, relative);
        if (placed.contains(o)) return {};
        auto kind = TRY(RecordingRecovery::lookup(root, relative));
        switch (kind) {
            case RecordingRecovery::EntryKind::missing:
            case RecordingRecovery::EntryKind::directory:
                if (missingIsError) return fail("Local artifact file is missing: {}", relative);
                return {};
            case RecordingRecovery::EntryKind::symlink:
            case RecordingRecovery::EntryKind::other:
                // Never follow a link out of the take folder.
                return fail("Local artifact file must be a regular file without symbolic links: {}", relative);
            case RecordingRecovery::EntryKind::regular:
                break;
        }
        // An uploaded key is left out of the list but still recorded as placed, so a later mention
        // of it skips the lookup.
        if (!alreadyUploaded.contains(o))
            list.push_back(UploadArtifact{UploadArtifact::File{root, relative}, o, relative});
        placed.insert(o);
        return {};
    }
};

// Checks just the objects about to be sent. Keys left out because they were uploaded before are
// not checked again.
Status checkContract(const std::vector<UploadArtifact>& list, const UploadInstructions& instructions,
                     UploadKeyPatternLimits limits) {
    auto validator = TRY(UploadInstructionsValidator::make(instructions, limits));
    for (const auto& a : list) TRY(validator.validate(a.key));
    return {};
}

}  // namespace

// Brings a key to one spelling so that equal files compare equal: "\segments\v\a.m4s/" becomes
// "segments/v/a.m4s". Outer slashes are forgiven, inner empty parts are not, so "segments//a.m4s"
// fails.
Result<std::string> normalizeObjectRelativeKey(std::string_view k) {
    std::string s(k);
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t first = s.find_first_not_of('/');
    // A key of slashes alone, or an empty one, becomes empty here. The split below then yields one
    // empty part, which is refused.
    if (first == std::string::npos) s.clear();
    else s = s.substr(first, s.find_last_not_of('/') - first + 1);
    // The parts are views into s, so s must not change until the checks are done.
    std::vector<std::string_view> parts;
    std::string_view rest = s;
    while (true) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (auto p : parts)
        if (p.empty()) return fail("Local artifact key must contain non-empty path segments: {}", k);
    // Dot parts are tested first because allowedPart would accept them. "..." is an ordinary name
    // and passes.
    for (auto p : parts) {
        if (p == "." || p == "..") return fail("Local artifact key cannot contain relative path segments: {}", k);
        if (!allowedPart(p)) return fail("Local artifact key contains an unsupported path segment: {}", k);
    }
    return s;
}

Result<std::string> normalizeLocalArtifactKey(std::string_view k) {
    auto normal = TRY(normalizeObjectRelativeKey(k));
    if (!normal.starts_with(kSegmentsPrefix)) return outsideSegments(k);
    return normal;
}

// The character after the prefix must be a slash, so with prefix "rec/1" the key "rec/10/a" is
// refused although it starts with the same text. "rec/1/" gets past this test but leaves an empty
// relative key, which normalising refuses.
Result<std::string> relativeObjectKey(std::string_view objectKey, std::string_view prefix) {
    if (!(objectKey.size() > prefix.size() && objectKey.starts_with(prefix) && objectKey[prefix.size()] == '/') &&
        !(objectKey.size() == prefix.size() + 1 && objectKey.starts_with(prefix) && objectKey.back() == '/'))
        return fail("Planned upload key is outside the assigned prefix: {}", objectKey);
    return normalizeObjectRelativeKey(objectKey.substr(prefix.size() + 1));
}

// The set removes repeats and sorts across both lists. buildUploadArtifacts relies on the
// ascending order for its binary search. One planned key outside the prefix fails the whole call.
Result<std::vector<std::string>> plannedRelativeUploadKeys(const UploadInstructions& instructions) {
    std::set<std::string> keys;
    for (const auto* list : {&instructions.plannedUploads.required, &instructions.plannedUploads.optional})
        for (const auto& p : *list) keys.insert(TRY(relativeObjectKey(p.key, instructions.objectPrefix)));
    return std::vector<std::string>(keys.begin(), keys.end());
}

fs::path fileURL(const fs::path& takeFolder, std::string_view relativeKey) {
    return UploadArtifact::File{takeFolder, std::string(relativeKey)}.url();
}

// Works on a copy, because buildUploadArtifacts still needs the local keys of the original to find
// the files. With prefix "rec/1", "segments/v/0.m4s" becomes "rec/1/segments/v/0.m4s". A key
// outside segments/ fails the rewrite.
Result<MediaManifest> rewritingObjectKeys(const MediaManifest& manifest, std::string_view p) {
    MediaManifest out = manifest;
    out.initSegmentKey = objectKey(p, TRY(normalizeLocalArtifactKey(manifest.initSegmentKey)));
    out.playlistKey = objectKey(p, TRY(normalizeLocalArtifactKey(manifest.playlistKey)));
    if (out.audio) {
        out.audio->initSegmentKey = objectKey(p, TRY(normalizeLocalArtifactKey(manifest.audio->initSegmentKey)));
        out.audio->playlistKey = objectKey(p, TRY(normalizeLocalArtifactKey(manifest.audio->playlistKey)));
    }
    for (auto& s : out.segments) s.key = objectKey(p, TRY(segmentEntryKey(s.key)));
    if (out.audioSegments)
        for (auto& s : *out.audioSegments) s.key = objectKey(p, TRY(segmentEntryKey(s.key)));
    return out;
}

// The order of the list is the rewritten manifest, the playlist and initialisation segment, the
// media files and last the planned files outside segments/. An object that was already uploaded
// leaves no entry.
Result<std::vector<UploadArtifact>> UploadArtifactBuilder::buildUploadArtifacts(
    const fs::path& outputDirectory, const APIRecording& session, const UploadInstructions& instructions,
    const UploadedKeySet& alreadyUploadedKeys) const {
    Placement build{outputDirectory, instructions.objectPrefix, alreadyUploadedKeys, {}, {}};
    // Marks the manifest key as taken, so that a planned "manifest.json" met further down does not
    // add the local file beside the rewritten one.
    build.placed.insert(instructions.manifestKey);

    auto fd = TRY(RecordingRecovery::openFile(outputDirectory, "manifest.json"));
    auto text = TRY(files::read_fd_capped(fd.get(), kUploadManifestReadLimit, (outputDirectory / "manifest.json").string()));
    auto manifest = TRY(decodeMediaManifest(text));
    auto rewritten = TRY(rewritingObjectKeys(manifest, instructions.objectPrefix));
    // Rewriting and encoding happen even when the manifest was uploaded before, so a manifest with
    // bad keys still fails the build.
    auto encoded = TRY(encodeManifest(rewritten));
    if (!alreadyUploadedKeys.contains(instructions.manifestKey))
        build.list.push_back(UploadArtifact{std::move(encoded), instructions.manifestKey,
                                            std::string(kRewrittenManifestDescription)});

    TRY(build.place(TRY(normalizeLocalArtifactKey(manifest.playlistKey)), true));
    TRY(build.place(TRY(normalizeLocalArtifactKey(manifest.initSegmentKey)), true));

    std::optional<std::vector<std::string>> planned;
    // With audio, the playlist beside the video initialisation segment is needed too. Its name is
    // derived from the segment's key: "segments/v/init.mp4" gives "segments/v/playlist.m3u8". The
    // manifest has not named this file here, so the instructions must plan it and it must exist.
    if (manifest.video.hasAudio) {
        planned = TRY(plannedRelativeUploadKeys(instructions));
        std::string playlist = manifest.initSegmentKey;
        for (size_t at = 0; (at = playlist.find("/init.mp4", at)) != std::string::npos; at += 15)
            playlist.replace(at, 9, "/playlist.m3u8");
        auto normal = TRY(normalizeObjectRelativeKey(playlist));
        if (!std::binary_search(planned->begin(), planned->end(), normal))
            return fail("Upload instructions do not allow planned local artifact: {}", normal);
        TRY(build.place(normal, true));
    }
    for (const auto& s : manifest.segments) TRY(build.place(TRY(segmentEntryKey(s.key)), true));
    if (manifest.audio) {
        TRY(build.place(TRY(normalizeLocalArtifactKey(manifest.audio->initSegmentKey)), true));
        TRY(build.place(TRY(normalizeLocalArtifactKey(manifest.audio->playlistKey)), true));
        if (manifest.audioSegments)
            for (const auto& s : *manifest.audioSegments) TRY(build.place(TRY(segmentEntryKey(s.key)), true));
    }
    // Computed above already when the video has audio; the list is needed in both cases.
    if (!planned) planned = TRY(plannedRelativeUploadKeys(instructions));
    // Planned files under segments/ are not added here, since the manifest decides which of those
    // belong to the take. An absent file is skipped now and reported by the check of required keys
    // if it was one of them.
    for (const auto& r : *planned)
        if (!r.starts_with(kSegmentsPrefix)) TRY(build.place(r, false));

    TRY(checkContract(build.list, instructions, limits_));

    std::set<std::string> missing;
    // Full object keys are compared, and either an earlier upload or an entry in the list
    // satisfies a required key. Collecting the gaps in a set names them together, sorted and
    // without repeats.
    for (const auto& p : instructions.plannedUploads.required) {
        bool present = alreadyUploadedKeys.contains(p.key) ||
                       std::any_of(build.list.begin(), build.list.end(), [&](const auto& a) { return a.key == p.key; });
        if (!present) missing.insert(p.key);
    }
    if (!missing.empty())
        return fail("Local artifacts are missing required upload key(s): {}", fmt::join(missing, ", "));

    if (session.manifestKey != instructions.manifestKey) return fail("API returned mismatched manifest keys.");
    // list is a member of a local, which return would copy; std::move hands over its storage.
    return std::move(build.list);
}

// Runs while files are still appearing, so absence is not an error: a skipped file is not marked
// as placed and can be picked up by a later call. No check of required keys is made here.
Result<std::vector<UploadArtifact>> UploadArtifactBuilder::buildBackgroundUploadArtifacts(
    const fs::path& outputDirectory, const UploadInstructions& instructions, const UploadedKeySet& alreadyUploadedKeys,
    const std::vector<std::string>& discoveredSegmentObjectKeys) const {
    Placement build{outputDirectory, instructions.objectPrefix, alreadyUploadedKeys, {}, {}};
    // The local manifest.json must never go up under the manifest key: the final build's
    // rewritten copy stands for it, and would be skipped as already uploaded.
    build.placed.insert(instructions.manifestKey);
    // Of the planned files under segments/, initialisation segments alone are taken from the plan.
    // Other segment files come in through the discovered keys.
    for (const auto& r : TRY(plannedRelativeUploadKeys(instructions)))
        if (r.ends_with("/init.mp4") || !r.starts_with(kSegmentsPrefix)) TRY(build.place(r, false));
    // Discovered keys are full object keys. The prefix is taken off to find the file and put back
    // by place().
    for (const auto& key : discoveredSegmentObjectKeys) {
        auto relative = TRY(relativeObjectKey(key, instructions.objectPrefix));
        auto normal = TRY(normalizeObjectRelativeKey(relative));
        if (!normal.starts_with(kSegmentsPrefix)) return outsideSegments(relative);
        TRY(build.place(normal, false));
    }
    TRY(checkContract(build.list, instructions, limits_));
    return std::move(build.list);
}

}  // namespace quillo::capture
