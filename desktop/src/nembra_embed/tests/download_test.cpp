/*
 * Runs the model download against a local HTTPS server that plays the model hub and can be told to
 * answer badly. The fixture makes random files and derives the pins from their hashes and sizes;
 * tests queue odd answers per file, call download, then compare the folder, the ranges asked for,
 * the error text and the time spent in back-off. Back-off is mostly virtual, since the replaced
 * sleep adds up durations instead of waiting. Requests are answered on server threads while the
 * test's thread is inside download, so the answer script sits behind a mutex and the flags are
 * atomic.
 */
#include "nembra_embed/download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "quillo/common/sha256.h"
#include "support/https_test_server.h"
#include "support/temp_home.h"

namespace quillo::nembra_embed::assets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small enough that the larger files need several requests: 5000 bytes take five, 2500 bytes take
// three, the last one for 500.
constexpr std::uint64_t kRange = 1000;
const char* const kWeights = "model-00001-of-00001.safetensors";

// mt19937 yields the same sequence for the same seed on every platform, so the bytes and their
// hash repeat from run to run.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A missing file reads as an empty string, which cannot equal any file the hub serves because none
// of those is empty.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the data is written out before the
// next line runs. The parent folder has to exist already.
void write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// How the fake hub answers one request.
enum class Answer {
    normal,          // 206 with the asked range
    unavailable,     // 503 with a short body
    not_found,       // 404 whose body has two lines
    long_line,       // 429 whose first line is 300 characters long
    wrong_range,     // 206 naming another range
    upper_case,      // 206 whose Content-Range differs only in case
    whole,           // 200 with the whole file, the range ignored
    whole_wrong,     // 200 whose length is not the pinned size
    whole_too_long,  // 200 without a length, one byte more than the file
    short_body,      // 206 with half of the range
    stall,           // 206 that sends part of the range, then waits until released
};

// Starts a fresh hub, folder and set of pins for each test. answer reads content without the
// mutex, so tests may change content only while no download is running.
class FakeHub : public test::TempHomeTest {
protected:
    ModelPins pins{"89abcdef0123456789abcdef0123456789abcdef", {}};
    std::map<std::string, std::string> content;  // what the hub serves
    std::unique_ptr<test::HttpsTestServer> server;
    fs::path folder = temp_home_.home() / "models/nembra";
    fs::path sibling = temp_home_.home() / "sibling";
    std::atomic<bool> cancel{false};
    // Total of the sleeps caught by options(). It is touched only on the thread that runs
    // download, so it needs no lock.
    std::chrono::milliseconds slept{0};

    std::mutex mutex;
    // Each request takes one entry from the front of its file's queue, and an empty queue means
    // Answer::normal.
    std::map<std::string, std::deque<Answer>> script;  // answers per file before the normal ones
    std::atomic<bool> released{false};

