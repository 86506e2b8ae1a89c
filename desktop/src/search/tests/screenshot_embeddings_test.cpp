// The embedding worker: request and answer lines, the wait routine, the validators, the request
// handler over a fake model, the serve loop over pipes, and the real worker process.
#include "search/screenshot_embeddings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "quillo/common/signals.h"
#include "support/program_runner.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_embeddings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Op = WorkerRequest::Op;

// One value is 1 and the rest are 0, so the length is exactly 1 and the vector passes validation.
// hot moves the 1, which lets a test tell one answer from another.
std::vector<float> unit_vector(std::size_t hot = 0) {
    std::vector<float> v(kVectorValues, 0.0f);
    v[hot] = 1.0f;
    return v;
}

TEST(WorkerLines, DecodeRequests) {
    struct Good { std::string line; Op op; std::string path, text; };
    // The accepted lines show what is left open: key order, unknown keys, blanks around the object
    // and a missing line feed. Spaces inside text are kept.
    const Good good[] = {
        {"{\"op\":\"prepare\"}\n", Op::prepare, "", ""},
        {"{\"op\":\"image\",\"path\":\"/a/b.png\",\"extra\":[1,2]}\n", Op::image, "/a/b.png", ""},
        {"{\"text\":\" two words \",\"op\":\"query\"}", Op::query, "", " two words "},
        {" {\"op\":\"prepare\",\"path\":5} \n", Op::prepare, "", ""},  // keys of other requests are ignored
    };
    for (const Good& g : good) {
        auto r = decode_request(g.line);
        ASSERT_TRUE(r) << g.line << ": " << r.error().message;
        EXPECT_EQ(r->op, g.op);
        EXPECT_EQ(r->path, g.path);
        EXPECT_EQ(r->text, g.text);
    }
    // A wrong type matters only for a key the operation uses: "text":5 fails a query, while the
    // prepare above ignores "path":5. A repeated key is refused even when it is unknown, as with
    // the two x keys, and so is a second object after the first.
    for (const char* bad : {"\n", "", "not json\n", "{\"op\":\"resize\"}\n", "{\"op\":\"image\"}\n",
                            "{\"op\":\"query\",\"text\":5}\n", "{\"op\":\"prepare\",\"op\":\"prepare\"}\n",
                            "{\"op\":\"query\",\"text\":\"a\",\"x\":1,\"x\":2}\n", "[\"prepare\"]\n", "{}\n",
                            "{\"op\":null}\n", "{\"op\":\"prepare\"}{}\n"})
        EXPECT_FALSE(decode_request(bad)) << bad;
}

TEST(WorkerLines, AnswersInShortestFloatForm) {
    EXPECT_EQ(encode_response({}).value(), "{\"vector\":null,\"error\":null}");
    EXPECT_EQ(encode_response({std::nullopt, std::string(kEmbeddingFailed)}).value(),
              "{\"vector\":null,\"error\":\"Embedding failed.\"}");
    // Shortest form means the fewest digits that still read back as the same float, so 0.1f is
    // written 0.1 and not 0.100000001. Negative zero keeps its sign.
    EXPECT_EQ(encode_response({std::vector<float>{0.1f, 1.0f, -2.5e-8f, 0.0f, -0.0f}, std::nullopt}).value(),
              "{\"vector\":[0.1,1,-2.5e-08,0,-0],\"error\":null}");
    // JSON has no way to write NaN or infinity, so encoding fails instead of producing a line the
    // reader would reject.
    EXPECT_FALSE(encode_response({std::vector<float>{1.0f, NAN}, std::nullopt}));
    EXPECT_FALSE(encode_response({std::vector<float>{INFINITY}, std::nullopt}));

    // Every float reads back bit for bit.
    std::mt19937 gen(7);
    // Random bit patterns, unlike random values, reach the whole exponent range, both signs and
    // subnormals. The fixed seed repeats the same set on each run.
    std::uniform_int_distribution<std::uint32_t> bits;
    std::vector<float> v;
    while (v.size() < kVectorValues) {
        std::uint32_t b = bits(gen);
        float f;
        std::memcpy(&f, &b, sizeof f);
        // About one pattern in 256 has all exponent bits set and is an infinity or NaN. Those are
        // dropped, so the loop counts what was kept and not what was drawn.
        if (std::isfinite(f)) v.push_back(f);
    }
    auto text = encode_response({v, std::nullopt});
    ASSERT_TRUE(text);
    // A float needs at most nine significant digits, so with sign, point, exponent and comma it
    // takes about 16 bytes. 1024 of them make about 16 KiB, which must fit in one line.
    EXPECT_LT(text->size(), kMaxLineBytes);
    auto back = decode_response(*text);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_TRUE(back->vector);
    ASSERT_EQ(back->vector->size(), v.size());
    // Bits are compared because == would accept 0 for -0.
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(std::memcmp(&(*back->vector)[i], &v[i], sizeof(float)), 0) << i << " " << v[i];

    // Absent keys decode as empty values and not as an error; judging them is left to
    // validate_response.
    auto missing = decode_response("{\"other\":1}");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->vector);
    EXPECT_FALSE(missing->error);
}

