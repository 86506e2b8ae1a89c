// The capture program as a process: who may start it, the credential frame and its lease,
// the per-executable lock, and the parent watch of the control-line reader.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "entry/media-module.h"
#include "protocol/CLI.h"
#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "tests/support/capture_process.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same line is expected for each kind of refused starter below, so the output does not tell
// which check refused it.
const std::string kCallerError = "error: This helper requires an authenticated Quillo application caller.\n";
const std::string kBusyError =
    "error: Screen capture is in use. Finish the active capture before starting another capture command.\n";

// Commands here are started by throughParent as a rule, because the program refuses a caller that
// is not its proper parent. The fixture supplies the installed copies in app_, the temporary home
// and the fake services.
class ProcessContract : public CaptureProcessTest {};

// The credential switch is accepted before and after the command, and help needs no credential
// frame. Started under its other name and without arguments, the program prints the same text.
TEST_F(ProcessContract, TheProperParentGetsTheHelpText) {
    auto out = run(throughParent("quillo-capture", {"--native-credential-pipe", "help", "--native-credential-pipe"}));
    EXPECT_EQ(out.status.describe(), "exit status 0") << out.err;
    EXPECT_EQ(out.out, CLI::usageText() + "\n");
    EXPECT_EQ(out.err, "");
    auto screenshot = run(throughParent("quillo-screenshot", {}));
    EXPECT_EQ(screenshot.out, CLI::usageText() + "\n");
}

// Varies one property of the starter at a time: its program, its name, its folder, and whether it
// is being traced. Each must be refused with the same line and an empty stdout, whichever command
// was asked for.
TEST_F(ProcessContract, AnyOtherStarterFailsEveryCommand) {
    struct Case {
        std::string name;
        process::SpawnOptions spawn;
    };
    // Two copies of the test parent, each wrong in one way: this one has the proper name in
    // another folder, the next one sits in the proper folder under another name.
    fs::path other = temp_home_.home() / "other";
    fs::create_directories(other);
    install(helperProgram("capture_test_parent"), "quillo-desktop", other);
    install(helperProgram("capture_test_parent"), "quillo-desktop-renamed");

    std::vector<Case> cases;
    {
        process::SpawnOptions direct;  // this test program is the parent
        direct.program = (app_ / "quillo-capture").string();
        direct.args = {"help"};
        cases.push_back({"test program", direct});
        process::SpawnOptions shell;
        shell.program = "/bin/sh";
        // The program's path becomes $0 of the script. The trailing "exit $?" keeps the shell
        // alive as the parent: with a single command, a shell may replace itself by the program,
        // whose parent would then be this test program again.
        shell.args = {"-c", "\"$0\" help; exit $?", (app_ / "quillo-capture").string()};
        cases.push_back({"shell", shell});
        auto renamed = throughParent("quillo-capture", {"help"});
        renamed.program = (app_ / "quillo-desktop-renamed").string();
        cases.push_back({"renamed parent", renamed});
        auto foreign = throughParent("quillo-capture", {"permission-json"});
        foreign.program = (other / "quillo-desktop").string();
        cases.push_back({"parent of another folder", foreign});
        cases.push_back({"traced parent", throughParent("quillo-capture", {"help"}, {"--traced"})});
        // A media module command meets the same refusal as help. The program checks the caller
        // before it loads the module.
        cases.push_back({"traced parent, record", throughParent("quillo-capture", {"record"}, {"--traced"})});
    }
    for (auto& c : cases) {
        // A credential frame is supplied, so a refusal here cannot come from a missing one.
        auto out = run(c.spawn, frame("k"));
        if (out.err.starts_with("test_parent: ptrace:")) {
            // This machine forbids attaching (Yama level 3, no CAP_SYS_PTRACE): nothing to check.
            std::cerr << c.name << " skipped: " << out.err;
            continue;
        }
        EXPECT_EQ(out.status.describe(), "exit status 1") << c.name << ": " << out.err;
        EXPECT_EQ(out.out, "") << c.name;
        EXPECT_EQ(out.err, kCallerError) << c.name;
    }
}

