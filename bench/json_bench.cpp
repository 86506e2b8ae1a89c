// JSON reader and writers on a take manifest with 200 segments, beside nlohmann's own parse and
// dump of the same document.
#include <benchmark/benchmark.h>

#include <string>

#include "quillo/common/json.h"

namespace {

// Benchmarks a JSON library against nlohmann on one generated document, in pairs that do the same
// job: indented writing, compact writing, parsing, and parsing into records. The document is built
// once in insertion order, copied into a key-sorted form, and dumped from that form to the text
// that the parse benchmarks read. These three live in function-local statics, each created on
// first use from the one before it. Every benchmark reports bytes per second through one helper,
// so the two sides of a pair can be compared directly.
nlohmann::ordered_json manifest() {
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (int i = 0; i < 200; ++i) {
        // Values vary with i so that the numbers differ in length and digits: i = 6 gives a
        // duration of 2.1999998, and i = 199 gives 1,313,083 bytes. The key is padded to three
        // digits, as in segment_007.m4s.
        segments.push_back({{"index", i},
                            {"key", fmt::format("segments/video/segment_{:03}.m4s", i)},
                            {"duration", 2.0 + (i % 7) * 0.0333333},
                            {"bytes", 1'250'000 + i * 317},
                            {"earliestPresentationTime", i * 2.0333333}});
    }
    return {{"manifestVersion", 1},
            {"createdAt", "2025-03-01T10:20:30.512Z"},
            {"state", "complete"},
            {"initSegmentKey", "segments/video/init.mp4"},
            {"playlistKey", "segments/playlist.m3u8"},
            {"preferredSegmentDuration", 2.0},
            {"totalDuration", 406.66666},
            {"totalBytes", 256'000'000},
            {"video",
             {{"source", "display"}, {"codec", "h264"}, {"container", "fmp4"}, {"width", 2560}, {"height", 1440},
              {"framesPerSecond", 30}, {"hasAudio", false}}},
            {"segments", segments},
            {"notes", {"Recorded with the screen capture pipeline.", "Segments are fragmented MP4 files."}}};
}

const nlohmann::ordered_json& doc() {
    static const nlohmann::ordered_json d = manifest();
    return d;
}
const nlohmann::json& sorted_doc() {
    // nlohmann::json keeps object keys in a sorted map, so this conversion is a deep copy that
    // also reorders the keys at every level.
    static const nlohmann::json d = doc();
    return d;
}
const std::string& text() {
    static const std::string t = sorted_doc().dump(2);
    return t;
}

// n is the size of one iteration's document, so the total is iterations times n. The writers pass
// the size of their last output, which stands for all of them because the input never changes.
void set_bytes(benchmark::State& s, size_t n) { s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n)); }

void BM_WriteSortedPretty(benchmark::State& s) {
    size_t n = 0;
    for (auto _ : s) {
        // The input is in insertion order, so any reordering of keys falls inside the timed call.
        // The nlohmann counterpart starts from keys that are already sorted.
        auto out = quillo::json::write_sorted_pretty(doc());
        n = out->size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(s, n);
}
void BM_NlohmannDumpPretty(benchmark::State& s) {
    size_t n = 0;
    for (auto _ : s) {
        auto out = sorted_doc().dump(2);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(s, n);
}
void BM_WriteCompact(benchmark::State& s) {
    size_t n = 0;
    for (auto _ : s) {
        auto out = quillo::json::write_compact(doc());
        n = out->size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(s, n);
}
void BM_NlohmannDumpCompact(benchmark::State& s) {
    size_t n = 0;
    for (auto _ : s) {
        // Uses the insertion-ordered document, the same input as the other compact writer.
        auto out = doc().dump();
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(s, n);
}
void BM_Parse(benchmark::State& s) {
    for (auto _ : s) {
        auto v = quillo::json::parse(text());
        benchmark::DoNotOptimize(v);
    }
    set_bytes(s, text().size());
}
void BM_NlohmannParse(benchmark::State& s) {
    for (auto _ : s) {
        auto v = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(v);
    }
    set_bytes(s, text().size());
}

struct Segment {
    uint64_t index;
    std::string key;
    double duration;
    int64_t bytes;
    // Optional for the record reader only; the nlohmann loop requires the key, and the generated
    // manifest has it in every segment.
    std::optional<double> earliest;
};

quillo::Result<std::vector<Segment>> read_segments(const quillo::json::Value& v) {
    auto o = TRY(v.object("struct MediaManifest"));
    const quillo::json::Value* list = TRY(o.value("segments"));
    return list->items([](const quillo::json::Value& e) -> quillo::Result<Segment> {
        auto r = TRY(e.object("struct Segment"));
        // Fields are filled by position and read from left to right, so a change to the order of
        // Segment's members must be repeated here and in the nlohmann loop.
        return Segment{TRY(r.required<uint64_t>("index")), TRY(r.required<std::string>("key")),
                       TRY(r.required<double>("duration")), TRY(r.required<int64_t>("bytes")),
                       TRY(r.optional<double>("earliestPresentationTime"))};
    });
}

void BM_ParseAndReadRecord(benchmark::State& s) {
    for (auto _ : s) {
        auto v = quillo::json::parse(text());
        auto segs = read_segments(*v);
        benchmark::DoNotOptimize(segs);
    }
    set_bytes(s, text().size());
}
void BM_NlohmannParseAndGet(benchmark::State& s) {
    for (auto _ : s) {
        auto j = nlohmann::json::parse(text());
        std::vector<Segment> segs;
        // at() throws when a key is absent, where the other reader returns a Result.
        for (const auto& e : j.at("segments"))
            segs.push_back(Segment{e.at("index").get<uint64_t>(), e.at("key").get<std::string>(),
                                   e.at("duration").get<double>(), e.at("bytes").get<int64_t>(),
                                   e.at("earliestPresentationTime").get<double>()});
        benchmark::DoNotOptimize(segs);
    }
    set_bytes(s, text().size());
}

}  // namespace

BENCHMARK(BM_WriteSortedPretty);
BENCHMARK(BM_NlohmannDumpPretty);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_NlohmannDumpCompact);
BENCHMARK(BM_Parse);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_ParseAndReadRecord);
BENCHMARK(BM_NlohmannParseAndGet);
