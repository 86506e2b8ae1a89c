// The embedding worker client against the real worker (pinned to the tiny model) and against
// scripted workers that misbehave: reuse and idle stop in virtual time, the lower priority of the
// worker, answers checked, cancel within a poll slice, model state and setup.
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "search/embedding_client.h"
#include "search/tests/support/search_fixtures.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_embeddings {
namespace {

namespace assets = nembra_embed::assets;
using namespace std::chrono_literals;

// The command name, field 2, stands in parentheses and may itself hold spaces or parentheses, so
// splitting starts after the last ')'. Skipping that and one space puts field 3 first.
int niceness_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    // Seventeen reads overwrite the same string, and the last one stays.
    for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
    return std::stoi(field);
}

// Whether the child has exited, without reaping it (the client does that).
bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable. With WNOHANG the call also returns 0 when nothing has
    // exited, and only the zeroed si_pid tells that case apart.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A vector answer of n values, all equal to value, as the worker would write it.
std::string awk_vector(int n, const char* value) {
    // Three layers of quoting meet here: doubled braces for fmt, backslashes for C++, and an awk
    // program in single quotes for the shell. For n = 3 and value "0.5" the script prints
    // {"vector":[0.5,0.5,0.5],"error":null} and a line feed. The value is an awk string, so it
    // comes out unchanged.
    return fmt::format("awk 'BEGIN{{printf \"{{\\\"vector\\\":[\"; for(i=0;i<{};i++) printf (i?\",\":\"\") \"{}\"; "
                       "print \"],\\\"error\\\":null}}\"}}'",
                       n, value);
}

// Fixture whose clients run either the real worker or a shell script in its place. Time moves only
// when a test advances clock, unless the test swaps in the system clock.
class Client : public test::TempHomeTest {
protected:
    assets::ModelPins pins = testing::worker_test_pins();
    // Computed from pins, so pins has to be declared above it.
    fs::path folder = assets::app_model_dir(assets::kAppName, pins);
    ManualClock clock;
    std::atomic<bool> cancel{false};

    ClientOptions options(std::optional<fs::path> program = std::nullopt) {
        ClientOptions o;
        fs::path p = program ? *program : testing::worker_program();
        // The path is captured by value because the lambda outlives this call.
        o.worker_program = [p]() -> Result<fs::path> { return p; };
        o.pins = pins;
        o.model_folder = folder;
        o.clock = &clock;
        // Tests call reap_idle() themselves, so a worker ends at a known point of virtual time.
        o.start_reaper = false;
        return o;
    }
    // A worker that reads its request and then runs body.
    fs::path script(const std::string& name, const std::string& body) {
        fs::path p = temp_home_.home() / name;
        // The temporary stream closes at the end of this statement. The script must be complete
        // and no longer open for writing when it is executed. Its first read takes the request
        // line before body answers or exits.
        std::ofstream(p) << "#!/bin/sh\nread -r line\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

TEST_F(Client, TheWorkerIsReusedWithinAMinuteAndReplacedAfter) {
    testing::install_tiny_model(folder);
    EmbeddingClient c(options());
    auto first = c.embed_query("quarterly report", cancel);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), kVectorValues);
    const pid_t pid = c.worker_pid().value();
    // Compared with the test's own value, since the suite may itself have been started with a
    // changed priority.
    EXPECT_EQ(niceness_of(pid), niceness_of(::getpid()) + 10);

    // The second request restarts the idle count. The 59 s that follow put the clock 89 s past the
    // first request, and the worker still lives because only the time since its last use matters.
    clock.advance(30s);
    c.reap_idle();
    ASSERT_TRUE(c.embed_image(nembra_embed::testing::worker_image("shot.png").string(), cancel));
    EXPECT_EQ(c.worker_pid(), pid);

    clock.advance(59s);
    c.reap_idle();
    EXPECT_EQ(c.worker_pid(), pid);
    // 59 s + 1 s reaches the limit exactly, so the limit itself already counts as idle.
    clock.advance(1s);
    c.reap_idle();  // 60 s idle
    EXPECT_FALSE(c.worker_pid());
    // Signal 0 only probes for the process. A zombie would still be found, so a failure here means
    // that it was reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the idle worker was stopped and reaped";

