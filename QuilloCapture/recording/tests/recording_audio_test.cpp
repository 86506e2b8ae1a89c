// A take with system audio and a microphone, recorded by the shipped program from a private
// PulseAudio server and a private X server: tones played into the default output and into the
// microphone's source come back from the take's AAC rendition at their times and levels, with
// the paused span cut out; a microphone that goes away ends the recording and keeps the take.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/common/files.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/pulse_server.h"
#include "tests/support/recording_process.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pulsetest::toneLevel;
using recordingtest::RecordingProcess;

constexpr int kRate = 48000;

class RecordingAudioTest : public pulsetest::PulseServer {
protected:
    void SetUp() override {
        pulsetest::PulseServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto started = recordingtest::startDisplay(320, 240, false);
        ASSERT_TRUE(started) << started.error().message;
        display_ = std::move(*started);
        app_ = recordingtest::installApp(home_.home() / "app");
        stop_ = home_.runtime_dir() / "control" / "stop-1-1.signal";
        fs::create_directories(stop_.parent_path());
    }

    std::unique_ptr<RecordingProcess> record(const fs::path& take, std::vector<std::string> audio) {
        std::vector<std::string> args = {"--until-stopped", "--stop-file", stop_.string(), "--output", take.string(),
                                         "--framerate", "5", "--segment-duration", "2", "--display", "0"};
        args.insert(args.end(), audio.begin(), audio.end());
        auto env = display_->child_environment();
        env.set("PULSE_SERVER", std::getenv("PULSE_SERVER"));
        auto p = RecordingProcess::start(app_, args, env);
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        if (!p) return nullptr;
        EXPECT_TRUE((*p)->waitFor("QUILLO_RECORDING_STATUS=recording\n", 15s)) << (*p)->out() << (*p)->err();
        return std::move(*p);
    }

    void writePause(const std::string& intervals) {
        ASSERT_TRUE(files::write_atomic(stop_.string() + ".pause.json", R"({"version":1,"intervals":)" + intervals + "}"));
    }

    // The take's audio as left and right channels at 48 kHz.
    std::pair<std::vector<float>, std::vector<float>> decodeAudio(const fs::path& take) {
        const fs::path raw = take / "audio.raw";
        auto r = mediatest::run("ffmpeg -v error -i " + mediatest::quoted(take / "segments/audio/playlist.m3u8") +
                                " -f f32le -ac 2 -ar 48000 -y " + mediatest::quoted(raw));
        EXPECT_EQ(r.status, 0) << r.output;
        std::string bytes = mediatest::readFile(raw);
        std::vector<float> interleaved(bytes.size() / sizeof(float));
        std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * sizeof(float));
        std::vector<float> left, right;
        for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
            left.push_back(interleaved[i]);
            right.push_back(interleaved[i + 1]);
        }
        return {left, right};
    }

    // A tone's level in the span [from, to) seconds of a channel.
    static double level(const std::vector<float>& channel, double hz, double from, double to) {
        const auto a = static_cast<std::size_t>(std::max(0.0, from) * kRate);
        const auto b = std::min(channel.size(), static_cast<std::size_t>(to * kRate));
        if (a >= b) return 0;
        return toneLevel(std::vector<float>(channel.begin() + a, channel.begin() + b), hz, kRate);
    }
    // Where the tone first reaches half of amp, in 50 ms steps; -1 when it never does.
    static double onset(const std::vector<float>& channel, double hz, double amp) {
        for (double t = 0; t + 0.05 <= static_cast<double>(channel.size()) / kRate; t += 0.01)
            if (level(channel, hz, t, t + 0.05) > amp / 2) return t;
        return -1;
    }

    quillo::test::TempHome home_;
    std::unique_ptr<quillo::test::VirtualDisplay> display_;
    fs::path app_;
    fs::path stop_;
};

