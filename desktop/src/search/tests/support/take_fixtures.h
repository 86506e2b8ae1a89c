// Takes as the capture program leaves them (a manifest and empty segment files), JPEG frames of
// a chosen size, and stand-ins for the capture program's frame extraction written as scripts.
#pragma once

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

namespace quillo::desktop::testing {

namespace fs = std::filesystem;

// Builds the files that video tests feed to the code under test. A TakeSpec is turned into a
// manifest by manifest_json, and write_take puts that manifest on disk with a small file for each
// key it lists. The other half makes inputs for extraction: write_jpeg draws frames, and
// write_extractor writes a script that hands such frames over and prints a prepared answer. The
// defaults describe a complete 30 second take with three video segments and no audio.
struct TakeSpec {
    std::string created_at = "2026-03-01T10:20:30.512Z";
    double duration = 30;
    int segments = 3;
    bool audio = false;
    bool thumbnail = false;
    std::optional<std::string> title;
};

// Creates missing parent folders and replaces an existing file. The default content is one byte,
// which agrees with the "bytes" value of 1 in manifest_json.
inline void write_file(const fs::path& p, const std::string& bytes = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline nlohmann::ordered_json manifest_json(const TakeSpec& spec) {
    nlohmann::ordered_json m;
    m["manifestVersion"] = 1;
    m["state"] = "complete";
    m["createdAt"] = spec.created_at;
    m["totalDuration"] = spec.duration;
    m["initSegmentKey"] = "segments/video/init.mp4";
    m["playlistKey"] = "segments/playlist.m3u8";
    auto segments = nlohmann::ordered_json::array();
    // Names count from 1 and indexes from 0, so i = 0 gives segment_001.m4s with index 0. Each
    // segment says 2 seconds whatever spec.duration is: the defaults list 6 seconds of segments
    // under a total of 30.
    for (int i = 0; i < spec.segments; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "segments/video/segment_%03d.m4s", i + 1);
        segments.push_back({{"key", key}, {"index", i}, {"duration", 2.0}, {"bytes", 1}});
    }
    m["segments"] = segments;
    if (spec.audio) {
        m["audio"] = {{"initSegmentKey", "segments/audio/init.mp4"}, {"playlistKey", "segments/audio/playlist.m3u8"}};
        // The nested braces make an array holding one object with a single "key" member.
        m["audioSegments"] = nlohmann::ordered_json::array({{{"key", "segments/audio/segment_001.m4s"}}});
    }
    if (spec.title) m["title"] = *spec.title;
    return m;
}

// The take folder with every file its manifest lists.
inline fs::path write_take(const fs::path& recordings, const std::string& id, const TakeSpec& spec = {},
                           std::optional<nlohmann::ordered_json> manifest = std::nullopt) {
    // A manifest passed in replaces the one made from spec, but spec.thumbnail still decides about
    // the thumbnail.
    const fs::path take = recordings / id;
    const auto m = manifest ? *manifest : manifest_json(spec);
    std::set<std::string> written;
    // Values that are not strings are skipped, and a key listed twice is written once, so a test
    // can pass a malformed or repeating manifest.
    auto touch = [&](const nlohmann::ordered_json& v) {
        if (v.is_string() && written.insert(v.get<std::string>()).second) write_file(take / v.get<std::string>());
    };
    // The manifest is const, and reading an absent member of a const JSON object with [] is
    // undefined, so contains comes first.
    if (m.contains("initSegmentKey")) touch(m["initSegmentKey"]);
    if (m.contains("playlistKey")) touch(m["playlistKey"]);
    if (m.contains("segments") && m["segments"].is_array())
        for (const auto& s : m["segments"])
            if (s.is_object() && s.contains("key")) touch(s["key"]);
    // A manifest that has "audio" must hold both keys inside it, as they are read without a check.
    if (m.contains("audio")) {
        touch(m["audio"]["initSegmentKey"]);
        touch(m["audio"]["playlistKey"]);
    }
    if (m.contains("audioSegments"))
        for (const auto& s : m["audioSegments"]) touch(s["key"]);
    if (spec.thumbnail) write_file(take / "thumbnail.jpg", "jpeg");
    write_file(take / "manifest.json", m.dump(2));
    return take;
}

// A grey JPEG of width x height.
inline void write_jpeg(const fs::path& to, int width, int height) {
    fs::create_directories(to.parent_path());
    std::FILE* out = std::fopen(to.c_str(), "wb");
    ASSERT_NE(out, nullptr) << to;
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    // The standard libjpeg error handler ends the process on a fatal error, so bad sizes stop the
    // whole test program.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so it has to be set before this call.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    // One grey component means one byte per pixel, so a row is width bytes; the same row is
    // written for every line.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width), 128);
    while (info.next_scanline < info.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    // Finishing flushes the remaining data to the stream. The library does not close the stream,
    // so fclose comes last.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(out);
}

// An executable shell script at path.
inline fs::path write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A stand-in extractor: copies the JPEGs of frames_dir into --output-dir and prints answer
// ($OUT in it is the output folder). Before that it runs before (a shell snippet).
inline fs::path write_extractor(const fs::path& path, const fs::path& frames_dir, const std::string& answer,
                                const std::string& before = "") {
    // The loop shifts one argument at a time and keeps the one after --output-dir. A failed copy
    // is silent and the answer is still printed, which allows an empty frames_dir. The answer sits
    // in single quotes, so it must not contain one itself.
    return write_script(path, "out=\"\"\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --output-dir ]; then out=\"$2\"; fi\n"
                              "  shift\ndone\n" + before + "\ncp \"" + frames_dir.string() + "\"/* \"$out\"/ 2>/dev/null\n"
                              "printf '%s\\n' '" + answer + "'");
}

}  // namespace quillo::desktop::testing