TEST(WorkerLines, ValidateResponse) {
    const std::vector<float> good = unit_vector();
    // expect says whether the request calls for a vector, and an empty error marks a case that
    // passes.
    struct Case { WorkerResponse response; bool expect; std::string error; };
    // An error text wins even when a vector comes with it. The count must fit both ways: a missing
    // vector fails an image or query, and an unexpected one fails a prepare.
    const Case cases[] = {
        {{std::nullopt, "Embedding failed."}, false, std::string(kRequestFailed)},
        {{good, "x"}, true, std::string(kRequestFailed)},
        {{std::nullopt, std::nullopt}, true, std::string(kInvalidVectorCount)},
        {{good, std::nullopt}, false, std::string(kInvalidVectorCount)},
        {{std::vector<float>(3, 1.0f), std::nullopt}, true, std::string(kInvalidVector)},
        {{good, std::nullopt}, true, ""},
        {{std::nullopt, std::nullopt}, false, ""},
    };
    for (const Case& c : cases) {
        auto r = validate_response(c.response, c.expect);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // A prepare passes with an empty vector, hence size 0.
            EXPECT_EQ(r->size(), c.expect ? kVectorValues : 0u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(WorkerValidators, Vectors) {
    // Starts from a valid vector and spoils one position, so a refusal has a single cause.
    auto with = [](std::size_t i, float x) {
        auto v = unit_vector();
        v[i] = x;
        return v;
    };
    EXPECT_TRUE(validate_vector(unit_vector()));
    // Length 1 is not required: 1024 values of 0.001 give a length of 0.032 and still pass.
    EXPECT_TRUE(validate_vector(std::vector<float>(kVectorValues, 1e-3f)));
    // with(0, 0.0f) clears the only non-zero value and leaves a vector without direction. The last
    // case has finite values, but 1e20 squared is 1e40, beyond a float's 3.4e38, so checking the
    // values one by one is not enough.
    for (const auto& bad : {std::vector<float>(1023, 0.5f), std::vector<float>(1025, 0.5f), with(5, NAN),
                            with(9, INFINITY), with(0, 0.0f), std::vector<float>(kVectorValues, 1e20f)}) {
        auto r = validate_vector(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kInvalidVector);
    }
}

class WorkerFiles : public test::TempHomeTest {
protected:
    // The base class part is built first, so the temporary home is already there when this path is
    // formed.
    fs::path dir = temp_home_.home() / "shots";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(WorkerFiles, ValidateImage) {
    std::ofstream(dir / "one.png") << "x";
    std::ofstream(dir / "empty.png");
    {
        std::ofstream limit(dir / "limit.png");
    }
    // The inner block has closed the stream by now. The limit is inclusive: this size passes and
    // one byte more is refused.
    fs::resize_file(dir / "limit.png", kMaxImageBytes);  // sparse
    {
        std::ofstream over(dir / "over.png");
    }
    fs::resize_file(dir / "over.png", kMaxImageBytes + 1);
    // Links are followed, so the target's size and type decide.
    fs::create_symlink(dir / "one.png", dir / "link.png");
    std::string long_path = "/" + std::string(kMaxImagePathBytes, 'a');  // 8,193 bytes

    struct Case { std::string path; std::string error; };
    // Relative, empty and overlong paths are refused for their form alone. An empty file and a
    // folder share the size error, so that text also stands for "not a usable file". The last path
    // holds a NUL byte: a C call would stop there and open one.png, so it has to be refused and
    // not cut short.
    const Case cases[] = {
        {(dir / "one.png").string(), ""},
        {(dir / "limit.png").string(), ""},
        {(dir / "link.png").string(), ""},
        {(dir / "over.png").string(), std::string(kFileTooLarge)},
        {(dir / "empty.png").string(), std::string(kFileTooLarge)},
        {dir.string(), std::string(kFileTooLarge)},
        {(dir / "absent.png").string(), std::string(kCouldNotRead)},
        {"shots/one.png", std::string(kPathInvalid)},
        {"", std::string(kPathInvalid)},
        {long_path, std::string(kPathInvalid)},
        {(dir / "one.png").string() + std::string(1, '\0') + "x", std::string(kCouldNotRead)},
    };
    for (const Case& c : cases) {
        auto r = validate_image(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message, c.error) << c.path;
        }
    }
}

TEST(WorkerWait, DeadlineCancelAndReadiness) {
    // Manual time stands still, so a deadline of clock.now() has already passed on entry.
    ManualClock clock;
    std::atomic<bool> cancel{true};
    // A passed deadline fails before any poll (the closed descriptor would say otherwise).
    EXPECT_EQ(wait_io(9999, POLLIN, clock.now(), nullptr, clock).error().message, kTimedOut);
    // The cancel flag comes before the deadline.
    EXPECT_EQ(wait_io(9999, POLLIN, clock.now(), &cancel, clock).error().message, kIndexingStopped);
    // With neither a flag nor a reachable deadline the same descriptor does get polled and fails
    // as a connection error. This shows that the two calls above returned before polling.
    EXPECT_EQ(wait_io(9999, POLLIN, MonoTime::max(), nullptr).error().message, kConnectionFailed);

    auto pipe = make_pipe().value();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_io(pipe.read.get(), POLLIN, start + 150ms).error().message, kTimedOut);
    // Waiting is cut into slices, and the sum of them must not end before the deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_TRUE(wait_io(pipe.write.get(), POLLOUT, start + 5s));
    ASSERT_TRUE(write_all(pipe.write.get(), "x"));
    EXPECT_TRUE(wait_io(pipe.read.get(), POLLIN, start + 5s));
    char c;
    // Takes the byte out again, so that what follows can only be readiness from the hang-up.
    ASSERT_EQ(::read(pipe.read.get(), &c, 1), 1);
    pipe.write.reset();  // hang-up alone counts as ready
    EXPECT_TRUE(wait_io(pipe.read.get(), POLLIN, std::chrono::steady_clock::now() + 5s));
    // Cancelled while waiting: noticed within a slice.
    auto idle = make_pipe().value();
    // The deadline is 20 s away and nothing is ever written, so only the flag can end this wait.
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    EXPECT_EQ(wait_io(idle.read.get(), POLLIN, std::chrono::steady_clock::now() + 20s, &stop).error().message,
              kIndexingStopped);
    setter.join();
}

// A model that answers from tables and counts its loads.
struct FakeModel : SearchModel {
    // Deliberately not of unit length: 1024 values of 0.3 have length 0.3 × 32 = 9.6, so the tests
    // can see whether the handler normalizes.
    Result<std::vector<std::vector<float>>> queries = std::vector<std::vector<float>>{std::vector<float>(kVectorValues, 0.3f)};
    Result<std::vector<float>> image = std::vector<float>(kVectorValues, -0.2f);
    // A pointer, because the model in use is a copy owned by the worker state; the texts have to
    // land where the test can read them.
    std::vector<std::string>* seen = nullptr;

    Result<std::vector<std::vector<float>>> project_queries(const std::vector<std::string>& texts) override {
        if (seen) seen->insert(seen->end(), texts.begin(), texts.end());
        return queries;
    }
    // The path is ignored, since the handler has already checked the file when it gets here.
    Result<std::vector<float>> embed_image(const std::string&) override { return image; }
};

class HandleRequest : public WorkerFiles {
protected:
    int loads = 0;
    std::vector<std::string> seen;
    FakeModel proto;

    // The loader copies proto when it runs and not when the state is made, so a test can still
    // change proto until the first request that needs the model. The state refers to this fixture
    // and must not outlive it.
    WorkerState state() {
        WorkerState s;
        s.loader = [this]() -> Result<std::unique_ptr<SearchModel>> {
            ++loads;
            auto m = std::make_unique<FakeModel>(proto);
            m->seen = &seen;
            // Result holds a pointer to the base class, so the conversion is spelled out.
            return std::unique_ptr<SearchModel>(std::move(m));
        };
        return s;
    }
    static WorkerRequest query(std::string text) { return {Op::query, "", std::move(text)}; }
};

TEST_F(HandleRequest, ChecksComeBeforeTheLoad) {
    WorkerState s = state();
    struct Case { WorkerRequest request; std::string error; };
    // The second query would be one letter after trimming, yet its 16,385 bytes are over the
    // limit. The third ends in U+3000, the ideographic space, so blank means more than ASCII
    // spaces.
    const Case cases[] = {
        {query(std::string(kMaxQueryBytes + 1, 'a')), std::string(kBadQuery)},
        {query(std::string(kMaxQueryBytes, ' ') + "a"), std::string(kBadQuery)},  // length counts the spaces
        {query(" \t\r\n\u3000"), std::string(kBadQuery)},
        {query(""), std::string(kBadQuery)},
        {{Op::image, "relative.png", ""}, std::string(kPathInvalid)},
        {{Op::image, (dir / "absent.png").string(), ""}, std::string(kCouldNotRead)},
    };
    for (const Case& c : cases) {
        auto r = handle_request(c.request, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    // A refused request must not cost a model load, which is why all checks run first.
    EXPECT_EQ(loads, 0);
    EXPECT_FALSE(s.model);
}

TEST_F(HandleRequest, LoadsOnceAndAnswers) {
    WorkerState s = state();
    auto prepared = handle_request({Op::prepare, "", ""}, s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    // Two layers: the result succeeded, and the optional inside it is empty because prepare has no
    // vector to return.
    EXPECT_FALSE(*prepared);
    EXPECT_TRUE(handle_request({Op::prepare, "", ""}, s));
    // The second prepare found the model already in the state.
    EXPECT_EQ(loads, 1);

    // Exactly 16,384 bytes, spaces kept as they are.
    std::string text = " " + std::string(kMaxQueryBytes - 2, 'w') + " ";
    // 1 + 16,382 + 1 bytes is exactly the limit, so the limit itself is allowed.
    auto q = handle_request(query(text), s);
    ASSERT_TRUE(q) << q.error().message;
    ASSERT_TRUE(*q);
    ASSERT_EQ((*q)->size(), kVectorValues);
    double len = 0;
    for (float v : **q) len += double(v) * v;
    EXPECT_NEAR(len, 1.0, 1e-5);
    // 0.3 divided by the length 9.6 is 1/32.
    EXPECT_FLOAT_EQ((**q)[0], 1.0f / 32.0f);  // 1024 equal steps
    // The model gets the text untrimmed; blanks are looked at only to refuse an all-blank query.
    EXPECT_EQ(seen, (std::vector<std::string>{text}));

    // Not a real image. The handler needs only a readable, non-empty file, and the fake model
    // never opens it.
    std::ofstream(dir / "shot.png") << "png";
    auto img = handle_request({Op::image, (dir / "shot.png").string(), ""}, s);
    ASSERT_TRUE(img) << img.error().message;
    // -0.2 / (0.2 × 32) = -1/32, so normalizing keeps the sign. The image was served by the model
    // the queries loaded.
    EXPECT_FLOAT_EQ((**img)[5], -1.0f / 32.0f);
    EXPECT_EQ(loads, 1);
}

TEST_F(HandleRequest, ModelFailuresBecomeTheirSentences) {
    std::ofstream(dir / "shot.png") << "png";
    const WorkerRequest image{Op::image, (dir / "shot.png").string(), ""};
    struct Case {
        const char* what;
        // Changes the prototype before the load, so the loaded copy already carries the failure.
        std::function<void(FakeModel&)> set;
        WorkerRequest request;
        std::string error;
    };
    // The model's own wording, such as "tokenizing a query: bad", must not come through; each kind
    // of failure has one fixed sentence. A query has to yield exactly one vector, so both two and
    // none are refused.
    const Case cases[] = {
        {"query fails", [](FakeModel& m) { m.queries = fail("tokenizing a query: bad"); }, query("a"),
         std::string(kQueryFailed)},
        {"two vectors", [](FakeModel& m) { m.queries = std::vector<std::vector<float>>(2, std::vector<float>(kVectorValues, 1.0f)); },
         query("a"), std::string(kBadVectorCount)},
        {"no vector", [](FakeModel& m) { m.queries = std::vector<std::vector<float>>{}; }, query("a"),
         std::string(kBadVectorCount)},
        {"zero query", [](FakeModel& m) { m.queries = std::vector<std::vector<float>>{std::vector<float>(kVectorValues, 0.0f)}; },
         query("a"), std::string(kInvalidVector)},
        {"short query vector", [](FakeModel& m) { m.queries = std::vector<std::vector<float>>{std::vector<float>(10, 1.0f)}; },
         query("a"), std::string(kInvalidVector)},
        {"image fails", [](FakeModel& m) { m.image = fail("aspect ratio 300.0 exceeds the 200 limit (300x1)"); }, image,
         std::string(kImageFailed)},
        {"zero image", [](FakeModel& m) { m.image = std::vector<float>(kVectorValues, 0.001f); }, image,
         std::string(kInvalidVector)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the working model first, or the failure of one case would leak into the next.
        proto = FakeModel{};
        c.set(proto);
        // A fresh state is needed too, because a state that already holds a model would never load
        // the changed prototype.
        WorkerState s = state();
        auto r = handle_request(c.request, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }

    // A failed load leaves the state empty; the next request loads again.
    WorkerState s;
    int attempts = 0;
    s.loader = [&]() -> Result<std::unique_ptr<SearchModel>> {
        ++attempts;
        return fail(std::string(kLoadFailed));
    };
    EXPECT_EQ(handle_request(query("a"), s).error().message, kLoadFailed);
    EXPECT_EQ(handle_request({Op::prepare, "", ""}, s).error().message, kLoadFailed);
    // Both requests tried to load, so a failure is not remembered and a later request can succeed
    // within the same process.
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(s.model);
}

TEST_F(WorkerFiles, TheRealLoadNeedsAVerifiedFolder) {
    WorkerState s;  // the real loader, over an empty data home
    // The query is valid, so the request gets as far as the load and fails there.
    auto r = handle_request({Op::query, "", "cats"}, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotVerified);
    EXPECT_FALSE(s.model);
}

// ---- the serve loop over pipes ----------------------------------------------------------------

struct Served {
    ServeEnd end;
    std::string out;
    // Filled by the default handler only; it stays empty when a test passes its own.
    std::vector<std::string> handled;
};

// Feeds input (closing it afterwards unless keep_open), serves, and collects the answers.
Served serve_input(const std::string& input, bool keep_open = false, Duration idle = 5s,
                   std::function<RequestResult(const WorkerRequest&)> handler = {}) {
    // Both pipes are enlarged to 1 MiB because nothing reads while this helper writes: the input
    // goes in before serve() starts, and the answers stay in the pipe until serve() returns.
    auto in = make_pipe(O_NONBLOCK).value();
    auto out = make_pipe(O_NONBLOCK).value();
    ::fcntl(in.write.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out.read.get(), F_SETPIPE_SZ, 1 << 20);
    // Failed writes are tried again without end, so input larger than the pipe would hang here.
    // Keep test inputs below 1 MiB.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in.write.get(), input.data() + done, input.size() - done);
            if (n > 0) done += std::size_t(n);
            else std::this_thread::sleep_for(1ms);
        }
    });
    writer.join();
    // Closing the write end is what serve() sees as end of input. Kept open, the same bytes lead
    // to an idle wait instead.
    if (!keep_open) in.write.reset();
    Served s;
    // The default handler covers the three kinds of result: no vector for prepare, an error for
    // the text "fail", and a vector for the rest. It refers to s, which lives until serve() is
    // done.
    if (!handler) {
        handler = [&s](const WorkerRequest& r) -> RequestResult {
            s.handled.push_back(r.op == Op::query ? r.text : r.path);
            if (r.op == Op::prepare) return std::optional<std::vector<float>>{};
            if (r.text == "fail") return fail("no");
            return std::optional<std::vector<float>>(unit_vector(3));
        };
    }
    ServeOptions o;
    o.in_fd = in.read.get();
    o.out_fd = out.write.get();
    o.idle_limit = idle;
    s.end = serve(handler, o);
    // Without this close the read below would never meet an end of file.
    out.write.reset();
    s.out = read_to_end(out.read.get(), 1 << 22).value_or("");
    return s;
}

std::string line_of_size(std::size_t total) {  // a prepare request of exactly total bytes with its line feed
    std::string head = "{\"op\":\"prepare\",\"pad\":\"", tail = "\"}\n";
    // The padding fills what head and tail leave: they take 23 and 3 bytes, so total 30 gives four
    // p's. A total below 26 would wrap around in the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

TEST(WorkerServe, AnswersUntilEndOfInput) {
    auto s = serve_input("{\"op\":\"prepare\"}\n");
    EXPECT_EQ(s.end, ServeEnd::quiet);
    EXPECT_EQ(s.out, "{\"vector\":null,\"error\":null}\n");

    // Requests one after the other, each answered before the next arrives (the writer is done
    // first here, so each line must reach the loop on its own: use a handler-paced feed).
    auto in = make_pipe(O_NONBLOCK).value();
    auto out = make_pipe(O_NONBLOCK).value();
    std::vector<std::string> lines = {"{\"op\":\"query\",\"text\":\"a\"}\n", "{\"op\":\"prepare\"}\n",
                                      "{\"op\":\"query\",\"text\":\"fail\"}\n", "{\"op\":\"prepare\"}\n"};
    std::size_t next = 1;
    ASSERT_TRUE(write_all(in.write.get(), lines[0]));
    ServeOptions o;
    o.in_fd = in.read.get();
    o.out_fd = out.write.get();
    std::vector<Op> ops;
    auto end = serve(
        [&](const WorkerRequest& r) -> RequestResult {
            ops.push_back(r.op);
            // The next request is sent from within the handler, when the current line has been
            // taken out of the pipe. Two lines therefore never wait together, which the loop would
            // treat as a fault, and no second thread is needed.
            if (next < lines.size()) (void)write_all(in.write.get(), lines[next++]);
            if (r.op == Op::prepare) return std::optional<std::vector<float>>{};
            if (r.text == "fail") return fail("no");
            return std::optional<std::vector<float>>(unit_vector(2));
        },
        o);
    EXPECT_EQ(end, ServeEnd::quiet);  // the error answer ends the loop; the last prepare is never read
    EXPECT_EQ(ops, (std::vector<Op>{Op::query, Op::prepare, Op::query}));
    out.write.reset();
    std::string answers = read_to_end(out.read.get(), 1 << 20).value();
    std::vector<float> two = unit_vector(2);
    std::string vec = encode_response({two, std::nullopt}).value();
    // The handler's own text "no" does not appear; the peer gets the fixed sentence.
    EXPECT_EQ(answers, vec + "\n{\"vector\":null,\"error\":null}\n{\"vector\":null,\"error\":\"Embedding failed.\"}\n");
}

TEST(WorkerServe, ProtocolFaults) {
    struct Case { const char* what; std::string input; ServeEnd end; std::string out; std::size_t handled; };
    // Two kinds of end are kept apart. A broken line is fatal: nothing is answered and no handler
    // runs, and with two lines at once not even the first is handled. An error answer is a regular
    // reply followed by a quiet end. The size limit counts the line feed, so a line of exactly
    // kMaxLineBytes passes.
    const Case cases[] = {
        {"end of input at a line boundary", "", ServeEnd::quiet, "", 0},
        {"end of input inside a line", "{\"op\":\"prep", ServeEnd::fatal, "", 0},
        {"empty line", "\n", ServeEnd::fatal, "", 0},
        {"not JSON", "hello\n", ServeEnd::fatal, "", 0},
        {"unknown op", "{\"op\":\"resize\"}\n", ServeEnd::fatal, "", 0},
        {"two lines at once", "{\"op\":\"prepare\"}\n{\"op\":\"prepare\"}\n", ServeEnd::fatal, "", 0},
        {"longest line", line_of_size(kMaxLineBytes), ServeEnd::quiet, "{\"vector\":null,\"error\":null}\n", 1},
        {"one byte more", line_of_size(kMaxLineBytes + 1), ServeEnd::fatal, "", 0},
        {"over the limit without a line feed", std::string(kMaxLineBytes + 10, 'x'), ServeEnd::fatal, "", 0},
        {"error answer", "{\"op\":\"query\",\"text\":\"fail\"}\n", ServeEnd::quiet,
         "{\"vector\":null,\"error\":\"Embedding failed.\"}\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = serve_input(c.input);
        EXPECT_EQ(s.end, c.end);
        EXPECT_EQ(s.out, c.out);
        EXPECT_EQ(s.handled.size(), c.handled);
    }
    // A handler that throws is an error answer, not a crash.
    auto s = serve_input("{\"op\":\"prepare\"}\n", false, 5s,
                         [](const WorkerRequest&) -> RequestResult { throw std::runtime_error("boom"); });
    EXPECT_EQ(s.end, ServeEnd::quiet);
    EXPECT_EQ(s.out, "{\"vector\":null,\"error\":\"Embedding failed.\"}\n");
}

TEST(WorkerServe, IdleAndWriteLimits) {
    // Nothing, or only part of a line, within the idle limit: a quiet end.
    for (std::string partial : {"", "{\"op\":"}) {
        auto start = std::chrono::steady_clock::now();
        auto s = serve_input(partial, true, 150ms);
        EXPECT_EQ(s.end, ServeEnd::quiet);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        EXPECT_EQ(s.out, "");
    }
    // An answer nobody reads: the write deadline ends the worker.
    auto in = make_pipe(O_NONBLOCK).value();
    auto out = make_pipe(O_NONBLOCK).value();
    std::string filler(1 << 16, 'f');
    // Writes until the non-blocking pipe takes no more, so there is no room left for the answer.
    // The read end stays open, which makes this a wait for space and not a broken pipe.
    while (::write(out.write.get(), filler.data(), filler.size()) > 0) {
    }
    ASSERT_TRUE(write_all(in.write.get(), "{\"op\":\"prepare\"}\n"));
    ServeOptions o;
    o.in_fd = in.read.get();
    o.out_fd = out.write.get();
    // Short, so that the test need not sit through the default limit.
    o.write_limit = 100ms;
    EXPECT_EQ(serve([](const WorkerRequest&) -> RequestResult { return std::optional<std::vector<float>>{}; }, o),
              ServeEnd::fatal);
    // A reader that has gone: the write fails.
    auto gone = make_pipe(O_NONBLOCK).value();
    gone.read.reset();
    o.out_fd = gone.write.get();
    // The input pipe is used again: the first serve() took its line, so this is the only one
    // waiting.
    ASSERT_TRUE(write_all(in.write.get(), "{\"op\":\"prepare\"}\n"));
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
    // program before serve() could report the failed write.
    ScopedSigpipeBlock no_sigpipe;
    EXPECT_EQ(serve([](const WorkerRequest&) -> RequestResult { return std::optional<std::vector<float>>{}; }, o),
              ServeEnd::fatal);
}

// ---- the real worker process ------------------------------------------------------------------

struct WorkerRun {
    std::string out, err;
    // Stays -1 when the program could not be run, so the check for 0 fails as well.
    int code = -1;
};

// Starts the application with the worker switch, hands it the whole input and collects both output
// streams and the exit code.
WorkerRun run_worker(const std::string& input) {
    test::RunOptions o;
    o.args = {std::string(kWorkerSwitch)};
    o.stdin_bytes = input;
    o.time_limit = 30s;
    auto r = test::run_app("quillo-desktop", o);
    // The ASSERT macros need a void function, so the failure is recorded here and an empty run is
    // returned.
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    return {r->out, r->err, r->exit_code()};
}

TEST_F(WorkerFiles, TheProgramServesTheProtocol) {
    const std::string fatal = std::string(kFatalLine) + "\n";
    const std::string failed = "{\"vector\":null,\"error\":\"Embedding failed.\"}\n";
    struct Case { const char* what; std::string input; std::string out; std::string err; };
    // A well-formed line that cannot be fulfilled gets the error answer on standard output, with
    // the same sentence whether the model, the query or the path was at fault. A malformed line
    // gets no answer, only the fatal line on standard error.
    const Case cases[] = {
        {"nothing at all", "", "", ""},
        {"an unverified model folder", "{\"op\":\"prepare\"}\n", failed, ""},
        {"a 16,385-byte query", "{\"op\":\"query\",\"text\":\"" + std::string(16'385, 'q') + "\"}\n", failed, ""},
        {"a relative image path", "{\"op\":\"image\",\"path\":\"a.png\"}\n", failed, ""},
        {"a truncated line", "{\"op\":\"prepare\"", "", fatal},
        {"an invalid request", "{\"op\":\"resize\"}\n", "", fatal},
        {"two requests in one write", "{\"op\":\"prepare\"}\n{\"op\":\"prepare\"}\n", "", fatal},
        {"an oversize line", line_of_size(kMaxLineBytes + 1), "", fatal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRun r = run_worker(c.input);
        // The exit code is 0 even after a protocol fault, so a caller has to tell the cases apart
        // by the output and not by the code.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace quillo::desktop::screenshot_embeddings
