/*
 * Drives screenshot uploads end to end against a scripted fake of the web API and its storage. A
 * case writes a PNG, prepares a job from it, and runs the job through a session request, an image
 * PUT and a completion request; it then checks the requests the fake recorded and the files left
 * in the job's folder. The signed-in account sits behind a shared mutex, so a case can change it
 * between or during runs. The resume cases build on the same fixture and pick up stored jobs by a
 * direct pass or by the background thread. Answers must be scripted before the run that uses them,
 * and a job's guard must be released before the same id can be prepared again.
 */
#include "account/screenshot_upload.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/tests/account_fixture.h"
#include "quillo/common/sha256.h"
#include "support/wait.h"

namespace quillo::desktop::screenshot_upload {
namespace {

namespace fs = std::filesystem;
namespace store = screenshot_upload_job;
using account_test::product_origin;
using nlohmann::json;
using test::FakeAnswer;

using account_test::png_bytes;

// An id of its own for every case: "sht_" and 16 letters.
std::string id_for(std::size_t n) {
    // Writes n in base 26 from the right, with 'a' as zero: 1 ends in "ab", 27 in "bb", 101 in
    // "dx", and 0 leaves the string as it is. Even the largest 64-bit n needs 14 letters, so the
    // prefix is never overwritten.
    std::string id = "sht_aaaaaaaaaaaaaaaa";
    for (std::size_t i = 0; n > 0; ++i, n /= 26) id[id.size() - 1 - i] = static_cast<char>('a' + n % 26);
    return id;
}

// A discarded JSON value leaves "upload" out of the answer altogether; a null one would still be
// written as "upload":null.
std::string session_answer(const std::string& id, const json& upload, const std::string& state = "pending") {
    json body{{"screenshot", {{"screenshotId", id}, {"state", state}}}};
    if (!upload.is_discarded()) body["upload"] = upload;
    return body.dump();
}

// With "pending" as the state, a completion answer counts as unconfirmed, as a row of the answers
// table shows.
std::string complete_answer(const std::string& id, const std::string& state = "uploaded") {
    return json{{"screenshot", {{"screenshotId", id}, {"state", state}}}}.dump();
}

class ScreenshotUploadTest : public account_test::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        account_ = std::make_shared<Account>(Account{product_origin(), std::string("key-1")});
    }