    // Hash and size in each pin come from the very bytes the hub serves, so a download succeeds
    // unless a test interferes. The order of the rows is the order of pins.files, and the first
    // request is expected to be for the first row.
    void SetUp() override {
        const std::pair<const char*, std::size_t> rows[] = {
            {"config.json", 300},  {"tokenizer.json", 2500},          {"tokenizer_config.json", 40},
            {"processor_config.json", 50}, {"contextual_head.safetensors", 700}, {kWeights, 5000},
        };
        std::uint32_t seed = 1;
        for (auto [name, size] : rows) {
            content[name] = random_bytes(size, seed++);
            pins.files.push_back({name, sha256::hex(content[name]), size});
        }
        test::HttpsTestServerOptions o;
        // This name has to equal the host in the origin set by options(), or the certificate check
        // would fail.
        o.certificate_names.dns_names = {"hub.test"};
        server = test::HttpsTestServer::start(o).value();
        // The group at the end of the pattern captures the file name, which answer uses to find
        // both the script and the content.
        server->on_get("/tarvenholt-ai/nembra-embed-v2-context-0.6b/resolve/" + pins.revision + "/(.+)",
                       [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }
    void TearDown() override {
        // A stalled answer loops until released is set, so this comes before the server is
        // stopped.
        released = true;
        server->stop();
    }

    void queue(const std::string& name, std::initializer_list<Answer> answers) {
        std::lock_guard lock(mutex);
        for (Answer a : answers) script[name].push_back(a);
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        // The lock covers only the taking of the answer. A stalled answer therefore does not hold
        // it, and other requests and queue can go on.
        Answer a = Answer::normal;
        {
            std::lock_guard lock(mutex);
            if (auto it = script.find(name); it != script.end() && !it->second.empty()) {
                a = it->second.front();
                it->second.pop_front();
            }
        }
        // The hub decides about ranges itself, not the server library.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::string& data = content.at(name);
        // Without a readable Range header these defaults stand and the slice is the whole file.
        // Both ends are inclusive, hence the + 1 below: bytes=0-299 gives 300 bytes.
        std::size_t first = 0, last = data.size() - 1;
        std::string range = req.get_header_value("Range");
        std::sscanf(range.c_str(), "bytes=%zu-%zu", &first, &last);
        last = std::min(last, data.size() - 1);
        std::string slice = data.substr(first, last - first + 1);
        std::string content_range = fmt::format("bytes {}-{}/{}", first, last, data.size());
        res.status = 206;
        switch (a) {
            case Answer::normal: break;
            case Answer::unavailable:
                res.status = 503;
                res.set_content("busy\nretry later", "text/plain");
                return;
            case Answer::not_found:
                res.status = 404;
                res.set_content("Entry not found\r\nsecond line", "text/plain");
                return;
            case Answer::long_line: {
                res.status = 429;
                std::string line;
                // The character takes two bytes in UTF-8, so the line is 300 characters but 600
                // bytes long, which tells a cut by characters from a cut by bytes.
                for (int i = 0; i < 300; ++i) line += "\u00e9";
                res.set_content(line + "\nmore", "text/plain; charset=utf-8");
                return;
            }
            // The body is still the right slice; only the header is off by one, so bytes=0-999 of
            // the weights is answered as bytes 1-999/5000.
            case Answer::wrong_range: content_range = fmt::format("bytes {}-{}/{}", first + 1, last, data.size()); break;
            case Answer::upper_case: content_range = "BYTES" + content_range.substr(5); break;
            case Answer::whole:
                res.status = 200;
                res.set_content(data, "application/octet-stream");
                return;
            case Answer::whole_wrong:
                res.status = 200;
                res.set_content(data.substr(1), "application/octet-stream");
                return;
            case Answer::whole_too_long:
                res.status = 200;
                // A chunked answer carries no Content-Length, so the surplus shows only as the
                // body arrives. For the weights, the call at offset 0 sends 5001 bytes and the
                // call at offset 5001 ends the body.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [body = data + "!"](std::size_t offset, httplib::DataSink& sink) {
                                                     if (offset < body.size()) sink.write(body.data(), body.size());
                                                     else sink.done();
                                                     return true;
                                                 });
                return;
            // Content-Range still names the full range: a request for 1000 bytes gets a header for
            // 1000 and a body of 500.
            case Answer::short_body: slice.resize(slice.size() / 2); break;
            case Answer::stall: {
                // Set here because this case returns before the shared header line at the end.
                res.set_header("Content-Range", content_range);
                // The full length is announced but only half is sent, so the client keeps waiting
                // for the rest. slice is captured by value because the provider runs after answer
                // has returned.
                res.set_content_provider(slice.size(), "application/octet-stream",
                                         [this, slice](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write(slice.data(), slice.size() / 2);
                                             while (!released) std::this_thread::sleep_for(10ms);
                                             return false;
                                         });
                return;
            }
        }
        res.set_header("Content-Range", content_range);
        res.set_content(slice, "application/octet-stream");
    }

