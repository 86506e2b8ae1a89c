// Shared fixtures of the recording writer tests: a temporary folder, synthetic screen frames
// and tones, the ffmpeg/ffprobe command-line tools, and a check of the fragment boxes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "take/mp4-boxes.h"
#include "types/MediaSamples.h"

namespace quillo::capture::mediatest {

namespace fs = std::filesystem;

// Makes test input and examines the MP4 data that comes out, along two separate paths. One path
// puts a command line through run() and works on the printed text, as probePackets() does with
// ffprobe. The other walks the boxes in memory: expectReadableFragment() checks the layout
// strictly, while fragmentSamples() takes the layout as given and only extracts times and key
// flags. sampleText() then writes such a sample in the comma-separated form of the ffprobe lines.
// Apart from the folder a TempDir holds, nothing is kept between calls.
inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kMs = 1'000'000;

// The folder lives as long as this object, so whatever uses files in it must finish before the
// object goes out of scope. When the folder cannot be made, path stays empty.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string of our own
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "quillo-mp4-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made) path = made;
    }
    ~TempDir() {
        if (std::getenv("QUILLO_KEEP_TEST_TMP")) return;  // for looking at a failed run
        // With an error code, remove_all reports a failed removal there and not by a filesystem
        // exception, which must not leave a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct CommandResult {
    // Stays -1 when the pipe could not be opened, and is set to -1 when the shell did not exit
    // normally, so 0 means a real successful exit.
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line built by the test from fixed words and temporary paths.
inline CommandResult run(const std::string& command) {
    CommandResult r;
    // The redirection is appended to the text, so in a list or pipeline it covers only the last
    // command.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    // The output has been read to its end by now; closing earlier could cut off a command that is
    // still writing. pclose waits for the shell and returns a wait status, which has to be
    // unpacked to get the exit code.
    int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes keep spaces and dollar signs literal for the shell. The path itself must not
// contain a single quote, which would end the quoting.
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares must check for existence itself.
inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held before. Binary mode keeps box bytes unchanged.
inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A screen-like picture: a flat desktop, a window and a marker whose place follows `step`.
inline std::shared_ptr<PixelBuffer> syntheticScreen(int width, int height, int step,
                                                    std::uint8_t r = 40, std::uint8_t g = 90, std::uint8_t b = 160) {
    auto p = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are found by stride and not by width * 4, because a buffer may pad its rows.
        std::uint8_t* row = p->bytes.data() + static_cast<std::size_t>(y) * p->stride;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = row + x * 4;
            // For 320x240 the window covers columns 41 to 279 and rows 41 to 199; both comparisons
            // are strict.
            bool window = x > width / 8 && x < width * 7 / 8 && y > height / 6 && y < height * 5 / 6;
            // Bytes lie in the order blue, green, red, alpha, so the r argument goes to the third
            // byte.
            px[0] = window ? 235 : b;
            px[1] = window ? 235 : g;
            px[2] = window ? 235 : r;
            px[3] = 255;
        }
    }
    // The marker is a tenth of the width, at least 8 pixels. Nothing clips it when it is drawn, so
    // both sides of the picture must be at least this size.
    int size = std::max(8, width / 10);
    // The place wraps before the marker would cross the edge. At 320x240 the size is 32 and mx
    // runs from 0 to 287: step 1 gives (7, 3), step 42 gives 294 % 288 = 6 and 126. The max keeps
    // the divisor from being zero when the marker fills the side. step must not be negative, or
    // the remainder would be too.
    int mx = (step * 7) % std::max(1, width - size);
    int my = (step * 3) % std::max(1, height - size);
    for (int y = my; y < my + size; ++y)
        for (int x = mx; x < mx + size; ++x) {
            std::uint8_t* px = p->bytes.data() + static_cast<std::size_t>(y) * p->stride + x * 4;
            px[0] = 20, px[1] = 20, px[2] = 200;
        }
    return p;
}