// Denied is an answer, not a failure: both runs are expected to print their JSON, and the first
// one ends with status 0. The two command names give the same two fields.
TEST_F(ProcessContract, PermissionIsWhetherTheDisplayOpens) {
    auto out = run(throughParent("quillo-capture", {"preflight-json"}));
    EXPECT_EQ(out.status.describe(), "exit status 0") << out.err;
    EXPECT_EQ(out.out, "{\"preflightGranted\":false,\"screenRecording\":\"denied\"}\n");

    quillo::test::VirtualDisplayOptions options;
    options.width = 640;
    options.height = 480;
    options.set_display_env = false;
    auto display = quillo::test::VirtualDisplay::start(options);
    ASSERT_TRUE(display.has_value()) << display.error().message;
    auto spawn = throughParent("quillo-capture", {"permission-json"});
    // The display's name is set for the child alone, so the two runs differ in just this variable.
    spawn.env.set("DISPLAY", (*display)->name());
    auto granted = run(spawn);
    EXPECT_EQ(granted.out, "{\"preflightGranted\":true,\"screenRecording\":\"granted\"}\n") << granted.err;
}

// The shipped program end to end: a proper parent, a real display, a PNG of its pixels.
TEST_F(ProcessContract, TheRealProgramCapturesADisplay) {
    quillo::test::VirtualDisplayOptions options;
    options.width = 640;
    options.height = 480;
    options.set_display_env = false;
    auto display = quillo::test::VirtualDisplay::start(options);
    ASSERT_TRUE(display.has_value()) << display.error().message;
    const fs::path shot = temp_home_.home() / "shot.png";
    // Runs without useFake, so the real X11 grab and PNG encoder do the work.
    auto spawn = throughParent("quillo-screenshot", {"screenshot", "--display", "0", "--output", shot.string(),
                                                     "--stdout-json"});
    spawn.env.set("DISPLAY", (*display)->name());
    auto out = run(spawn);
    ASSERT_EQ(out.status.describe(), "exit status 0") << out.err;
    // The whole of stdout is parsed as one JSON value, so an extra line of text would fail here.
    auto record = nlohmann::json::parse(out.out);
    EXPECT_EQ(record.value("width", 0), 640) << out.out;
    EXPECT_EQ(record.value("height", 0), 480) << out.out;
    std::ifstream png(shot, std::ios::binary);
    // Starts as eight zero bytes, so a missing or short file leaves some of them in place and the
    // comparison with the PNG signature fails.
    std::string magic(8, '\0');
    png.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");

    // A display that does not exist is refused with its own message and leaves no file.
    const fs::path none = temp_home_.home() / "none.png";
    auto missing = throughParent("quillo-screenshot", {"screenshot", "--display", "7", "--output", none.string()});
    missing.env.set("DISPLAY", (*display)->name());
    auto refused = run(missing);
    EXPECT_EQ(refused.status.describe(), "exit status 1");
    EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
    EXPECT_FALSE(fs::exists(none));
}