    // The lambda holds copies of the two shared pointers and not `this`, so it stays valid in a
    // thread that outlives the fixture. It returns a copy of the account made under the lock, so a
    // sign_in on another thread cannot change it halfway through.
    AccountSource source() {
        auto a = account_;
        auto m = mutex_;
        return [a, m]() -> Result<Account> {
            std::lock_guard lock(*m);
            return *a;
        };
    }
    // Changes the account in place, so sources handed out earlier see the new key on their next
    // call. nullopt means signed out; the origin stays.
    void sign_in(std::optional<std::string> key) {
        std::lock_guard lock(*mutex_);
        account_->access_key = std::move(key);
    }

    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned. A second call for the same id writes the file anew.
    fs::path capture(const std::string& id, std::size_t size = 1234) {
        const fs::path p = home_.home() / (id + ".png");
        std::ofstream(p, std::ios::binary) << png_bytes(size);
        return p;
    }
    // The path matches the PUT route of script_api, which is scripted without the query. The "key"
    // value is expected back in the body of the completion request.
    json instructions(const std::string& path = "/media/shots/x.png?sig=1") {
        return json{{"url", product_origin() + path}, {"method", "PUT"}, {"headers", {{"content-type", "image/png"}}},
                    {"key", "shots/x.png"}};
    }
    // The usual storage: a session with instructions, the PUT and a confirmed completion.
    void script_api(const std::string& id) {
        api().script("POST", "/api/screenshots", {FakeAnswer{200, session_answer(id, instructions())}});
        api().script("PUT", "/media/shots/x.png", {FakeAnswer{200, ""}});
        api().script("POST", "/api/screenshots/" + id + "/complete", {FakeAnswer{200, complete_answer(id)}});
    }
    fs::path folder(const std::string& id) { return *store::root() / id; }
    // A set, because directory iteration has no fixed order.
    std::set<std::string> files(const std::string& id) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder(id))) out.insert(e.path().filename().string());
        return out;
    }
    // For jobs that have not succeeded: the record is gone after a successful upload, and the
    // result of parse is dereferenced unchecked.
    ScreenshotUploadJob record(const std::string& id) {
        std::ifstream in(folder(id) / store::kRecord);
        return *store::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    // Declares the size the file really has. Cases about a mismatch call prepare themselves.
    Result<PreparedJob> prepare_for(const std::string& id, std::size_t size = 1234) {
        return prepare(id, size, capture(id, size), *source()());
    }
    // Three waits allow three repeats after the first attempt, so a failure that stays retryable
    // gives four attempts, without the test sleeping between them.
    AttemptOptions no_waits() {
        AttemptOptions o;
        o.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        return o;
    }

    std::shared_ptr<Account> account_;
    // Guards *account_. Both are shared pointers so that a source can keep them alive after the
    // test.
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

TEST_F(ScreenshotUploadTest, AnAttemptAsksForASessionPutsTheImageAndConfirms) {
    const std::string id = id_for(1);
    script_api(id);
    auto job = prepare_for(id);
    ASSERT_TRUE(job) << job.error().message;
    // Preparing books nothing; the count goes up when an attempt is made.
    EXPECT_EQ(job->job.attempts, 0u);
    // The job carries the key's hash, which ties it to the account it was prepared for: a run
    // under another key is refused.
    EXPECT_EQ(job->job.credential_sha256, sha256::hex("key-1"));
    auto outcome = run_attempts(job->guard, job->job, source(), no_waits());
    ASSERT_TRUE(outcome) << outcome.error().message;

    auto session = api().requests("POST", "/api/screenshots");
    ASSERT_EQ(session.size(), 1u);
    // Compared as exact text, so the order of the fields and the absence of others are checked
    // too.
    EXPECT_EQ(session[0].body, R"({"screenshotId":")" + id + R"(","sizeBytes":1234,"uploadContract":2})");
    EXPECT_EQ(session[0].header("x-quillo-access-key"), "key-1");
    auto put = api().requests("PUT", "/media/shots/x.png");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].body, png_bytes(1234));
    EXPECT_EQ(put[0].header("content-type"), "image/png");
    EXPECT_FALSE(put[0].has_header("x-quillo-access-key")) << "the key goes only to the web API";
    auto complete = api().requests("POST", "/api/screenshots/" + id + "/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].body, R"({"key":"shots/x.png","sizeBytes":1234})");

    // The image and the record are gone after success. What stays is the finished marker and the
    // two lock files.
    EXPECT_EQ(files(id), (std::set<std::string>{".upload-finished", ".upload-mutation.lock", ".upload-owner.lock"}));
    EXPECT_EQ(share_url(job->job), product_origin() + "/share/" + id);
    EXPECT_TRUE(fs::exists(capture(id))) << "the capture's own file is not the job's";
}

