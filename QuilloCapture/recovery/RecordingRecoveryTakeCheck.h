// Whether a take folder already holds a complete, self-consistent take: its manifest against
// the saved initialisation segments, fragments and playlists. Recovery leaves such a take alone.
#pragma once

#include <filesystem>
#include <vector>

#include "quillo/common/result.h"
#include "recovery/RecordingRecoveryFragments.h"
#include "take/Manifest.h"

namespace quillo::capture::RecordingRecovery {

inline constexpr std::uint64_t kManifestReadLimit = 8 * 1024 * 1024;

// Whether the text of the playlist at key (relative to the take) is one this take's writer made
// for manifest m: valid UTF-8, "#EXTM3U" first, ended or a master playlist, naming every entry.
bool playlistTextMatches(std::string_view text, const std::string& key, const MediaManifest& m);
// True only when every test passes; never fails and changes nothing.
bool hasValidManifest(const std::filesystem::path& root);

// One track's manifest segment list against the fragment files: positions, names, sizes,
// durations and presentation times within one tick, decode ranges without overlap.
Status validateManifestSegments(const std::vector<MediaManifest::Segment>& segments, const Track& track,
                                const std::filesystem::path& root);

}  // namespace quillo::capture::RecordingRecovery