// A sine tone: `frames` stereo frames at 48 kHz starting at sample `first`.
inline std::vector<float> tone(std::int64_t first, std::int64_t frames, int channels = 2, double hz = 440) {
    // Samples are interleaved, with the same value in each channel. The phase comes from first +
    // i, so blocks asked for with first = 0, 1600, 3200 join without a jump.
    std::vector<float> out(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * static_cast<double>(first + i) / 48000.0));
        for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(i * channels + c)] = v;
    }
    return out;
}

// Returns 0 when the output does not begin with a number, which includes an error message, as
// run() mixes both streams. The exit status is not looked at, so 0 may mean failure.
inline double probeDouble(const std::string& command) {
    auto r = run(command);
    return std::atof(r.output.c_str());
}

// Packets of the stream as "pts_time,duration_time,flags" lines.
inline std::vector<std::string> probePackets(const fs::path& input, const std::string& stream = "v:0") {
    // p=0 drops the section name from the start of each line. A message from ffprobe itself would
    // appear among the returned lines, because run() merges standard error.
    auto r = run("ffprobe -v error -select_streams " + stream +
                 " -show_entries packet=pts_time,duration_time,flags -of csv=p=0 " + quoted(input));
    std::vector<std::string> lines;
    std::stringstream s(r.output);
    for (std::string line; std::getline(s, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Checks one media segment against the layout the take's read-back side accepts: moof/mdat
// pairs, one traf per moof with one tfhd and tfdt and at least one trun, only the accepted
// flag bits, and every sample inside an mdat payload.
inline void expectReadableFragment(const std::string& bytes, std::uint32_t trackId, const std::string& what) {
    // Adds the caller's label to failures reported below. A failed ASSERT leaves only this
    // function; the calling test goes on unless it checks for fatal failures.
    SCOPED_TRACE(what);
    using mp4::be32;
    auto top = mp4::boxes(bytes);
    ASSERT_TRUE(top.has_value()) << top.error().message;
    std::vector<mp4::Box> moofs;
    for (const auto& b : *top)
        if (b.type == "moof") moofs.push_back(b);
    ASSERT_FALSE(moofs.empty());
    for (const auto& moof : moofs) {
        std::vector<mp4::Box> mdats;
        bool after = false;
        for (const auto& b : *top) {
            // The box offset identifies the current moof in the top-level list. From there, mdat
            // boxes are collected up to the next moof, so in moof, mdat, moof, mdat the first moof
            // owns only the first mdat.
            if (b.offset == moof.offset) { after = true; continue; }
            if (!after) continue;
            if (b.type == "moof") break;
            if (b.type == "mdat") mdats.push_back(b);
        }
        ASSERT_FALSE(mdats.empty());
        auto inner = mp4::boxes(bytes, moof.payloadBegin, moof.end);
        ASSERT_TRUE(inner.has_value());
        int trafs = 0;
        for (const auto& traf : *inner) {
            if (traf.type != "traf") continue;
            ++trafs;
            auto parts = mp4::boxes(bytes, traf.payloadBegin, traf.end);
            ASSERT_TRUE(parts.has_value());
            int tfhds = 0, tfdts = 0, truns = 0;
            // Data offsets count from the first byte of the moof unless the tfhd carries its own
            // base.
            std::uint64_t base = moof.offset;
            std::uint32_t defaultDuration = 0, defaultSize = 0;
            for (const auto& p : *parts) {
                if (p.type == "tfhd") {
                    ++tfhds;
                    std::uint32_t vf = be32(bytes, p.payloadBegin);
                    // The mask spans the whole word, so it also demands version 0 in the top byte.
                    EXPECT_EQ(vf & ~0x02003Bu, 0u) << "tfhd flags " << std::hex << vf;
                    EXPECT_EQ(be32(bytes, p.payloadBegin + 4), trackId);
                    // Skips the version word and the track id. The optional fields follow in the
                    // order of their flag bits, so the position must move past unused ones too.
                    // With flags 0x020038 three fields follow and the payload is 8 + 12 = 20
                    // bytes.
                    std::size_t at = p.payloadBegin + 8;
                    if (vf & 0x1) { base = (std::uint64_t(be32(bytes, at)) << 32) | be32(bytes, at + 4); at += 8; }
                    if (vf & 0x2) at += 4;
                    if (vf & 0x8) { defaultDuration = be32(bytes, at); at += 4; }
                    if (vf & 0x10) { defaultSize = be32(bytes, at); at += 4; }
                    if (vf & 0x20) at += 4;
                    EXPECT_EQ(at, p.end) << "tfhd length";
                } else if (p.type == "tfdt") {
                    ++tfdts;
                    std::uint32_t vf = be32(bytes, p.payloadBegin);
                    EXPECT_TRUE(vf == 0 || vf == 0x01000000u);
                    // Version 0 carries a 32-bit time and version 1 a 64-bit one, each after the
                    // 4-byte version word.
                    EXPECT_EQ(p.end - p.payloadBegin, vf ? 12u : 8u);
                }
            }
            // Runs are read in a second pass, so the tfhd base and defaults are known wherever
            // that box stands.
            for (const auto& p : *parts) {
                if (p.type != "trun") continue;
                ++truns;
                std::uint32_t vf = be32(bytes, p.payloadBegin);
                // Allows version 0 or 1 along with the accepted field bits.
                EXPECT_EQ(vf & ~0x01000F05u, 0u) << "trun flags " << std::hex << vf;
                std::uint32_t count = be32(bytes, p.payloadBegin + 4);
                EXPECT_GE(count, 1u);
                std::size_t at = p.payloadBegin + 8;
                std::uint64_t data = base;
                // The offset is signed. Each run starts again from base, not from where the run
                // before it ended.
                if (vf & 0x1) { data = base + static_cast<std::int32_t>(be32(bytes, at)); at += 4; }
                if (vf & 0x4) at += 4;
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t duration = defaultDuration, size = defaultSize;
                    if (vf & 0x100) { duration = be32(bytes, at); at += 4; }
                    if (vf & 0x200) { size = be32(bytes, at); at += 4; }
                    if (vf & 0x400) at += 4;
                    if (vf & 0x800) at += 4;
                    EXPECT_GT(duration, 0u);
                    EXPECT_GT(size, 0u);
                    bool inside = false;
                    // A sample must lie whole within one mdat; ending exactly at the box's end is
                    // allowed, and the next box's header is not.
                    for (const auto& m : mdats) inside |= data >= m.payloadBegin && data + size <= m.end;
                    EXPECT_TRUE(inside) << "sample " << i << " outside the media data";
                    data += size;
                }
                // Catches a sample count or flag bits that disagree with the real length of the
                // box.
                EXPECT_EQ(at, p.end) << "trun length";
            }
            EXPECT_EQ(tfhds, 1);
            EXPECT_EQ(tfdts, 1);
            EXPECT_GE(truns, 1);
        }
        EXPECT_EQ(trafs, 1);
    }
}

struct FragmentSample {
    std::uint64_t time = 0;  // decode time in track ticks (presentation time: no reordering)
    std::uint32_t duration = 0;
    bool sync = false;
};

// The samples of a media segment, read from its own boxes.
inline std::vector<FragmentSample> fragmentSamples(const std::string& bytes) {
    using mp4::be32;
    // Input that cannot be split into boxes gives an empty list and no test failure. Only the
    // first traf of each moof is read.
    std::vector<FragmentSample> out;
    auto top = mp4::boxes(bytes);
    if (!top) return out;
    for (const auto& moof : *top) {
        if (moof.type != "moof") continue;
        auto traf = mp4::first(mp4::boxes(bytes, moof.payloadBegin, moof.end).value_or(std::vector<mp4::Box>{}), "traf");
        if (!traf) continue;
        auto parts = mp4::boxes(bytes, traf->payloadBegin, traf->end).value_or(std::vector<mp4::Box>{});
        // These start afresh for each moof. Defaults from the initialisation segment are not
        // available here, so a duration that neither tfhd nor trun states comes out as 0.
        std::uint32_t defaultDuration = 0, defaultFlags = 0;
        std::uint64_t time = 0;
        for (const auto& p : parts) {
            if (p.type == "tfhd") {
                std::uint32_t vf = be32(bytes, p.payloadBegin);
                std::size_t at = p.payloadBegin + 8;
                if (vf & 0x1) at += 8;
                if (vf & 0x2) at += 4;
                if (vf & 0x8) { defaultDuration = be32(bytes, at); at += 4; }
                if (vf & 0x10) at += 4;
                // The last optional field, so the position need not move on.
                if (vf & 0x20) defaultFlags = be32(bytes, at);
            } else if (p.type == "tfdt") {
                bool v1 = be32(bytes, p.payloadBegin) != 0;
                time = v1 ? (std::uint64_t(be32(bytes, p.payloadBegin + 4)) << 32) | be32(bytes, p.payloadBegin + 8)
                          : be32(bytes, p.payloadBegin + 4);
            }
        }
        for (const auto& p : parts) {
            if (p.type != "trun") continue;
            std::uint32_t vf = be32(bytes, p.payloadBegin);
            std::uint32_t count = be32(bytes, p.payloadBegin + 4);
            std::size_t at = p.payloadBegin + 8;
            if (vf & 0x1) at += 4;
            std::optional<std::uint32_t> firstFlags;
            if (vf & 0x4) { firstFlags = be32(bytes, at); at += 4; }
            for (std::uint32_t i = 0; i < count; ++i) {
                FragmentSample sample;
                sample.duration = defaultDuration;
                // A sample's own flags, read below, win over the first-sample flags, which win
                // over the tfhd default.
                std::uint32_t flags = (i == 0 && firstFlags) ? *firstFlags : defaultFlags;
                if (vf & 0x100) { sample.duration = be32(bytes, at); at += 4; }
                if (vf & 0x200) at += 4;
                if (vf & 0x400) { flags = be32(bytes, at); at += 4; }
                if (vf & 0x800) at += 4;
                sample.time = time;
                // The bit marks a sample that is not a sync sample, so 0x01010000 is a non-key
                // sample and 0x02000000 a key one. Flags stated nowhere are 0 and count as key.
                sample.sync = (flags & 0x00010000u) == 0;
                // Time runs on across the runs of one traf: a tfdt of 3000 with durations of 20
                // gives 3000, 3020, 3040.
                time += sample.duration;
                out.push_back(sample);
            }
        }
    }
    return out;
}

// "time,duration,K" (or "_" for a non-key sample) in seconds with six decimals.
inline std::string sampleText(const FragmentSample& s, double timescale) {
    // With a timescale of 600, time 3020 and duration 20 on a key sample give
    // "5.033333,0.033333,K".
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.6f,%.6f,%s", static_cast<double>(s.time) / timescale,
                  static_cast<double>(s.duration) / timescale, s.sync ? "K" : "_");
    return buf;
}

// The track id of an initialisation segment's only track (tkhd version 0 or 1).
inline std::uint32_t trackIdOf(const std::string& init) {
    auto tkhd = mp4::find(init, {"moov", "trak", "tkhd"});
    // 0 stands for a missing or unreadable tkhd; MP4 does not use it as a track id.
    if (!tkhd || !*tkhd) return 0;
    std::uint32_t vf = mp4::be32(init, (*tkhd)->payloadBegin);
    // The id follows the version word and two timestamps: 4 + 4 + 4 = 12 bytes in version 0, 4 + 8
    // + 8 = 20 in version 1.
    return mp4::be32(init, (*tkhd)->payloadBegin + ((vf >> 24) == 1 ? 20 : 12));
}

}  // namespace quillo::capture::mediatest