TEST_F(RecordingAudioTest, BothTonesAtTheirTimesAndLevelsWithThePauseCutOut) {
    const fs::path take = home_.home() / "takes" / "audio";
    auto p = record(take, {"--system-audio", "--microphone", "desk.monitor"});
    ASSERT_TRUE(p);
    const std::int64_t t0 = pulsetest::nowNs();  // about the first video frame: audio time 0
    auto at = [&](double seconds) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t0)) +
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    };
    // System audio from 2.5 s, a 1 s pause from 4 s with a tone that must not be kept, then the
    // microphone from 5.3 s (4.3 s of recording time).
    at(2.5);
    play("speakers", 440, 0.4, 1.0, 48000, 2);
    at(4.0);
    const std::int64_t pauseStart = pulsetest::nowNs();
    writePause(fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":null}}])", pauseStart));
    play("speakers", 660, 0.4, 0.6, 48000, 2);
    at(5.0);
    writePause(fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":{}}}])", pauseStart, pulsetest::nowNs()));
    at(5.3);
    play("desk", 1000, 0.2, 1.0, 44100, 1);
    at(7.0);
    std::ofstream(stop_) << "finish recording\n";
    ASSERT_EQ(p->finish(30s), 0) << p->out() << p->err();
    EXPECT_NE(p->out().find("Audio: AAC system + microphone, 48000 Hz, 2 channels\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(p->out(), std::regex("\nCaptured [1-9] video segment\\(s\\), [1-9] audio segment\\(s\\)\n")))
        << p->out();

    auto m = json::parse(mediatest::readFile(take / "manifest.json"));
    EXPECT_EQ(m["audio"]["source"], "system+microphone");
    EXPECT_EQ(m["audio"]["codec"], "aac");
    EXPECT_EQ(m["notes"][0], "System audio from PulseAudio's monitor of the output and the microphone were mixed into one AAC track.");
    EXPECT_TRUE(fs::exists(take / "segments/audio/playlist.m3u8"));
    auto decode = mediatest::run("ffmpeg -v error -i " + mediatest::quoted(take / "segments/playlist.m3u8") + " -f null -");
    EXPECT_EQ(decode.status, 0) << decode.output;

    auto [left, right] = decodeAudio(take);
    const double seconds = static_cast<double>(left.size()) / kRate;
    EXPECT_NEAR(seconds, 6.0, 0.4) << "7 s less the 1 s pause";
    // The system tone, at its level on both sides, not before it was played.
    const double system = onset(left, 440, 0.4);
    EXPECT_GT(system, 2.45);
    EXPECT_LT(system, 3.1);
    EXPECT_NEAR(level(left, 440, system + 0.2, system + 0.8), 0.4, 0.06);
    EXPECT_NEAR(level(right, 440, system + 0.2, system + 0.8), 0.4, 0.06);
    EXPECT_LT(level(left, 1000, system + 0.2, system + 0.8), 0.02);
    // The microphone (mono, 44.1 kHz) on both sides, a pause's length earlier than played.
    const double microphone = onset(left, 1000, 0.2);
    EXPECT_GT(microphone, 4.25);
    EXPECT_LT(microphone, 4.9);
    EXPECT_NEAR(level(left, 1000, microphone + 0.2, microphone + 0.8), 0.2, 0.04);
    EXPECT_NEAR(level(right, 1000, microphone + 0.2, microphone + 0.8), 0.2, 0.04);
    // Nothing of the paused tone.
    for (double t = 0; t + 0.25 <= seconds; t += 0.25) EXPECT_LT(level(left, 660, t, t + 0.25), 0.03) << t;
}

TEST_F(RecordingAudioTest, AMicrophoneThatGoesAwayEndsTheRecordingAndKeepsTheTake) {
    const fs::path take = home_.home() / "takes" / "unplugged";
    auto p = record(take, {"--microphone", "desk.monitor"});
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(pulsetest::kFlowStart);
    play("desk", 1000, 0.2, 2.0, 44100, 1);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(pulsetest::runWait({"pactl", "unload-module", deskModule_}), 0);
    EXPECT_EQ(p->finish(30s), 1) << p->out() << p->err();
    const std::string stopped = "The microphone stopped: Monitor of Desk disconnected";
    EXPECT_NE(p->out().find("warning: " + stopped + "\n"), std::string::npos) << p->out();
    EXPECT_NE(p->err().find("error: Captured media was saved locally at " + take.string() + ". Recording stopped: " +
                            stopped + "\n"),
              std::string::npos)
        << p->err();
    auto kinds = p->kinds();
    EXPECT_EQ(kinds.back(), "failed");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stop_seen"), 0) << "the stop file was never written";

    auto m = json::parse(mediatest::readFile(take / "manifest.json"));
    EXPECT_EQ(m["audio"]["source"], "microphone");
    auto [left, right] = decodeAudio(take);
    const double tone = onset(left, 1000, 0.2);
    ASSERT_GT(tone, 0) << "the tone before the loss was kept";
    EXPECT_NEAR(level(right, 1000, tone + 0.1, tone + 0.6), 0.2, 0.04);
}

}  // namespace
}  // namespace quillo::capture