// Each row scripts the three routes, runs one job and checks the outcome, whether the error is
// retryable, and how many requests reached each route. The fake repeats its last answer, so a
// single 503 serves all four sessions of the second row.
TEST_F(ScreenshotUploadTest, AnswersOfTheWebApiAndTheStorage) {
    const std::string ok = "ok";
    struct Row {
        std::string name;
        std::vector<FakeAnswer> session;  // {status, body with ID for the id}
        std::vector<FakeAnswer> put;
        std::vector<FakeAnswer> complete;
        std::string outcome;  // "ok" or the message's start
        bool retryable;
        std::size_t sessions, puts, completes;
    };
    const std::string instr = instructions().dump();
    // Takes the instructions by value, so a row alters one field of its own copy and the rest stay
    // valid.
    auto with = [](json i, const char* key, json value) {
        i[key] = std::move(value);
        return i.dump();
    };
    // Left open on purpose: a row appends the upload value and the closing brace.
    const std::string pending = R"({"screenshot":{"screenshotId":"ID","state":"pending"},"upload":)";
    const std::string good = pending + instr + "}";
    const std::string done = R"({"screenshot":{"screenshotId":"ID","state":"uploaded"}})";
    // A repeat starts over with a new session, so a completion that answers 500 and then 200 costs
    // two of each request. In the first row three 503s use up the three repeats and the fourth
    // session succeeds: 4, 1, 1. A 409 ends the job on the session but leads to a repeat on the
    // PUT, while a 412 on the PUT goes straight on to the completion. The method is matched whole
    // and without regard to case: "put" passes, "PUTS" does not. A field given twice makes the
    // JSON invalid.
    Row rows[] = {
        {"503, 503, 503, 200", {{503, ""}, {503, ""}, {503, ""}, {200, good}}, {{200, ""}}, {{200, done}}, ok, false, 4, 1, 1},
        {"503 four times", {{503, ""}}, {}, {}, "Screenshot upload session failed with HTTP 503: No response body.", true, 4, 0, 0},
        {"400", {{400, R"({"error":{"message":" Bad size. "}})"}}, {}, {}, "Bad size.", false, 1, 0, 0},
        {"409 on the session", {{409, ""}}, {}, {}, "Screenshot upload session failed with HTTP 409", false, 1, 0, 0},
        {"409 on the PUT", {{200, good}}, {{409, ""}, {200, ""}}, {{200, done}}, ok, false, 2, 2, 1},
        {"412 on the PUT", {{200, good}}, {{412, ""}}, {{200, done}}, ok, false, 1, 1, 1},
        {"already stored", {{200, done}}, {}, {}, ok, false, 1, 0, 0},
        {"no instructions", {{200, R"({"screenshot":{"screenshotId":"ID","state":"pending"},"upload":null})"}}, {}, {},
         std::string(kNoInstructions), false, 1, 0, 0},
        {"another screenshot", {{200, R"({"screenshot":{"screenshotId":"sht_zzzzzzzzzzzzzzzz","state":"uploaded"}})"}}, {}, {},
         std::string(kDifferentScreenshot), false, 1, 0, 0},
        {"invalid JSON", {{200, R"({"screenshot":{"screenshotId":"ID","screenshotId":"ID","state":"uploaded"}})"}}, {}, {},
         std::string(kInvalidJson), false, 1, 0, 0},
        {"method put", {{200, pending + with(instructions(), "method", "put") + "}"}}, {{200, ""}}, {{200, done}}, ok, false, 1, 1, 1},
        {"method POST", {{200, pending + with(instructions(), "method", "POST") + "}"}}, {}, {}, std::string(kUntrusted), false, 1, 0, 0},
        {"method PUTS", {{200, pending + with(instructions(), "method", "PUTS") + "}"}}, {}, {}, std::string(kUntrusted), false, 1, 0, 0},
        {"another host", {{200, pending + with(instructions(), "url", "https://example.com/media/x") + "}"}}, {}, {},
         std::string(kUntrusted), false, 1, 0, 0},
        {"outside /media/", {{200, pending + with(instructions(), "url", product_origin() + "/api/x") + "}"}}, {}, {},
         std::string(kUntrusted), false, 1, 0, 0},
        {"CR in a header value", {{200, pending + with(instructions(), "headers", {{"x-a", "1\r\nx-b: 2"}}) + "}"}}, {}, {},
         std::string(kBadHeader), false, 1, 0, 0},
        {"LF in a header name", {{200, pending + with(instructions(), "headers", {{"x-a\nx-b", "1"}}) + "}"}}, {}, {},
         std::string(kBadHeader), false, 1, 0, 0},
        {"unconfirmed completion", {{200, good}}, {{200, ""}}, {{200, R"({"screenshot":{"screenshotId":"ID","state":"pending"}})"}},
         std::string(kNotConfirmed), false, 1, 1, 1},
        {"completion 500 then 200", {{200, good}}, {{200, ""}}, {{500, ""}, {200, done}}, ok, false, 2, 2, 2},
    };
    std::size_t n = 100;
    for (const Row& row : rows) {
        // A fresh id per row, starting with 101, so no row takes up a job an earlier one left
        // behind.
        const std::string id = id_for(++n);
        auto fill = [&](std::vector<FakeAnswer> answers) {
            // The quotes are part of the match, so other text in the body is left alone. The loop
            // ends because the inserted id never contains the quoted mark again; the row with a
            // duplicate field needs two rounds.
            for (auto& a : answers)
                for (std::size_t at; (at = a.body.find("\"ID\"")) != std::string::npos;) a.body.replace(at, 4, "\"" + id + "\"");
            return answers;
        };
        // Forgets the requests of the previous row, so the counts below belong to this one.
        api().server().clear_requests();
        api().script("POST", "/api/screenshots", fill(row.session));
        // A row that expects no PUT gets 599 for one, so a stray request fails and also shows in
        // the count. The completion route is treated the same way.
        api().script("PUT", "/media/shots/x.png", fill(row.put.empty() ? std::vector<FakeAnswer>{{599, ""}} : row.put));
        api().script("POST", "/api/screenshots/" + id + "/complete",
                     fill(row.complete.empty() ? std::vector<FakeAnswer>{{599, ""}} : row.complete));
        auto job = prepare_for(id);
        ASSERT_TRUE(job) << row.name << ": " << job.error().message;
        auto outcome = run_attempts(job->guard, job->job, source(), no_waits());
        if (row.outcome == ok) {
            EXPECT_TRUE(outcome) << row.name << ": " << outcome.error().message;
            EXPECT_FALSE(fs::exists(folder(id) / store::kRecord)) << row.name;
        } else {
            ASSERT_FALSE(outcome) << row.name;
            // Only the start is compared, since some messages go on with text about the response.
            // The 400 row also shows that blanks before the server's message are trimmed.
            EXPECT_TRUE(outcome.error().message.starts_with(row.outcome)) << row.name << ": " << outcome.error().message;
            // The flag describes the failure and not the repeats left: after four 503s it is still
            // true.
            EXPECT_EQ(outcome.error().retryable, row.retryable) << row.name;
            // An attempt sends one session request, so the stored count must equal the sessions
            // seen.
            EXPECT_EQ(record(id).attempts, row.sessions) << row.name << ": the job stays for the resume pass";
        }
        EXPECT_EQ(api().requests("POST", "/api/screenshots").size(), row.sessions) << row.name;
        EXPECT_EQ(api().requests("PUT", "/media/shots/x.png").size(), row.puts) << row.name;
        EXPECT_EQ(api().requests("POST", "/api/screenshots/" + id + "/complete").size(), row.completes) << row.name;
    }
}

