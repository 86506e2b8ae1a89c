// The real worker process over a verified tiny model folder: prepare, query and image lines
// answered with the reference vectors, and the model loaded once.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <fstream>

#include "worker_reference.h"
#include "nembra_embed/assets.h"
#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "search/screenshot_embeddings.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "search/tests/support/worker_test_pins.h"

namespace quillo::desktop::screenshot_embeddings {
namespace {

namespace fs = std::filesystem;
namespace assets = nembra_embed::assets;
using namespace std::chrono_literals;
using nembra_embed::testing::worker_image;
using nembra_embed::testing::worker_reference;

fs::path worker_program() { return test::app_dir().parent_path() / "worker-test-app" / "quillo-desktop"; }

class WorkerProcess : public test::TempHomeTest {
protected:
    // Declared before folder, whose default initializer reads pins: members are initialized in the
    // order they are declared.
    assets::ModelPins pins = testing::worker_test_pins();
    fs::path folder = assets::app_model_dir(assets::kAppName, pins);
    process::Child child;
    // Bytes read past the last answer's newline. They stay for the next ask, because one read may
    // bring part of a line or more than one line.
    std::string pending;

    // Builds a model folder that inspect reports as ready, then starts the worker. The ASSERTs
    // matter here: a fatal failure in SetUp keeps the test body from running without a ready
    // folder or a started worker.
    void SetUp() override {
        fs::create_directories(folder);
        assets::Manifest manifest{pins.revision, {}};
        std::atomic<bool> cancel{false};
        for (const auto& f : pins.files) {
            fs::copy_file(nembra_embed::testing::worker_model_dir() / f.name, folder / f.name);
            // The entry is made from the copy in folder, not from its source.
            // ATouchedModelFileIsNotVerified expects a new modification time alone to cause a
            // refusal, so the manifest has to describe the very files that lie in folder.
            manifest.files[f.name] = assets::hash_file(folder / f.name, f.name, cancel).value();
        }
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the manifest before inspect reads the folder.
        std::ofstream(folder / assets::kManifestName) << assets::manifest_text(manifest).value();
        ASSERT_EQ(assets::inspect(folder, pins), assets::ModelAssetsState(assets::Ready{}));
        process::SpawnOptions o;
        o.program = worker_program().string();
        o.args = {std::string(kWorkerSwitch)};
        o.stdin_mode = process::Stream::pipe;
        auto c = process::spawn(o);
        ASSERT_TRUE(c) << c.error().message;
        child = std::move(*c);
    }

    // Writes one request and reads its answer line.
    std::string ask(const std::string& line) {
        EXPECT_TRUE(write_all(child.stdin_pipe().get(), line + "\n"));
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Ends when a full line is there, even one left over from an earlier read, or once 60
        // seconds have passed. The end of the worker's output also ends it; ask then returns an
        // empty string, which equals none of the expected answers.
        while (pending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{child.stdout_pipe().get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            char buf[65536];
            ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
            if (n == 0) break;
            if (n > 0) pending.append(buf, std::size_t(n));
        }
        std::size_t lf = pending.find('\n');
        if (lf == std::string::npos) return {};
        std::string answer = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return answer;
    }

    // An answer that can't be decoded or validated marks the test as failed and gives an empty
    // vector, so the caller's comparison still has a value to work on.
    std::vector<float> vector_of(const std::string& answer) {
        auto decoded = decode_response(answer);
        EXPECT_TRUE(decoded) << answer;
        if (!decoded) return {};
        auto v = validate_response(*decoded, true);
        EXPECT_TRUE(v) << answer;
        return v ? *v : std::vector<float>{};
    }

    // Ends the worker at a line boundary: a quiet exit.
    void expect_quiet_end() {
        // The closed input tells the worker to end. communicate then collects the rest of its
        // output together with the exit status.
        child.close_stdin();
        auto out = child.communicate({}, {});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code, 0);
        EXPECT_EQ(out->err, "");
    }
};

TEST_F(WorkerProcess, AnswersWithTheReferenceVectors) {
    EXPECT_EQ(ask("{\"op\":\"prepare\"}"), "{\"vector\":null,\"error\":null}");
    EXPECT_EQ(ask("{\"op\":\"prepare\"}"), "{\"vector\":null,\"error\":null}");
    for (const auto& q : worker_reference()["queries"]) {
        SCOPED_TRACE(q["text"].get<std::string>().substr(0, 20));
        nlohmann::json request{{"op", "query"}, {"text", q["text"]}};
        nembra_embed::testing::expect_same_search_vector(vector_of(ask(request.dump())),
                                                         nembra_embed::testing::floats(q["vector"]));
    }
    for (const std::string& name : {std::string("shot.png"), std::string("frame.jpg")}) {
        SCOPED_TRACE(name);
        // The extra field must make no difference: the vector is still compared with the plain
        // reference for this image.
        nlohmann::json request{{"op", "image"}, {"path", worker_image(name).string()}, {"extra", 1}};
        nembra_embed::testing::expect_same_search_vector(
            vector_of(ask(request.dump())), nembra_embed::testing::floats(worker_reference()["images"][name]["vector"]));
    }
    expect_quiet_end();
}

TEST_F(WorkerProcess, ARefusedRequestEndsTheWorkerQuietly) {
    EXPECT_EQ(ask("{\"op\":\"query\",\"text\":\"" + std::string(16'385, 'q') + "\"}"),
              "{\"vector\":null,\"error\":\"Embedding failed.\"}");
    auto out = child.communicate({}, {});
    ASSERT_TRUE(out);
    // A refusal counts as an ordinary end, with the same status 0 and empty error stream that
    // expect_quiet_end asks for.
    EXPECT_EQ(out->status.code, 0);
    EXPECT_EQ(out->err, "");
}

TEST_F(WorkerProcess, ATouchedModelFileIsNotVerified) {
    // The file's content stays as it was, and the worker has already been started. Setting the
    // time back by an hour has to be enough for prepare to be refused.
    fs::last_write_time(folder / "config.json", fs::file_time_type::clock::now() - 1h);
    EXPECT_EQ(ask("{\"op\":\"prepare\"}"), "{\"vector\":null,\"error\":\"Embedding failed.\"}");
}

}  // namespace
}  // namespace quillo::desktop::screenshot_embeddings
