/*
 * Tests sending files to the product's storage with curl, whole or as byte ranges, against local
 * HTTPS test servers. A typical test writes a file with make_file(), describes an upload, and
 * checks both the returned status and the requests the server logged. MediaUploadTest::part()
 * builds the range uploads, which pass through a private temporary folder; parts_dir() names that
 * folder and entries() shows what an upload left there. A server's answers must be set up before
 * the upload that meets them.
 */
#include "account/media_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "account/tests/account_fixture.h"

namespace quillo::desktop::media_upload {
namespace {

namespace fs = std::filesystem;
using account_test::product_origin;
using test::FakeAnswer;

// Writes in blocks of at most 1 MiB, so a 200 MiB file needs no buffer of that size. 1000 bytes
// take one short write, 11 MiB take eleven full ones, and a size of 0 leaves an empty file.
fs::path make_file(const fs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    // The letters start again at each block, because 2^20 is not a multiple of 26: byte 1,048,575
    // is 'v' and byte 1,048,576 is 'a'. Code that predicts a byte must reduce the offset by the
    // block size first.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::uint64_t done = 0; done < size;) {
        const auto n = std::min<std::uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return p;
}

// A missing folder gives an empty list, because the error code form of the iterator does not
// throw. The sort is needed since a directory is listed in no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Moves both the access and the modification time into the past. A symbolic link gets the times
// itself and its target keeps its own, which the sweep test needs to age the two separately.
void age(const fs::path& p, std::int64_t seconds_ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class MediaUploadTest : public account_test::AccountTest {
protected:
    std::string media(std::string_view path) { return product_origin() + std::string(path); }
    fs::path parts_dir() { return home_.runtime_dir() / "quillo-desktop" / "upload-parts"; }
    PartUpload part(const fs::path& file, std::string_view path, std::uint64_t offset, std::uint64_t bytes) {
        PartUpload p;
        p.file = file;
        p.url = media(path);
        p.label = "Video upload";
        p.offset = offset;
        p.bytes = bytes;
        // Two waits allow three tries in all, and zero length keeps the retries from slowing the
        // tests.
        p.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        return p;
    }
};

TEST_F(MediaUploadTest, TrustRule) {
    const std::string host = account_test::product_host();
    struct Row {
        std::string url;
        bool trusted;
    } rows[] = {
        {"https://" + host + "/media/x?sig=abc&exp=1", true},
        {"https://" + host + ":443/media/x?sig=abc", true},  // the default port written out
        {"https://" + host + ":0443/media/x", true},
        {"https://" + host + ":444/media/x", false},
        {"https://" + host + ":443@example.com/media/x", false},
        {"http://" + host + "/media/x", false},
        {"https://example.com/media/x", false},
        {"https://user@" + host + "/media/x", false},
        {"https://" + host + "/media/x#frag", false},
        {"https://" + host + ":8443/media/x", false},
        {"https://" + host + "/mediax", false},
        {"https://" + host + "/media/a b", false},
        {"https://" + host + "/media/a\r\nHost: evil", false},
        {"https://" + host + "/media/" + std::string(8192 - 15 - host.size(), 'a'), true},
        {"https://" + host + "/media/" + std::string(8193 - 15 - host.size(), 'a'), false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_trusted_upload_url(row.url), row.trusted) << row.url.substr(0, 80);
}

// The fraction is cut off, not rounded, and a value above 100 counts as no progress at all.
TEST_F(MediaUploadTest, ProgressLinesAndLastLine) {
    EXPECT_EQ(progress_of_line("###########                  45.6%"), 45u);
    EXPECT_EQ(progress_of_line("100.0%"), 100u);
    EXPECT_EQ(progress_of_line("100.1%"), std::nullopt);
    EXPECT_EQ(progress_of_line("no percent"), std::nullopt);
    // Blank lines at the end and the spaces around the text are dropped. Empty output still gives
    // the user a usable sentence, and a long line is cut to 240 characters.
    EXPECT_EQ(last_line("first\r\nsecond line \n\n  "), "second line");
    EXPECT_EQ(last_line(""), "Check the network connection and try again.");
    EXPECT_EQ(last_line(std::string(300, 'e')).size(), 240u);
}

TEST_F(MediaUploadTest, ALargeFileGoesUpInPartsWithProgressAndLeavesNoPartFile) {
    constexpr std::uint64_t kSize = 200ull << 20;
    const fs::path file = make_file(home_.home() / "video.mp4", kSize);
    // The second part is 7 bytes short and the third takes those 7 over, so the sizes add up to
    // kSize while the offsets are not all multiples of kMaxPartBytes: the third part starts at 2 *
    // kMaxPartBytes - 7.
    PartPlan plan{kSize, {{1, media("/media/p1?s=1"), kMaxPartBytes},
                          {2, media("/media/p2?s=2"), kMaxPartBytes - 7},
                          {3, media("/media/p3?s=3"), kSize - 2 * kMaxPartBytes + 7}}};
    auto parts = into_parts(plan, kSize);
    ASSERT_TRUE(parts) << parts.error().message;
    std::mutex m;
    std::vector<std::uint32_t> seen;
    for (const char* p : {"/media/p1", "/media/p2", "/media/p3"}) api().script("PUT", p, {FakeAnswer{200, ""}});
    std::uint64_t received = 0;
    for (const UploadPart& p : *parts) {
        PartUpload up = part(file, "", p.offset, p.bytes);
        // part() would put the origin before an empty path, so the planned URL, query included,
        // replaces it here.
        up.url = p.url;
        up.progress = [&](std::uint32_t pct) {
            // The lock lets the callback arrive on any thread.
            std::lock_guard lock(m);
            seen.push_back(pct);
        };
        const Status s = put_part(up);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(entries(parts_dir()), std::vector<std::string>{});
        // The storage counts what arrived; the log is emptied so the parts are not all kept at once.
        auto r = api().server().requests();
        // Holds for every part because the log is cleared at the end of each round; without that
        // the second round would find two requests.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].body.size(), p.bytes);
        // The part's own bytes, from its offset on.
        auto at = [](std::uint64_t k) { return static_cast<char>('a' + (k % (1 << 20)) % 26); };
        // The first byte, one inside and the last byte would expose a range that starts or ends in
        // the wrong place. The size check alone would not.
        for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{12'345}, p.bytes - 1})
            EXPECT_EQ(r[0].body[k], at(p.offset + k)) << p.number;
        received += r[0].body.size();
        api().server().clear_requests();
    }
    EXPECT_EQ(received, kSize);
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100u);
    // lstat() looks at the folder entry itself, so a link in its place could not pass with its
    // target's mode.
    struct stat st {};
    ASSERT_EQ(::lstat(parts_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A 503 is tried again, while 403, 409 and even 201 end the upload at once, as 200 alone means
// success. The message in a JSON error body reaches the user as it is; without a body the text is
// built from the label and the status.
TEST_F(MediaUploadTest, PartAnswersRetriesAndByteCounts) {
    const fs::path file = make_file(home_.home() / "video.mp4", 1000);
    struct Row {
        std::string name;
        std::vector<FakeAnswer> answers;
        std::string error;
        std::size_t tries;
    } rows[] = {
        {"503, 503, 200", {{503, ""}, {503, ""}, {200, ""}}, "ok", 3},
        {"503 three times", {{503, R"({"error":{"message":"Storage is busy."}})"}}, "Storage is busy.", 3},
        {"403 at once", {{403, ""}}, "Video upload failed with HTTP 403: No response body.", 1},
        {"409 at once", {{409, R"({"error":{"message":"Part conflict."}})"}}, "Part conflict.", 1},
        {"201 is not 200", {{201, ""}}, "Video upload failed with HTTP 201: No response body.", 1},
    };
    int n = 0;
    for (const Row& row : rows) {
        // A path of its own for each row keeps the request counts apart, as the log is not cleared
        // here.
        const std::string path = "/media/part" + std::to_string(++n);
        api().script("PUT", path, row.answers);
        const Status s = put_part(part(file, path, 100, 500));
        EXPECT_EQ(s ? std::string("ok") : s.error().message, row.error) << row.name;
        auto r = api().requests("PUT", path);
        EXPECT_EQ(r.size(), row.tries) << row.name;
        // A retry must send the whole range again, bytes 100 to 599, and not go on from where the
        // last try stopped.
        for (const auto& q : r) EXPECT_EQ(q.body.size(), 500u) << row.name;
        EXPECT_EQ(entries(parts_dir()), std::vector<std::string>{}) << row.name;
    }
}

// An empty part, a part one byte over the limit, a range past the end and a foreign path are each
// refused locally. Offset 999 with 2 bytes would end at 1001 in a file of 1000.
TEST_F(MediaUploadTest, BadPartsAreRefusedBeforeAnythingIsSent) {
    const fs::path file = make_file(home_.home() / "video.mp4", 1000);
    EXPECT_EQ(put_part(part(file, "/media/x", 0, 0)).error().message, kInvalidPartPlan);
    EXPECT_EQ(put_part(part(file, "/media/x", 0, kMaxPartBytes + 1)).error().message, kInvalidPartPlan);
    EXPECT_EQ(put_part(part(file, "/media/x", 999, 2)).error().message, "Upload part is outside the file.");
    EXPECT_EQ(put_part(part(file, "/mediax", 0, 2)).error().message, kUntrustedUrl);
    PartUpload late = part(file, "/media/x", 0, 10);
    // Half a second is less than the one whole second a curl run needs, so the upload times out
    // without starting.
    late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    EXPECT_EQ(put_part(late).error().message, "Video upload timed out.");
    EXPECT_EQ(api().server().request_count(), 0u);
}

TEST_F(MediaUploadTest, CurlTimeoutIsRetriedUntilTheDeadline) {
    const fs::path file = make_file(home_.home() / "video.mp4", 1000);
    api().script("PUT", "/media/slow", {FakeAnswer{200, "", "text/plain", std::chrono::seconds(4)}});
    PartUpload up = part(file, "/media/slow", 0, 10);
    // The answer comes after 4 s, so no run that fits into 2.9 s can receive it.
    up.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2900);
    const Status s = put_part(up);
    ASSERT_FALSE(s);
    // The first run ends with curl's time-out (exit 28), the next finds no whole second left.
    EXPECT_EQ(s.error().message, "Video upload timed out.");
    // The number of runs depends on timing, so one request is the most that can be demanded.
    EXPECT_GE(api().requests("PUT", "/media/slow").size(), 1u);
}

// A storage that reads part bodies slowly, and one that stops reading after 1 MiB, with a 2 s
// limit: the slow part takes five times that and goes up, because bytes keep moving; the stuck
// one ends every attempt with curl's time-out. The pace scales with the shortened limit (1 MiB/s
// for 2 s, as 64 KiB/s for a minute): curl's kernel buffers up to about a megabyte on loopback,
// and what they hold must drain within the limit.
TEST_F(MediaUploadTest, OnlyAStallEndsAPartNotASlowLine) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    test::HttpsTestServerOptions paced;
    paced.certificate_names.dns_names = {account_test::product_host()};
    paced.pace_put_body = test::read_at(1 << 20, "/media/stuck", 1 << 20, release);
    auto storage = test::HttpsTestServer::start(paced);
    ASSERT_TRUE(storage) << storage.error().message;
    (*storage)->respond("PUT", "/media/.*", 200, "");
    // The route maps the product host on port 443 to the local port in the form of curl's
    // connect-to option. The URL therefore still meets the trust rule, and the certificate's name
    // still matches.
    api_transport::set_test_route(api_transport::TestRoute{
        (*storage)->ca_file().string(), {fmt::format("{}:443:127.0.0.1:{}", account_test::product_host(), (*storage)->port())}});
    const fs::path file = make_file(home_.home() / "video.mp4", 11 << 20);

    // The range ends at 10 MiB + 4096, inside the 11 MiB file.
    PartUpload slow = part(file, "/media/slow", 4096, 10 << 20);
    slow.inactivity_secs = 2;
    const auto began = std::chrono::steady_clock::now();
    const Status sent = put_part(slow);
    ASSERT_TRUE(sent) << sent.error().message;
    // 10 MiB at 1 MiB/s takes about 10 s; asking for 8 leaves room for what the buffers take in at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "the storage did read slowly";
    auto received = (*storage)->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body.size(), 10u << 20);

    PartUpload stuck = part(file, "/media/stuck", 4096, 10 << 20);
    stuck.inactivity_secs = 2;
    const Status failed = put_part(stuck);
    *release = true;
    // The flag is set before this line because a failed ASSERT leaves the test at once.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Video upload failed (curl exit 28): ")) << failed.error().message;
    EXPECT_EQ(entries(parts_dir()), std::vector<std::string>{});
}

TEST_F(MediaUploadTest, AnUntrustedCertificateIsCurlExit60) {
    const fs::path file = make_file(home_.home() / "shot.png", 100);
    auto other = test::HttpsTestServer::start();
    ASSERT_TRUE(other);
    // Connections still go to the fixture's server, but curl is given another server's CA file, so
    // it cannot verify the certificate it is shown and exits with 60.
    api_transport::set_test_route(api_transport::TestRoute{(*other)->ca_file().string(), {api().connect_to()}});
    auto r = put_object({file, media("/media/o"), {}, "Screenshot object upload", 100, 60});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Screenshot object upload failed (curl exit 60): ")) << r.error().message;
}

TEST_F(MediaUploadTest, ObjectUploadSendsHeadersAndChecksSizes) {
    const fs::path file = make_file(home_.home() / "shot.png", 100);
    api().script("PUT", "/media/o", {FakeAnswer{200, ""}});
    auto r = put_object({file, media("/media/o?sig=1"), {"x-amz-meta-id: 7"}, "Screenshot object upload", 100, 60});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, "200");
    auto sent = api().requests("PUT", "/media/o");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.size(), 100u);
    EXPECT_EQ(sent[0].header("x-amz-meta-id"), "7");
    // The caller states 99 bytes but the file has 100. The request count staying at 1 shows that
    // the mismatch is found before anything is sent.
    EXPECT_EQ(put_object({file, media("/media/o"), {}, "Screenshot object upload", 99, 60}).error().message,
              "Screenshot object upload file size changed.");
    EXPECT_EQ(api().requests("PUT", "/media/o").size(), 1u);
}

// The part folder is private: a folder of another kind in its place is refused, never followed,
// and the sweep takes only the user's old regular part files.
TEST_F(MediaUploadTest, PartFolderIsPrivateAndTheSweepTakesOnlyOldPartFiles) {
    const fs::path file = make_file(home_.home() / "video.mp4", 1000);
    api().script("PUT", "/media/p", {FakeAnswer{200, ""}});
    // This first upload creates the part folder, which the files below are then placed in.
    ASSERT_TRUE(put_part(part(file, "/media/p", 0, 10)));
    const fs::path dir = parts_dir();
    const fs::path victim = home_.home() / "victim";
    fs::create_directories(victim);
    make_file(victim / "keep.part", 5);
    age(victim / "keep.part", 2 * 86'400);
    make_file(dir / "old.part", 5);
    // One day and 61 seconds, just old enough to be swept.
    age(dir / "old.part", 86'401 + 60);
    make_file(dir / "young.part", 5);
    make_file(dir / "old.txt", 5);
    age(dir / "old.txt", 2 * 86'400);
    fs::create_symlink(victim / "keep.part", dir / "link.part");
    age(dir / "link.part", 2 * 86'400);
    fs::create_directory(dir / "folder.part");
    age(dir / "folder.part", 2 * 86'400);
    ASSERT_TRUE(put_part(part(file, "/media/p", 0, 10)));
    // Of the five entries only old.part goes: young.part is too new, old.txt has another ending,
    // and the link and the folder are not regular files, however old.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"folder.part", "link.part", "old.txt", "young.part"}));
    EXPECT_TRUE(fs::exists(victim / "keep.part"));

    // A link in place of the folder (another user's doing in a shared folder) is not followed.
    fs::remove_all(dir);
    fs::create_directory_symlink(victim, dir);
    const Status s = put_part(part(file, "/media/p", 0, 10));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("Could not create the upload part folder: ")) << s.error().message;
    // keep.part is old enough to be swept, so its survival shows that neither the sweep nor the
    // new part file went through the link.
    EXPECT_EQ(entries(victim), std::vector<std::string>{"keep.part"});
    fs::remove(dir);

    // A folder open to others is refused too.
    fs::create_directory(dir);
    // Set separately because the umask would normally take bits away from a newly created folder.
    fs::permissions(dir, fs::perms::all);
    EXPECT_FALSE(put_part(part(file, "/media/p", 0, 10)));
}

TEST_F(MediaUploadTest, WithoutARuntimeFolderPartsLiveInTheCacheFolder) {
    home_.set_env("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path file = make_file(home_.home() / "video.mp4", 1000);
    api().script("PUT", "/media/p", {FakeAnswer{200, ""}});
    ASSERT_TRUE(put_part(part(file, "/media/p", 0, 10)));
    const fs::path dir = home_.cache_home() / std::string(build_settings::app_identifier) / "upload-parts";
    EXPECT_TRUE(fs::is_directory(dir));
    // The cache folder gives the same 0700 protection as the runtime folder.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace quillo::desktop::media_upload