TEST_F(ScreenshotUploadTest, WhatIsRetried) {
    struct Row {
        std::string message;
        bool retryable;
    } transport[] = {
        {"Screenshot object upload failed (curl exit 28): Operation timed out", true},
        {"Screenshot upload session failed (curl exit 7): Failed to connect", true},
        {"Screenshot object upload failed (curl exit 56): Recv failure", true},
        {"Screenshot object upload failed (curl exit 60): SSL certificate problem", false},
        {"Screenshot object upload failed (curl exit 77): CA file", false},
        {"Screenshot object upload failed (curl exit 280): nonsense", false},
        {"Screenshot object upload returned an unreadable response.", false},
    };
    // The exit code must be read as a whole number: 28 is retried, but 280, which begins with the
    // same digits, is not.
    for (const Row& row : transport) EXPECT_EQ(transport_failure(row.message).retryable, row.retryable) << row.message;
    for (std::string_view s : {"408", "425", "429", "500", "503", "599"}) EXPECT_TRUE(retryable_status(s)) << s;
    // 409 is not retryable as a status; the repeat after a 409 on the PUT is a case of its own. An
    // empty status is not retried either.
    for (std::string_view s : {"", "400", "401", "409", "412", "200"}) EXPECT_FALSE(retryable_status(s)) << s;
}

TEST_F(ScreenshotUploadTest, PreparationRefusals) {
    const std::string id = id_for(2);
    EXPECT_EQ(prepare_for(id, 23).error().message, store::kImageSize);
    // One byte more than 50 MiB (50 * 1024 * 1024 = 52,428,800).
    EXPECT_EQ(prepare_for(id, 52'428'801).error().message, store::kImageSize);
    // Here and in the next two checks 100 bytes are declared for a file of 1234, yet the id or the
    // account is what gets reported: both are judged before the sizes are compared.
    EXPECT_EQ(prepare("bad", 100, capture(id), *source()()).error().message, store::kInvalidId);
    EXPECT_EQ(prepare(id, 100, capture(id), Account{product_origin(), std::nullopt}).error().message, kSignInFirst);
    EXPECT_EQ(prepare(id, 100, capture(id), Account{product_origin(), std::string("  ")}).error().message, kNeedsKey);
    const fs::path gif = home_.home() / "not.png";
    // 100 bytes, the size declared below, so the content is the one thing wrong with this file.
    std::ofstream(gif) << std::string(100, 'G');
    EXPECT_EQ(prepare(id, 100, gif, *source()()).error().message, store::kNotPng);
    EXPECT_EQ(prepare(id, 1000, capture(id), *source()()).error().message, store::kSizeMismatch);

    auto held = prepare_for(id);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(prepare_for(id).error().message, kBusy);
    // Overwriting the result with an error destroys the prepared job and its guard, which frees
    // the id for the next prepare.
    held = std::unexpected(Error("released"));
    auto again = prepare_for(id);
    ASSERT_TRUE(again) << "the stored job of the same account and image is taken up";
    again = std::unexpected(Error("released"));
    sign_in("key-2");
    EXPECT_EQ(prepare_for(id).error().message, kDifferentJob);
    ASSERT_TRUE(store::cancel(id));
    // Back to the key the job was made with, so the refusal below comes from the withdrawal and
    // not from the account.
    sign_in("key-1");
    EXPECT_EQ(prepare_for(id).error().message, store::kInactive);
}