    DownloadOptions options() {
        DownloadOptions o;
        o.origin = "https://hub.test";
        o.pins = pins;
        o.sibling_folder = sibling;
        o.range_bytes = kRange;
        o.read_timeout = 5s;
        o.test_ca_file = server->ca_file();
        // Connections meant for hub.test:443 go to the local server's port, while the URL and the
        // certificate check keep the name hub.test.
        o.test_connect_to = {fmt::format("hub.test:443:127.0.0.1:{}", server->port())};
        // Returns at once, so minutes of back-off cost no real time and the total can be compared
        // exactly.
        o.sleep = [this](std::chrono::milliseconds d) { slept += d; };
        return o;
    }

    // Range headers asked for one file, in order.
    std::vector<std::string> ranges_of(const std::string& name) const {
        std::vector<std::string> out;
        // The slash matters: without it, asking for config.json would also match
        // tokenizer_config.json and processor_config.json.
        for (const auto& r : server->requests())
            if (r.path.ends_with("/" + name)) out.push_back(r.header("Range"));
        return out;
    }
    // Complete means that inspect reports Ready, the bytes equal what the hub serves, and neither
    // kind of partial file is left behind.
    void expect_complete() {
        EXPECT_EQ(inspect(folder, pins), ModelAssetsState(Ready{}));
        for (const PinnedFile& f : pins.files) {
            EXPECT_EQ(read(folder / f.name), content[f.name]) << f.name;
            EXPECT_FALSE(fs::exists(folder / (f.name + ".partial"))) << f.name;
            EXPECT_FALSE(fs::exists(folder / (f.name + ".full.partial"))) << f.name;
        }
    }
};

TEST_F(FakeHub, DownloadsInRangesAndWritesTheManifestLast) {
    auto r = download(folder, cancel, options());
    ASSERT_TRUE(r) << r.error().message;
    expect_complete();
    EXPECT_EQ(ranges_of(kWeights),
              (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3999",
                                        "bytes=4000-4999"}));
    EXPECT_EQ(ranges_of("config.json"), (std::vector<std::string>{"bytes=0-299"}));
    auto requests = server->requests();
    // One request per started 1000 bytes, in the order of the pins: sizes 300, 2500, 40, 50, 700
    // and 5000 give 12 in total.
    ASSERT_EQ(requests.size(), 1u + 3 + 1 + 1 + 1 + 5);
    EXPECT_EQ(requests[0].header("User-Agent"), "quillo/0.5.200");
    EXPECT_EQ(requests[0].path, "/tarvenholt-ai/nembra-embed-v2-context-0.6b/resolve/" + pins.revision + "/config.json");
    EXPECT_EQ(slept.count(), 0);

    // Ready already: no request at all.
    server->clear_requests();
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(server->request_count(), 0u);
    EXPECT_TRUE(fs::exists(folder / ".lock"));
}

// The back-off doubles from 2 s with each failure in a row, and the seventh failure ends the call
// without another wait: 2 + 4 + 8 + 16 + 32 + 64 = 126 s. An attempt that brought new bytes starts
// the count again, so two short bodies cost 2 + 2 s where two failures without progress cost 2 + 4
// s. A 404 is not retried at all.
TEST_F(FakeHub, AttemptFailuresAndTheirRetries) {
    struct Case {
        const char* what;
        std::vector<Answer> answers;  // for the weights file
        std::chrono::milliseconds slept;
        std::string error;  // empty: the download completes
    };
    const std::string w = kWeights;
    const Case cases[] = {
        {"a Content-Range in other letter case is fine", {Answer::upper_case}, 0ms, ""},
        {"a wrong Content-Range is retried after 2 s", {Answer::wrong_range}, 2000ms, ""},
        {"a 200 of the pinned length is the whole file", {Answer::whole}, 0ms, ""},
        {"a 200 of another length is retried", {Answer::whole_wrong, Answer::whole_wrong}, 6000ms, ""},
        {"a 200 that sends more than the file is retried", {Answer::whole_too_long}, 2000ms, ""},
        {"a short body resets the count after progress", {Answer::short_body, Answer::short_body}, 4000ms, ""},
        {"503s are retried", {Answer::unavailable, Answer::unavailable, Answer::unavailable}, 14000ms, ""},
        {"seven 503s in a row end the call",
         std::vector<Answer>(7, Answer::unavailable),
         126000ms,
         "Could not download " + w + ": the server answered 503 Service Unavailable. busy"},
        {"a long first line is cut to 200 characters", std::vector<Answer>(7, Answer::long_line), 126000ms,
         "Could not download " + w + ": the server answered 429 Too Many Requests. " + [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
         }()},
        {"a 404 ends the call at once", {Answer::not_found}, 0ms,
         "Could not download " + w + ": the server answered 404 Not Found. Entry not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder; files or partial files of the case before would
        // change which requests are made.
        fs::remove_all(folder);
        server->clear_requests();
        slept = 0ms;
        {
            std::lock_guard lock(mutex);
            // A call that fails early can leave answers unused, so the script is emptied before
            // the next case.
            script.clear();
            script[w].assign(c.answers.begin(), c.answers.end());
        }
        auto r = download(folder, cancel, options());
        EXPECT_EQ(slept, c.slept);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            expect_complete();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            // The manifest must be missing after a failure, since it is what marks the folder as
            // complete.
            EXPECT_FALSE(fs::exists(folder / kManifestName));
        }
    }
}