// Text recognition, frames, recording, upload and recovery run in the media module, which the
// program loads from its own folder only, and only when that file is safe to run.
TEST_F(ProcessContract, HeavyCommandsRunInTheMediaModuleBesideTheProgram) {
    const std::string name(kMediaModuleFileName);
    const fs::path module = app_ / name;
    // The image does not exist on purpose: the complaint about it comes from the command itself,
    // so seeing it proves that the module was loaded and ran.
    auto recognize = [&] {
        return run(throughParent("quillo-capture", {"recognize-text", "--path", "/no/such.png"}), frame(""));
    };
    auto served = recognize();
    EXPECT_EQ(served.status.describe(), "exit status 1");
    EXPECT_EQ(served.err, "error: No image found at /no/such.png.\n");

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string why;
    };
    // Each case spoils a good module in one way and names the reason expected in the error. The
    // symbolic link points to the genuine module, so it is refused for being a link and not for
    // its target; its text is that of ELOOP, which Linux gives when open is told not to follow
    // links.
    const std::vector<Case> cases = {
        {"missing (the build's own is not looked for)", [&] { fs::remove(module); },
         "Could not open " + module.string() + ": No such file or directory"},
        {"a symbolic link", [&] { fs::remove(module), fs::create_symlink(quillo::test::app_program(name), module); },
         "Could not open " + module.string() + ": Too many levels of symbolic links"},
        {"a folder", [&] { fs::remove(module), fs::create_directory(module); }, module.string() + " is not a regular file."},
        {"group-writable", [&] { fs::permissions(module, fs::perms::group_write, fs::perm_options::add); },
         module.string() + " is writable by other users."},
        {"world-writable", [&] { fs::permissions(module, fs::perms::others_write, fs::perm_options::add); },
         module.string() + " is writable by other users."},
        {"another user's", [&] { ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0); },
         module.string() + " is owned by another user."},
    };
    for (const auto& c : cases) {
        // The skip goes by the case's name, so the two strings have to change together.
        if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
        // Puts back a good module before the next change, so the cases do not build on each other.
        // remove_all also clears the folder one case leaves, and removes a symbolic link without
        // touching its target.
        fs::remove_all(module);
        testapp::installFile(quillo::test::app_program(name), app_, name);
        c.arrange();
        auto refused = recognize();
        EXPECT_EQ(refused.status.describe(), "exit status 1") << c.name;
        EXPECT_EQ(refused.err, "error: The capture program's media module could not be loaded: " + c.why + "\n") << c.name;
        EXPECT_EQ(refused.out, "") << c.name;
        // The program file's own commands do not need it.
        auto quick = run(throughParent("quillo-capture", {"permission-json"}));
        EXPECT_EQ(quick.status.describe(), "exit status 0") << c.name << ": " << quick.err;
    }
}

// No frame at all and a frame with an empty key are different things: the first is an error, the
// second is accepted. Keys may have up to 256 bytes, so 257 is refused and 256 passes; a line
// break or a 0xFF byte in the key is refused too.
TEST_F(ProcessContract, CredentialFramesOnStandardInput) {
    useFake({{"uploads", {{"store", {{"recordingId", "job-1"}}}}}});
    struct Case {
        std::string input;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"", "error: Missing helper credential frame.\n"},
        {std::string("\0\0", 2), "error: Missing helper credential frame.\n"},
        {frame(std::string(257, 'k')), "error: Invalid helper credential frame.\n"},
        {frame("key\n"), "error: Invalid helper credential frame.\n"},
        {frame("k\xFF"), "error: Invalid helper credential frame.\n"},
    };
    for (const auto& c : cases) {
        auto out = run(throughParent("quillo-capture", {"recover", "--dir", "/takes/t"}), c.input);
        EXPECT_EQ(out.status.describe(), "exit status 1");
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(out.out, "");
    }
    // A good frame, and the lease kept open while the command runs.
    for (const std::string& key : {std::string(""), std::string(256, 'k')}) {
        // Started with spawn so that this test holds the standard input pipe. It writes the frame
        // and leaves the pipe open until the command has ended, as closing it would end the lease.
        auto child = process::spawn(throughParent("quillo-capture", {"recover", "--dir", "/takes/t"}));
        ASSERT_TRUE(child.has_value());
        ASSERT_TRUE(write_all(child->stdin_pipe().get(), frame(key)).has_value());
        std::string out = readUntil(*child, "Recovered recording: job-1\n", 10s);
        EXPECT_NE(out.find("# recover /takes/t\n"), std::string::npos) << out;
        auto status = child->wait_for(10s);
        // Two checks in one: the wait itself worked, and the child ended within the time.
        ASSERT_TRUE(status.has_value() && status->has_value());
        EXPECT_EQ((*status)->describe(), "exit status 0");
    }
}