TEST_F(ScreenshotUploadTest, AnotherAccountsJobWaitsUntouched) {
    const std::string id = id_for(3);
    script_api(id);
    auto job = prepare_for(id);
    ASSERT_TRUE(job);
    // Changed after the job was prepared: the run asks the source for the account again and does
    // not rely on the one seen at preparation.
    sign_in("key-2");
    auto outcome = run_attempts(job->guard, job->job, source(), no_waits());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, kOtherAccount);
    sign_in(std::nullopt);
    outcome = run_attempts(job->guard, job->job, source(), no_waits());
    EXPECT_EQ(outcome.error().message, kSignInToResume);
    // Covers both runs: the account is compared before any request is sent.
    EXPECT_EQ(api().server().request_count(), 0u);
    EXPECT_EQ(record(id).attempts, 0u) << "no attempt is booked for the wrong account";
    EXPECT_TRUE(fs::exists(folder(id) / store::kImage));
}

TEST_F(ScreenshotUploadTest, AnAttemptBeforeNineteenSeventyBooksSixtySeconds) {
    const std::string id = id_for(4);
    api().script("POST", "/api/screenshots", {FakeAnswer{400, ""}});
    auto job = prepare_for(id);
    ASSERT_TRUE(job);
    AttemptOptions early = no_waits();
    // Ten seconds before the epoch. The time counts as 0 before the minute is added, giving
    // 60,000; without that the sum would be -10,000 + 60,000 = 50,000.
    early.now = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(10)); };
    EXPECT_FALSE(attempt(job->guard, job->job, source(), early));
    EXPECT_EQ(record(id).next_attempt_unix_ms, 60'000u);
    EXPECT_EQ(record(id).attempts, 1u);
}

TEST_F(ScreenshotUploadTest, AWithdrawalDuringThePutStopsBeforeTheCompletion) {
    const std::string id = id_for(5);
    script_api(id);
    // Replaces the PUT answer of script_api with one that takes three seconds, which leaves time
    // to withdraw the job while the request is under way.
    api().script("PUT", "/media/shots/x.png", {FakeAnswer{200, "", "text/plain", std::chrono::seconds(3)}});
    auto job = prepare_for(id);
    ASSERT_TRUE(job);
    // Waits until the fake has seen the PUT, then withdraws. This must succeed although the
    // running upload still holds the job's guard.
    std::thread withdraw([&] {
        test::wait_until([&] { return !api().requests("PUT", "/media/shots/x.png").empty(); }, std::chrono::seconds(20));
        EXPECT_TRUE(store::cancel(id));
    });
    auto outcome = run_attempts(job->guard, job->job, source(), no_waits());
    // Joined before the first ASSERT: returning early with a joinable std::thread would terminate
    // the program.
    withdraw.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, kCanceled);
    EXPECT_TRUE(api().requests("POST", "/api/screenshots/" + id + "/complete").empty());
    EXPECT_EQ(files(id), (std::set<std::string>{".upload-canceled", ".upload-mutation.lock", ".upload-owner.lock"}));
}


// ---- resume ----