TEST_F(FakeHub, AStalledBodyEndsAtTheReadLimit) {
    queue("config.json", {Answer::stall});
    DownloadOptions o = options();
    // This wait is real: the stall lasts until TearDown, so only the read limit can end the
    // attempt.
    o.read_timeout = 1s;
    auto r = download(folder, cancel, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slept, 2000ms);  // one retry
    // The bytes that came before the stall stay.
    EXPECT_EQ(ranges_of("config.json"), (std::vector<std::string>{"bytes=0-299", "bytes=150-299"}));
    expect_complete();
}

TEST_F(FakeHub, AWrongRangeNamesWhatItGot) {
    {
        std::lock_guard lock(mutex);
        // Seven answers use up all attempts, so the reason for the last failure ends up in the
        // error. Nothing is kept from them, or the last one would not start at byte 0.
        script[kWeights].assign(7, Answer::wrong_range);
    }
    auto r = download(folder, cancel, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Could not download ") + kWeights +
                                     ": the server sent bytes 1-999/5000 instead of bytes 0-999/5000.");
}

TEST_F(FakeHub, WrongContentIsRemovedAndReported) {
    std::string good = content[kWeights];
    // The pins are already made, so lengths and ranges all fit and only the hash of the finished
    // file can show the flipped bit.
    content[kWeights][4321] ^= 1;
    auto r = download(folder, cancel, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("The download of ") + kWeights + " does not match the pinned model: expected sha256 " +
                                     sha256::hex(good) + " but found " + sha256::hex(content[kWeights]) + ".");
    // Had the wrong bytes stayed, a later call would find a partial file of full length again.
    EXPECT_FALSE(fs::exists(folder / (std::string(kWeights) + ".partial")));
    EXPECT_TRUE(fs::exists(folder / "config.json"));  // files already in place stay
    EXPECT_FALSE(fs::exists(folder / kManifestName));
}

TEST_F(FakeHub, FilesAlreadyThere) {
    fs::create_directories(folder);
    for (const PinnedFile& f : pins.files) write(folder / f.name, content[f.name]);
    // Right sizes without a manifest count as Unverified; download then hashes the files and adds
    // the manifest.
    EXPECT_EQ(inspect(folder, pins), ModelAssetsState(Unverified{}));
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(server->request_count(), 0u);  // hashed, not fetched
    expect_complete();

    // Same size, other bytes: the manifest goes and the file is fetched again; another size too.
    std::string bad = content["tokenizer.json"];
    bad[7] ^= 1;
    write(folder / "tokenizer.json", bad);
    write(folder / "tokenizer_config.json", content["tokenizer_config.json"] + "x");
    // inspect names the file of the wrong length and says nothing of tokenizer.json, which comes
    // earlier in the pins but differs only in its bytes. Finding that one is left to download.
    EXPECT_EQ(inspect(folder, pins),
              ModelAssetsState(Invalid{"tokenizer_config.json", "It is 41 bytes but should be 40 bytes."}));
    ASSERT_TRUE(download(folder, cancel, options()));
    expect_complete();
    EXPECT_EQ(ranges_of("tokenizer.json").size(), 3u);
    EXPECT_EQ(ranges_of("tokenizer_config.json").size(), 1u);
    // Three ranges for the 2500 bytes of tokenizer.json and one for tokenizer_config.json; the
    // four untouched files cost no request.
    EXPECT_EQ(server->request_count(), 4u);
}