// After the frame, standard input serves as a lease: end of file or one further byte must end the
// command. The fake recorder sleeps for 20 seconds, so an end within 3 cannot be the recording
// finishing by itself.
TEST_F(ProcessContract, DroppingOrTouchingTheLeaseEndsTheCommandAtOnce) {
    useFake({{"recorder", {{"sleepMs", 20000}}}});
    for (bool close : {true, false}) {
        auto child = process::spawn(throughParent("quillo-capture", {"record", "-o", (temp_home_.home() / "t").string(),
                                                                      "--upload", "--api-base-url", "https://api.example"}));
        ASSERT_TRUE(child.has_value());
        ASSERT_TRUE(write_all(child->stdin_pipe().get(), frame("secret-key")).has_value());
        // Waits until the recording is under way. Acting sooner would test the start of the
        // command and not the lease.
        std::string out = readUntil(*child, "QUILLO_RECORDING_STATUS=recording\n", 10s);
        ASSERT_NE(out.find("QUILLO_RECORDING_STATUS=recording"), std::string::npos) << out;
        EXPECT_NE(out.find("upload=secret-key"), std::string::npos);  // the fake shows which key arrived
        auto before = std::chrono::steady_clock::now();
        if (close)
            child->close_stdin();
        else
            ASSERT_TRUE(write_all(child->stdin_pipe().get(), "x").has_value());
        auto status = child->wait_for(5s);
        ASSERT_TRUE(status.has_value() && status->has_value()) << (close ? "close" : "write");
        EXPECT_EQ((*status)->describe(), "exit status 1");
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    }
}

// The lock goes by the program's name: a second quillo-capture is refused while quillo-screenshot
// runs beside it. The sleeping fake keeps the first listing, and so its lock, in place during the
// checks.
TEST_F(ProcessContract, OneLockedCommandPerExecutable) {
    useFake({{"recorder", {{"sleepMs", 20000}}}});
    auto holderSpawn = throughParent("quillo-capture", {"windows-json"});
    const fs::path pidfile = temp_home_.home() / "holder.pid";
    // The spawned process is the parent program, not the capture program, so the id of the process
    // to kill has to come through this file.
    holderSpawn.env.set("QUILLO_TEST_PARENT_PIDFILE", pidfile.string());
    auto holder = process::spawn(holderSpawn);
    ASSERT_TRUE(holder.has_value());
    // The fake's line appears once the listing has begun, which is after the lock was taken.
    // Without this wait the commands below could win the lock themselves.
    ASSERT_NE(readUntil(*holder, "# recorder.listWindowsJSON", 10s).find("listWindowsJSON"), std::string::npos);

    for (auto args : std::vector<std::vector<std::string>>{{"windows-json"}, {"sources"}, {"screenshot", "-o", "/a.png"}}) {
        auto busy = run(throughParent("quillo-capture", args));
        EXPECT_EQ(busy.status.describe(), "exit status 1") << args[0];
        EXPECT_EQ(busy.err, kBusyError) << args[0];
        EXPECT_EQ(busy.out, "") << args[0];
    }
    // Commands that take no lock run beside it.
    auto help = run(throughParent("quillo-capture", {"permission-json"}));
    EXPECT_EQ(help.status.describe(), "exit status 0") << help.err;
    // The other name has its own lock.
    auto other = run(throughParent("quillo-screenshot", {"screenshot", "-o", "/shots/a.png"}));
    EXPECT_EQ(other.status.describe(), "exit status 0") << other.err;
    EXPECT_NE(other.out.find("Screenshot: /shots/a.png"), std::string::npos);

    // A holder killed outright leaves nothing behind that blocks.
    int holderPid = 0;
    std::ifstream(pidfile) >> holderPid;
    // Also guards the kill below: a pid file that cannot be read leaves 0, and kill(0, ...) would
    // signal this test's own process group.
    ASSERT_GT(holderPid, 1);
    // SIGKILL cannot be caught, so the holder gets no chance to clean up and the lock has to be
    // released without its help.
    ASSERT_EQ(::kill(holderPid, SIGKILL), 0);
    (void)holder->wait_for(5s);
    // Drops the 20 second sleep, which would otherwise hold up the next listing as well.
    useFake({});
    auto after = run(throughParent("quillo-capture", {"windows-json"}));
    EXPECT_EQ(after.status.describe(), "exit status 0") << after.err;
    // Two entries, one for each program name used above. Refused, repeated and killed runs must
    // not add more.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_home_.data_home() / "app.quillo.capture" / "locks"),
                            fs::directory_iterator()),
              2);
}