// The other process of the restart test: one upload of the job named by the environment, against
// the parent's fake API. Killed by the parent while its PUT is under way.
TEST(ScreenshotUploadChild, DISABLED_RunsOneUpload) {
    const char* ca = std::getenv("QUILLO_TEST_UPLOAD_CA");
    const char* connect = std::getenv("QUILLO_TEST_UPLOAD_CONNECT");
    const char* id = std::getenv("QUILLO_TEST_UPLOAD_ID");
    const char* source = std::getenv("QUILLO_TEST_UPLOAD_SOURCE");
    ASSERT_TRUE(ca && connect && id && source);
    // Sends the child's requests to the parent's fake API, with the parent's CA file for the TLS
    // check.
    api_transport::set_test_route(api_transport::TestRoute{ca, {connect}});
    const Account account{product_origin(), std::string("key-1")};
    // Must equal the default size of capture(), with which the parent wrote the source file.
    auto job = prepare(id, 1234, source, account);
    ASSERT_TRUE(job) << job.error().message;
    (void)run_attempts(job->guard, job->job, [account]() -> Result<Account> { return account; });
}

class ScreenshotUploadResumeTest : public ScreenshotUploadTest {
protected:
    // The upload thread may append while the test reads, so the list is used under the mutex.
    struct Reports {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> list;
    };
    // Shared with the host, which a started thread keeps beyond the test.
    ResumeHost host() {
        ResumeHost h;
        h.account = source();
        // Captures the shared list and not `this`, so a report that comes late still has somewhere
        // to go.
        h.report = [r = reports_](const ScreenshotUploadJob& job, const Outcome& outcome) {
            std::lock_guard lock(r->mutex);
            r->list.emplace_back(job.screenshot_id, outcome ? std::string("ok") : outcome.error().message);
        };
        return h;
    }
    std::vector<std::pair<std::string, std::string>> reports() {
        std::lock_guard lock(reports_->mutex);
        return reports_->list;
    }
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(ScreenshotUploadResumeTest, AJobOfAKilledRunCompletesOnTheWokenPassAndAnotherAccountsWaits) {
    const std::string mine = id_for(7), theirs = id_for(8), finished = id_for(9);
    script_api(mine);
    // The first PUT hangs until the run that sent it is gone; later ones answer at once.
    api().script("PUT", "/media/shots/x.png", {FakeAnswer{200, "", "text/plain", std::chrono::seconds(5)}, FakeAnswer{200, ""}});

    process::SpawnOptions child;
    // The child is this same test binary, told by the filter to run the one disabled case.
    child.program = fs::read_symlink("/proc/self/exe").string();
    child.args = {"--gtest_filter=ScreenshotUploadChild.DISABLED_RunsOneUpload", "--gtest_also_run_disabled_tests"};
    child.env = process::Environment::inherit_all()
                    .set("QUILLO_TEST_UPLOAD_CA", api().ca_file().string())
                    .set("QUILLO_TEST_UPLOAD_CONNECT", api().connect_to())
                    .set("QUILLO_TEST_UPLOAD_ID", mine)
                    .set("QUILLO_TEST_UPLOAD_SOURCE", capture(mine).string());
    child.stdout_mode = process::Stream::null;
    child.stderr_mode = process::Stream::null;
    auto run = process::spawn(child);
    ASSERT_TRUE(run) << run.error().message;
    // Once the PUT has arrived, the session is done and the attempt is booked on disk, so the kill
    // leaves a job that is half way through.
    ASSERT_TRUE(test::wait_until([&] { return !api().requests("PUT", "/media/shots/x.png").empty(); },
                                 std::chrono::seconds(60)));
    // SIGKILL cannot be caught, so the child gets no chance to tidy up its folder.
    ASSERT_TRUE(run->kill(SIGKILL));
    ASSERT_TRUE(run->wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(record(mine).attempts, 1u);

    // Another account's job, and the leftovers of a finished one.
    sign_in("key-2");
    // The result is a temporary, so its guard is released at the end of the statement and a later
    // pass can take the job.
    ASSERT_TRUE(prepare_for(theirs));
    fs::create_directories(folder(finished));
    fs::permissions(folder(finished), fs::perms::owner_all);
    std::ofstream(folder(finished) / store::kImage) << png_bytes(100);
    fs::permissions(folder(finished) / store::kImage, fs::perms::owner_read | fs::perms::owner_write);
    // The marker is an empty file; its presence is what counts.
    std::ofstream(folder(finished) / store::kFinished).flush();
    fs::permissions(folder(finished) / store::kFinished, fs::perms::owner_read | fs::perms::owner_write);
    // Folders that are not jobs are passed over.
    fs::create_directories(*store::root() / "sht_NOTANIDATALLXX");
    // The name has the form of a real id, so the link itself is the reason to skip it. Following
    // it would reach the other account's job under a second name.
    fs::create_directory_symlink(folder(theirs), *store::root() / "sht_linklinklinklink");

    sign_in(std::nullopt);
    resume_pending(host(), true);
    EXPECT_TRUE(fs::exists(folder(finished) / store::kImage)) << "signed out, a pass touches nothing";

    sign_in("key-1");
    // Also drops the killed run's requests, so the single PUT counted further down is the resumed
    // one.
    api().server().clear_requests();
    // Not forced, so the due time holds back the upload, while clearing up after finished jobs
    // goes ahead.
    resume_pending(host(), false);
    EXPECT_TRUE(api().requests("POST", "/api/screenshots").empty()) << "not due until a minute after the attempt";
    EXPECT_FALSE(fs::exists(folder(finished) / store::kImage)) << "a finished job's image is removed";

    // The wake after a start-up or a sign-in forces the pass.
    resume_pending(host(), true);
    // Just one entry: the other account's job is left out of the reports as well.
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{{mine, "ok"}}));
    EXPECT_EQ(files(mine), (std::set<std::string>{".upload-finished", ".upload-mutation.lock", ".upload-owner.lock"}));
    EXPECT_EQ(api().requests("PUT", "/media/shots/x.png").size(), 1u);
    EXPECT_EQ(record(theirs).attempts, 0u) << "another account's job is never attempted";
    EXPECT_TRUE(fs::exists(folder(theirs) / store::kImage));