TEST_F(FakeHub, PartialFilesLeftByAnEarlierRun) {
    fs::create_directories(folder);
    // Complete and right: renamed into place without a request.
    write(folder / "config.json.partial", content["config.json"]);
    // Complete but wrong: removed and fetched again.
    std::string wrong = content["tokenizer.json"];
    wrong[0] ^= 1;
    write(folder / "tokenizer.json.partial", wrong);
    // Too long: removed.
    write(folder / "processor_config.json.partial", content["processor_config.json"] + "zz");
    // Part of the weights: resumed from its length.
    write(folder / (std::string(kWeights) + ".partial"), content[kWeights].substr(0, 2500));
    ASSERT_TRUE(download(folder, cancel, options()));
    expect_complete();
    EXPECT_TRUE(ranges_of("config.json").empty());
    EXPECT_EQ(ranges_of("tokenizer.json").front(), "bytes=0-999");
    EXPECT_EQ(ranges_of("processor_config.json"), (std::vector<std::string>{"bytes=0-49"}));
    // Ranges are counted from the length on disk, not from multiples of 1000: 2500 bytes present
    // leave 1000, 1000 and 500 to fetch.
    EXPECT_EQ(ranges_of(kWeights), (std::vector<std::string>{"bytes=2500-3499", "bytes=3500-4499", "bytes=4500-4999"}));
}

TEST_F(FakeHub, BorrowsTheSiblingsFiles) {
    fs::create_directories(sibling);
    write(sibling / kWeights, content[kWeights]);
    write(sibling / "tokenizer.json", content["tokenizer.json"].substr(1));  // another size: not borrowed
    // The link is refused although its name is a pinned one; contextual_head.safetensors must
    // still be fetched below.
    fs::create_symlink(sibling / kWeights, sibling / "contextual_head.safetensors");  // a link: not borrowed
    // Without the sibling's lock file nothing is borrowed.
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(ranges_of(kWeights).size(), 5u);

    fs::remove_all(folder);
    server->clear_requests();
    // An empty file is enough, as it serves only as something to lock.
    write(sibling / ".lock", "");
    ASSERT_TRUE(download(folder, cancel, options()));
    expect_complete();
    EXPECT_TRUE(ranges_of(kWeights).empty());
    EXPECT_EQ(ranges_of("tokenizer.json").size(), 3u);
    EXPECT_EQ(ranges_of("contextual_head.safetensors").size(), 1u);
    struct stat a {}, b {};
    ::stat((folder / kWeights).c_str(), &a);
    ::stat((sibling / kWeights).c_str(), &b);
    // Equal inode numbers mean that both names lead to the same data. Hard links need one file
    // system, which holds here as both folders are under the temporary home.
    EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link, not a copy

    // A sibling holding its lock exclusively lends nothing.
    fs::remove_all(folder);
    server->clear_requests();
    UniqueFd held(::open((sibling / ".lock").c_str(), O_RDONLY));
    // flock belongs to the open file description, so this lock also conflicts with a second open
    // of the file in the same process. held has to stay open until download returns.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(ranges_of(kWeights).size(), 5u);
}