    // A worker that ended on its own is replaced without an error.
    auto one = c.embed_query("one", cancel);
    ASSERT_TRUE(one);
    const pid_t second = c.worker_pid().value();
    ::kill(second, SIGKILL);
    // Until all its threads are gone the system does not report it as exited, to us or the client.
    for (int i = 0; i < 500 && !has_exited(second); ++i) std::this_thread::sleep_for(10ms);
    auto again = c.embed_query("one", cancel);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(c.worker_pid(), second);
    // The replacement gives the same vector for the same text, so callers cannot notice the
    // change.
    EXPECT_EQ(*again, *one);

    c.release_worker();
    EXPECT_FALSE(c.worker_pid());
}

TEST_F(Client, RequestsAreCheckedBeforeAnyWorkerStarts) {
    testing::install_tiny_model(folder);
    EmbeddingClient c(options());
    // Empty, blank, and one byte over the 16,384-byte limit.
    for (const std::string& q : {std::string(), std::string("   "), std::string(16'385, 'q')}) {
        EXPECT_EQ(c.embed_query(q, cancel).error().message, kBadQuery);
    }
    EXPECT_EQ(c.embed_image("relative.png", cancel).error().message, kPathInvalid);
    EXPECT_EQ(c.embed_image((temp_home_.home() / "none.png").string(), cancel).error().message, kCouldNotRead);
    // 0xFF never occurs in UTF-8. The file is really created, so the refusal comes from its name
    // and not from a missing file.
    const fs::path bad = temp_home_.home() / "\xFF.png";
    std::ofstream(bad) << "x";
    EXPECT_EQ(c.embed_image(bad.string(), cancel).error().message, kPathNotUtf8);
    // The query itself is valid, which leaves the flag as the only reason to refuse. It stays set,
    // so this check has to come last.
    cancel = true;
    EXPECT_EQ(c.embed_query("fine", cancel).error().message, kIndexingStopped);
    EXPECT_FALSE(c.worker_pid());
}

// Each script breaks the exchange in one way: ending early, sending too much, or sending a line
// whose content fails a check. The client must name the fault and also drop the process, so that
// no later request reads leftovers of a bad answer.
TEST_F(Client, EveryFaultyAnswerIsRefusedAndTheWorkerStopped) {
    testing::install_tiny_model(folder);
    struct Case {
        const char* name;
        std::string body;
        std::string_view error;
    } cases[] = {
        {"dies-before", "exit 0", kStoppedBeforeAnswer},
        {"dies-mid-answer", "printf '{\"vector\":[0.5,'; exit 0", kClosedWithinMessage},
        {"floods", "head -c 200000 /dev/zero | tr '\\0' a", kMessageTooLarge},
        {"nan", "echo '{\"vector\":[NaN],\"error\":null}'", kInvalidAnswer},
        {"zeros", awk_vector(1024, "0"), kInvalidVector},
        {"short", awk_vector(1023, "0.5"), kInvalidVector},
        {"no-vector", "echo '{\"vector\":null,\"error\":null}'", kInvalidVectorCount},
        {"error", "echo '{\"vector\":null,\"error\":\"Embedding failed.\"}'", kRequestFailed},
        {"two-lines", "printf '{}\\n{}\\n'", kExtraMessages},
    };
    for (const auto& k : cases) {
        // A new client for each case, so no worker or state carries over.
        EmbeddingClient c(options(script(k.name, k.body)));
        auto r = c.embed_query("query", cancel);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().message, k.error) << k.name;
        EXPECT_FALSE(c.worker_pid()) << k.name;
    }
    // A well-formed answer from the same kind of script passes.
    EmbeddingClient good(options(script("good", awk_vector(1024, "0.03125"))));
    auto v = good.embed_query("query", cancel);
    ASSERT_TRUE(v) << v.error().message;
    // 0.03125 is 1/32, which a float holds exactly, so equality is fair. Checking the last index
    // shows that the whole vector arrived.
    EXPECT_EQ((*v)[1023], 0.03125f);
}

TEST_F(Client, ACancelEndsALongExchangeWithinAPollSlice) {
    testing::install_tiny_model(folder);
    // exec turns the shell into sleep itself, so stopping the worker's pid leaves no child behind
    // that holds the pipes open.
    ClientOptions o = options(script("slow", "exec sleep 30"));
    // The exchange has to wait in real time here, and the manual clock would stand still.
    o.clock = &system_clock();
    EmbeddingClient c(o);
    auto pending = std::async(std::launch::async, [&] { return c.embed_query("query", cancel); });
    // Gives the request time to reach its wait. A flag set earlier would be caught by the check
    // before the worker starts, which another test covers.
    std::this_thread::sleep_for(300ms);
    const auto set_at = std::chrono::steady_clock::now();
    cancel = true;
    // The script sleeps for 30 s, so an end within 2 s can only come from the cancel.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - set_at, 500ms);
    EXPECT_EQ(pending.get().error().message, kIndexingStopped);
    EXPECT_FALSE(c.worker_pid());
}

// The script's opening read takes the first request and its loop takes the later ones, so one
// process answers all three, about 0.4 s apart.
TEST_F(Client, AQueryOvertakesWaitingImageRequests) {
    testing::install_tiny_model(folder);
    // Each answer takes a while, so the requests pile up behind the first.
    ClientOptions o = options(script("steady", "sleep 0.4; " + awk_vector(1024, "0.5") +
                                                   "; while read -r line; do sleep 0.4; " + awk_vector(1024, "0.5") +
                                                   "; done"));
    o.clock = &system_clock();
    EmbeddingClient c(o);
    const std::string image = nembra_embed::testing::worker_image("shot.png").string();
    // The names are added from three threads as their answers come back. Requests are served one
    // at a time, so this is also the order of service.
    std::mutex m;
    std::vector<std::string> order;
    auto run = [&](std::string name, bool query) {
        auto r = query ? c.embed_query("q", cancel) : c.embed_image(image, cancel);
        EXPECT_TRUE(r) << name << ": " << r.error().message;
        std::lock_guard lock(m);
        order.push_back(name);
    };
    // Image 1 occupies the worker from 0 to about 400 ms, image 2 starts waiting at 100 ms and the
    // query at 200 ms. Both are waiting when the worker becomes free, so priority decides and not
    // arrival.
    std::thread first(run, "image 1", false);
    std::this_thread::sleep_for(100ms);
    std::thread second(run, "image 2", false);
    std::this_thread::sleep_for(100ms);
    std::thread query(run, "query", true);
    first.join();
    second.join();
    query.join();
    EXPECT_EQ(order, (std::vector<std::string>{"image 1", "query", "image 2"}));
}

TEST_F(Client, ModelStateAndSetup) {
    {
        EmbeddingClient c(options());
        auto missing = c.model_status().value();
        EXPECT_FALSE(missing.ready);
        EXPECT_FALSE(missing.downloading);
        EXPECT_EQ(missing.total_bytes, pins.total_size());
        EXPECT_EQ(missing.downloaded_bytes, 0u);
        EXPECT_EQ(c.embed_query("q", cancel).error().message, kSetUpFirst);

        fs::create_directories(folder);
        // An unfinished download counts with the bytes it has so far, here 7.
        std::ofstream(folder / "config.json.partial") << std::string(7, 'x');
        // This file is 100 bytes longer than its pin, and those 100 bytes must not show up in the
        // progress.
        std::ofstream(folder / pins.files[2].name) << std::string(pins.files[2].size + 100, 'x');
        EXPECT_EQ(c.model_status()->downloaded_bytes, 7 + pins.files[2].size) << "capped at the pinned size";
        // The setup below has to start without any model files.
        fs::remove_all(folder);
    }

    ClientOptions o = options();
    std::atomic<int> downloads{0};
    // entered reports that the download has begun, and proceed holds it there, so the checks in
    // between run during a setup without any sleeping.
    std::promise<void> entered;
    std::promise<void> proceed;
    auto proceed_future = proceed.get_future().share();
    o.download = [&](const fs::path& f, const std::atomic<bool>&) -> Status {
        // The first call blocks and then fails; later calls install the model. The counter is
        // atomic because the first call runs on the async thread.
        if (downloads++ == 0) {
            entered.set_value();
            proceed_future.wait();
            return fail("The model hub could not be reached.");
        }
        testing::install_tiny_model(f);
        return {};
    };
    EmbeddingClient c(o);
    auto first = std::async(std::launch::async, [&] { return c.prepare_model(cancel); });
    entered.get_future().wait();
    auto during = c.model_status().value();
    EXPECT_TRUE(during.downloading);
    EXPECT_FALSE(during.ready);
    // A second setup is turned away at once instead of queueing behind the first.
    EXPECT_EQ(c.prepare_model(cancel).error().message, kSetupRunning);
    EXPECT_EQ(c.embed_query("q", cancel).error().message, kBeingPrepared);
    proceed.set_value();
    EXPECT_EQ(first.get().error().message, "The model hub could not be reached.");
    // The failure stays readable in the model state after the call that met it has returned.
    EXPECT_EQ(c.model_status()->error, std::string("The model hub could not be reached."));

    // Another process holding the lock file keeps a second setup out.
    UniqueFd other(::open((folder / kSetupLockName).c_str(), O_WRONLY | O_CREAT, 0666));
    // flock locks belong to the open file and not to the process, so a separate open in this same
    // process conflicts just as another process would.
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(c.prepare_model(cancel).error().message, kSetupRunning);
    // Closing the descriptor releases the lock.
    other.reset();

    auto prepared = c.prepare_model(cancel);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto ready = c.model_status().value();
    EXPECT_TRUE(ready.ready);
    // A successful setup clears the earlier failure.
    EXPECT_EQ(ready.error, std::nullopt);
    EXPECT_EQ(ready.downloaded_bytes, pins.total_size());
    EXPECT_FALSE(c.worker_pid()) << "the trial load's worker is stopped again";
    // Comparing the whole text fixes key names and order. Both byte counts use argument {0}, since
    // a ready model has everything downloaded.
    EXPECT_EQ(to_json(ready).dump(), fmt::format("{{\"ready\":true,\"downloading\":false,\"downloadedBytes\":{0},"
                                                 "\"totalBytes\":{0},\"error\":null,\"configured\":true}}",
                                                 pins.total_size()));
}

// The build's placeholder pins (all zeros): no file can match them, so the model is reported as
// not configured, and setup succeeds at once without a download or a worker.
TEST_F(Client, PlaceholderPinsMeanNoModelAndNoDownload) {
    // One pin is replaced per round: round 0 takes the revision, round n the hash of file n - 1.
    // The <= is what brings in the last file. A single placeholder is enough to make the model
    // count as not configured.
    for (int placeholder = 0; placeholder <= static_cast<int>(pins.files.size()); ++placeholder) {
        ClientOptions o = options();
        if (placeholder == 0) o.pins.revision = std::string(40, '0');
        else o.pins.files[placeholder - 1].sha256 = std::string(64, '0');
        int downloads = 0;
        o.download = [&](const fs::path&, const std::atomic<bool>&) -> Status {
            ++downloads;
            return {};
        };
        EmbeddingClient c(o);
        auto status = c.model_status().value();
        EXPECT_FALSE(status.configured) << placeholder;
        EXPECT_FALSE(status.ready);
        EXPECT_FALSE(status.downloading);
        EXPECT_EQ(status.error, std::nullopt);
        EXPECT_TRUE(c.prepare_model(cancel)) << placeholder;
        EXPECT_EQ(downloads, 0);
        EXPECT_FALSE(c.worker_pid());
        // Setup must leave no trace in the state either, neither an error nor progress.
        EXPECT_EQ(c.model_status().value(), status);
        EXPECT_EQ(to_json(status)["configured"], false);
    }
    // The rounds changed copies in o.pins, so the fixture's own pins still count as configured.
    EXPECT_TRUE(pins.configured());
}

TEST_F(Client, PoisonedLocksReportTheirState) {
    testing::install_tiny_model(folder);
    EmbeddingClient c(options());
    // The two states are poisoned one after the other because they are reported apart: the first
    // blocks requests and setup, the second the reading of the model state.
    c.poison_client_for_test();
    EXPECT_EQ(c.embed_query("q", cancel).error().message, kUnavailable);
    EXPECT_EQ(c.prepare_model(cancel).error().message, kUnavailable);
    c.poison_setup_state_for_test();
    EXPECT_EQ(c.model_status().error().message, kSetupStateUnavailable);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_embeddings