    sign_in("key-2");
    script_api(theirs);
    resume_pending(host(), true);
    EXPECT_EQ(reports().back(), (std::pair<std::string, std::string>{theirs, "ok"}));
}

TEST_F(ScreenshotUploadResumeTest, AFailedPassIsDueAgainAfterAMinute) {
    const std::string id = id_for(10);
    api().script("POST", "/api/screenshots", {FakeAnswer{503, ""}});
    ASSERT_TRUE(prepare_for(id));
    // These options would allow three repeats, but a pass is expected to make one attempt and
    // leave the next to the due time.
    AttemptOptions at = no_waits();
    const auto start = std::chrono::system_clock::now();
    at.now = [start] { return start; };
    resume_pending(host(), false, at);
    EXPECT_EQ(reports().size(), 1u) << "a job with nextAttemptUnixMs 0 is due at once";
    EXPECT_TRUE(reports()[0].second.starts_with("Screenshot upload session failed with HTTP 503"));
    EXPECT_EQ(record(id).attempts, 1u) << "one attempt per pass, no repetition";
    // The first pass booked start + 60,000 ms. One millisecond earlier the job must wait; at
    // exactly that time it is due, so the limit is inclusive.
    at.now = [start] { return start + std::chrono::milliseconds(59'999); };
    resume_pending(host(), false, at);
    EXPECT_EQ(record(id).attempts, 1u);
    at.now = [start] { return start + std::chrono::milliseconds(60'000); };
    resume_pending(host(), false, at);
    EXPECT_EQ(record(id).attempts, 2u);
}


// Each test runs in a process of its own, so the thread started here ends with it.
TEST_F(ScreenshotUploadResumeTest, TheThreadRunsAForcedPassWhenWoken) {
    const std::string id = id_for(11);
    api().script("POST", "/api/screenshots", {FakeAnswer{503, ""}});
    auto job = prepare_for(id);
    ASSERT_TRUE(job);
    ASSERT_FALSE(attempt(job->guard, job->job, source(), no_waits()));
    // Releases the guard; while it is held, the job counts as busy and the thread could not take
    // it.
    job = std::unexpected(Error("released"));
    ASSERT_GT(record(id).next_attempt_unix_ms, store::now_unix_ms()) << "not due for a minute";

    // Replaces the 503 before the thread starts, so its first attempt already meets the good
    // answers.
    script_api(id);
    start(host());
    // The job is not due yet, so it takes the forced pass of a wake to upload it now. Waking twice
    // in a row is allowed.
    wake();
    wake();
    ASSERT_TRUE(test::wait_until([&] { return !reports().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{{id, "ok"}}));
}

}  // namespace
}  // namespace quillo::desktop::screenshot_upload