// The in-process upload sequence once more, now with a real process, a credential frame and a pipe
// that stays open. The API base URL alone turns the upload on.
TEST_F(ProcessContract, RecordWithUploadThroughTheProcess) {
    useFake({{"uploads",
              {{"store", {{"recordingId", "job-9"}}},
               {"run", {{"result", {{"checkedObjectCount", 2}, {"recordingId", "job-9"}, {"state", "finalized"}}}}}}}});
    auto child = process::spawn(throughParent(
        "quillo-capture", {"record", "-o", (temp_home_.home() / "t").string(), "--api-base-url", "http://127.0.0.1:1"}));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(write_all(child->stdin_pipe().get(), frame("k")).has_value());
    std::string out = readUntil(*child, "QUILLO_RECORDING_STATUS=finalized\n", 10s);
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_EQ((*status)->describe(), "exit status 0");
    std::vector<std::string> statuses;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("QUILLO_RECORDING_STATUS=")) statuses.push_back(line.substr(24));
    // Events and result lines are filtered out, which leaves the status words in the order the
    // parent reads them.
    EXPECT_EQ(statuses, (std::vector<std::string>{"recording", "stopped", "uploading", "finalized"}));
    EXPECT_NE(out.find(R"("pageUrl":"http://127.0.0.1:1/recordings/job-9")"), std::string::npos) << out;
    // Looks for the key with its quotes, as it would stand in a JSON value. A bare k would match
    // ordinary words such as "kind".
    EXPECT_EQ(out.find("\"k\""), std::string::npos);
}

// The probe reports two moments as a word and a millisecond count: when its parent exited and when
// its reader noticed. Its standard input stays open, so end of file cannot be what gives the exit
// away.
TEST(StdinLineReaderProcess, ParentExitIsNoticedWithinAPollSlice) {
    process::SpawnOptions o;
    o.program = helperProgram("capture_stdin_probe").string();
    o.args = {"150"};
    o.stdin_mode = process::Stream::pipe;  // stays open the whole time
    auto child = process::spawn(o);
    ASSERT_TRUE(child.has_value());
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Two complete lines are enough. The short poll lets the loop look at the deadline even when
    // nothing arrives, so a silent probe ends the wait after 10 seconds.
    while (std::count(out.begin(), out.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // -1 means the word was not seen, which the assertions below tell apart from a real time of 0.
    // The words may come in either order.
    long long exitAt = -1;
    long long seenAt = -1;
    std::istringstream lines(out);
    for (std::string word; lines >> word;) {
        long long ms = 0;
        lines >> ms;
        if (word == "parent-exit") exitAt = ms;
        if (word == "parentExited") seenAt = ms;
    }
    ASSERT_GE(exitAt, 0) << out;
    ASSERT_GE(seenAt, 0) << out;
    EXPECT_LE(seenAt - exitAt, 400) << out;  // one 250 ms slice, with room for a busy machine
}

}  // namespace
}  // namespace quillo::capture
