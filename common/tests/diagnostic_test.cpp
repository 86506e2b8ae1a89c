/*
 * Tests that diagnostic lines reach standard error whole, in order and unaltered, and that a
 * standard error that can't be written to does no harm to the program. The fixture swaps fd 2 for
 * a pipe and drains it on a thread; finish puts the old descriptor back, which ends that thread
 * and makes the collected text ready to compare. Cases that could bring down the process run in a
 * helper program, apart from one that closes fd 2 here.
 */
#include "quillo/common/diagnostic.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "temp_dir.h"

namespace {

namespace diag = quillo::native_diagnostic;

// Points fd 2 at a pipe for the fixture's life and collects everything written to it.
class CapturedStderr : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = quillo::make_pipe();
        ASSERT_TRUE(p);
        saved_.reset(::dup(2));
        ASSERT_TRUE(saved_);
        ASSERT_EQ(::dup2(p->write.get(), 2), 2);
        // Leaves fd 2 as the pipe's only write end here, so restoring it later gives the reader
        // its end of file. With this copy open, the join in finish would wait forever.
        p->write.reset();
        read_ = std::move(p->read);
        // The pipe must be drained while the test writes: it holds a limited amount, and a full
        // one would block the writers.
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                auto n = quillo::read_some(read_.get(), buf, sizeof buf);
                if (!n || *n == 0) return;
                got_.append(buf, *n);
            }
        });
    }
    // Calls finish for tests that never did or that stopped early, as destroying a thread that is
    // still joinable ends the program.
    void TearDown() override { (void)finish(); }

    // Restores fd 2 and returns all that was written.
    const std::string& finish() {
        // saved_ is empty after the first call, so a second one only returns the text. The join
        // must come before got_ is read, because the reader appends to it without a lock.
        if (saved_) {
            ::dup2(saved_.get(), 2);
            saved_.reset();
            reader_.join();
        }
        return got_;
    }

private:
    quillo::UniqueFd saved_;
    quillo::UniqueFd read_;
    std::thread reader_;
    std::string got_;
};

TEST_F(CapturedStderr, WritesExactlyTheTextAndOneLineFeed) {
    diag::write_line("[{}] Quillo window: {}", 1767225600123LL, "main window focused");
    diag::write_line("two\nlines");
    diag::write_line("");
    diag::write_line("{}", "{braces} stay");
    diag::write_text_line("plain {text}");
    EXPECT_EQ(finish(),
              "[1767225600123] Quillo window: main window focused\n"
              "two\nlines\n"
              "\n"
              "{braces} stay\n"
              "plain {text}\n");
}

TEST_F(CapturedStderr, EightThreadsNeverInterleaveInsideALine) {
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    // Lines far longer than PIPE_BUF, which the kernel alone would not keep whole.
    auto length_of = [](int t, int i) { return 1 + (t * 7919 + i * 104729) % 20000; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &length_of] {
            for (int i = 0; i < kLines; ++i)
                diag::write_line("T{} L{} {}", t, i, std::string(length_of(t, i), static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    const std::string& out = finish();

    std::map<int, int> next_line;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "output ends inside a line";
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d L%d ", &t, &i), 2) << line.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // A new map entry starts at 0, so each thread's lines must count up from 0 with no gap or
        // repeat.
        EXPECT_EQ(i, next_line[t]++) << "lines of one thread keep their order";
        // The body starts after the second space: "T1 L0 bbb" gives "bbb".
        std::string body = line.substr(line.find(' ', line.find(' ') + 1) + 1);
        ASSERT_EQ(body, std::string(length_of(t, i), static_cast<char>('a' + t))) << "line T" << t << " L" << i;
        ++count;
    }
    // Catches lines missing from the end of a thread's run, which the order check can't notice.
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

struct Chatty {
    int value;
};

}  // namespace

// A specialisation can't be declared inside the unnamed namespace, so that is closed above and
// opened again below.
template <>
struct fmt::formatter<Chatty> : fmt::formatter<int> {
    auto format(const Chatty& c, fmt::format_context& ctx) const {
        // Formatting this value writes a line itself: the lock must let the same thread in.
        quillo::native_diagnostic::write_line("inner {}", c.value);
        return fmt::formatter<int>::format(c.value, ctx);
    }
};

namespace {

TEST_F(CapturedStderr, LockIsReEntrant) {
    diag::write_line("outer {}", Chatty{7});
    // "inner" comes first because the outer line's arguments are formatted before any of it is
    // written.
    EXPECT_EQ(finish(), "inner 7\nouter 7\n");
}

TEST(Diagnostic, UnwritableStandardErrorCostsTheLineNotTheProgram) {
    for (const char* mode : {"closed", "broken-pipe", "full"}) {
        quillo::process::SpawnOptions o;
        o.program = quillo::testing::helper_path("diag_writer");
        o.args = {mode};
        o.stderr_mode = quillo::process::Stream::null;  // the helper replaces it anyway
        auto out = quillo::process::run(o, {}, {.time_limit = std::chrono::milliseconds(10'000)});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_TRUE(out->status.success()) << mode << ": " << out->status.describe();
        // The helper reports on standard output, the stream that its mode leaves usable.
        EXPECT_EQ(out->out, "survived\n") << mode;
    }
}

TEST(Diagnostic, InProcessWithFdTwoClosed) {
    quillo::UniqueFd saved(::dup(2));
    ::close(2);
    // There is nowhere to read this line from; the test passes if the call returns.
    diag::write_line("lost {}", 1);
    ::dup2(saved.get(), 2);
    SUCCEED();
}

}  // namespace