TEST_F(FakeHub, CancelDuringABackOff) {
    // Virtual time: cancelled 1,050 ms into the 2 s back-off; noticed at the next 100 ms step.
    queue(kWeights, {Answer::normal, Answer::unavailable});
    DownloadOptions o = options();
    o.sleep = [this](std::chrono::milliseconds d) {
        slept += d;
        // The back-off sleeps in steps of 100 ms: after ten steps slept is 1000 ms, and the
        // eleventh brings it to 1100 ms, past the limit, so the call ends there.
        if (slept >= 1050ms) cancel = true;
    };
    auto r = download(folder, cancel, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCancelled);
    EXPECT_EQ(slept, 1100ms);
    EXPECT_EQ(partial_len(folder, kWeights), kRange);  // the bytes stay for the next call

    // Real time: a 64 s back-off ends soon after the flag is set from another thread.
    cancel = false;
    queue(kWeights, {Answer::unavailable});
    // Without a replacement, download really waits. With a unit of 32 s the first back-off is 64
    // s, far above the 10 s allowed below.
    o.sleep = nullptr;
    o.backoff_unit = 32s;
    // Counted before the thread starts, so the setter waits for a request of the coming call and
    // not for one already made. The further 300 ms let the call enter its back-off.
    const std::size_t before = server->request_count();
    std::thread setter([&] {
        server->wait_for_requests(before + 1, 10s);
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    r = download(folder, cancel, o);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, because a failing ASSERT returns from the test and a thread
    // that is still joinable would end the program.
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCancelled);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(partial_len(folder, kWeights), kRange);

    // The next call resumes from those bytes.
    cancel = false;
    server->clear_requests();
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(ranges_of(kWeights).front(), "bytes=1000-1999");
    expect_complete();
}

// SIGKILL leaves a process no chance to clean up, so the next call has only the files on disk to
// go by. The download runs in a helper program for this reason, and gets the pins through a JSON
// file.
TEST_F(FakeHub, ResumesAfterTheProcessIsKilledMidRange) {
    queue(kWeights, {Answer::normal, Answer::normal, Answer::stall});
    nlohmann::json pins_json{{"revision", pins.revision}, {"files", nlohmann::json::array()}};
    for (const PinnedFile& f : pins.files) pins_json["files"].push_back({{"name", f.name}, {"sha256", f.sha256}, {"size", f.size}});
    write(temp_home_.home() / "pins.json", pins_json.dump());
    process::SpawnOptions spawn;
    spawn.program = NEMBRA_DOWNLOAD_HELPER;
    spawn.args = {folder.string(), (temp_home_.home() / "pins.json").string(), "https://hub.test", server->ca_file().string(),
                  fmt::format("hub.test:443:127.0.0.1:{}", server->port()), std::to_string(kRange)};
    auto child = process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message;
    // Two whole ranges of the weights are on disk once the third is asked for.
    auto weights_requests = [&] { return ranges_of(kWeights).size(); };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (weights_requests() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The third request is sent only after the second range has been handled, so its arrival shows
    // how far the child has come.
    ASSERT_EQ(weights_requests(), 3u);
    std::this_thread::sleep_for(100ms);  // the stalled range has sent half of its bytes
    ASSERT_TRUE(child->kill(SIGKILL));
    // The child must be gone before the folder is read, and its lock on the folder goes with it.
    ASSERT_TRUE(child->wait_for(10s).value());
    released = true;
    // The 500 bytes sent of the third range do not count: the partial file ends at the last whole
    // range, and the next call goes on from byte 2000.
    EXPECT_EQ(partial_len(folder, kWeights), 2 * kRange);
    EXPECT_FALSE(fs::exists(folder / kManifestName));

    server->clear_requests();
    released = false;
    ASSERT_TRUE(download(folder, cancel, options()));
    EXPECT_EQ(ranges_of(kWeights), (std::vector<std::string>{"bytes=2000-2999", "bytes=3000-3999", "bytes=4000-4999"}));
    expect_complete();
}

TEST_F(FakeHub, WaitsForTheFolderLock) {
    fs::create_directories(folder);
    UniqueFd held(::open((folder / ".lock").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    int steps = 0;
    DownloadOptions o = options();
    o.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 100ms);
        // Closing the descriptor drops the lock, so the next try gets it. As nothing else sleeps
        // in this download, steps stays at 5.
        if (++steps == 5) held.reset();  // the other holder is done
    };
    ASSERT_TRUE(download(folder, cancel, o));
    EXPECT_EQ(steps, 5);
    expect_complete();

    // Cancelled while waiting.
    held = UniqueFd(::open((folder / ".lock").c_str(), O_WRONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Cancelling in the first step is enough, as the flag is looked at again between tries for the
    // lock.
    o.sleep = [&](std::chrono::milliseconds) { cancel = true; };
    auto r = download(folder, cancel, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCancelled);
}

TEST_F(FakeHub, FolderAndLockMustBeReal) {
    fs::create_directories(temp_home_.home() / "real");
    fs::create_symlink(temp_home_.home() / "real", temp_home_.home() / "linked");
    auto r = download(temp_home_.home() / "linked", cancel, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (temp_home_.home() / "linked").string() + " is not a regular model directory.");

    fs::create_directories(folder);
    // The target does not exist, so a lock opened through the link could create a file outside the
    // folder.
    fs::create_symlink(temp_home_.home() / "elsewhere", folder / ".lock");
    r = download(folder, cancel, options());
    ASSERT_FALSE(r);
    // The rest of the message is the system's own error text, so only the beginning is compared.
    EXPECT_EQ(r.error().message.rfind("Could not open " + (folder / ".lock").string() + ": ", 0), 0u) << r.error().message;

    cancel = true;
    // The linked .lock is still in place, yet the answer is the cancellation, so the flag is
    // looked at before the lock is opened.
    EXPECT_EQ(download(folder, cancel, options()).error().message, kCancelled);
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(FakeHub, TheProxyRule) {
    std::vector<std::string> asked;
    DownloadOptions o = options();
    // A SOCKS answer means a direct connection.
    o.proxy = [&](std::string_view url, const std::atomic<bool>&) -> std::optional<std::string> {
        asked.emplace_back(url);
        // Nothing is expected to listen on port 1, so the download could not succeed if this proxy
        // were really used.
        return "socks5h://127.0.0.1:1";
    };
    ASSERT_TRUE(download(folder, cancel, o));
    expect_complete();
    // The proxy is looked up once for each request, not once for the whole download.
    EXPECT_EQ(asked.size(), server->requests().size());
    EXPECT_EQ(asked.front(), download_url(o, "config.json"));

    // An HTTP proxy is used: one that does not exist makes every attempt fail.
    fs::remove_all(folder);
    o.proxy = [](std::string_view, const std::atomic<bool>&) -> std::optional<std::string> { return "http://127.0.0.1:1"; };
    auto r = download(folder, cancel, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Could not download config.json: ", 0), 0u) << r.error().message;

    // A lookup that hangs gives up when the call is cancelled.
    o.proxy = [](std::string_view, const std::atomic<bool>& stop) -> std::optional<std::string> {
        while (!stop) std::this_thread::sleep_for(5ms);
        return std::nullopt;
    };
    std::thread setter([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    r = download(folder, cancel, o);
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCancelled);
}

TEST(DownloadUrl, FromTheBuildTimeOrigin) {
    DownloadOptions o;
    std::string url = download_url(o, "config.json");
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(url.ends_with("/tarvenholt-ai/nembra-embed-v2-context-0.6b/resolve/" + pinned_model().revision + "/config.json"))
        << url;
    o.origin = "http://plain.test";
    std::atomic<bool> cancel{false};
    // The process id keeps test runs at the same time out of each other's folder.
    auto dir = fs::temp_directory_path() / fmt::format("nembra-plain-{}", ::getpid());
    o.pins.files.resize(1);
    auto r = download(dir, cancel, o);
    // Removed before the assertions, since a failing ASSERT would return and leave the folder
    // behind.
    fs::remove_all(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not start the model download: the model hub origin http://plain.test is not https.");
}

}  // namespace
}  // namespace quillo::nembra_embed::assets
