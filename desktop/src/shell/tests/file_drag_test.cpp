// The page's file drag: only files of the local-file scope leave a window, and the call is
// answered with how the drag ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/file_drag.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A window system that records each drag and ends it at once.
class RecordedDrags final : public FileDragSource {
public:
    // Calls done before it returns, so the drag has already ended when the plugin gets its Status
    // back. That lets the test collect an answer directly from call_from_page without running an
    // event loop in between.
    Status start_file_drag(const std::string& label, const FileDragRequest& request, FileDragDone done) override {
        drags.emplace_back(label, request);
        done(outcome);
        return {};
    }
    std::vector<std::pair<std::string, FileDragRequest>> drags;
    // Read at the moment a drag starts, so a test can change it between two calls to get a
    // different ending for the second.
    FileDragOutcome outcome = FileDragOutcome::dropped;
};

class FileDrag : public test::TempHomeTest {
protected:
    fs::path cache = temp_home_.home() / "cache" / "screenshot-drag";
    // The space and the # in the name are deliberate test input: the path must come out of the
    // request exactly as it went in, with no URL-style reading.
    fs::path shot = cache / "sht_abcdefghijklmnop" / "1700000000000-My shot #1.png";
    fs::path secret = temp_home_.home() / "secret.txt";
    // The pattern reaches files in nested folders below the cache, such as shot, while secret lies
    // beside the cache tree and stays outside.
    LocalFileScope scope{{cache.string() + "/**"}};

    void SetUp() override {
        // Creates the cache folder as well, as a parent of the shot's folder, so the link below
        // has a place to go.
        fs::create_directories(shot.parent_path());
        std::ofstream(shot) << "png";
        std::ofstream(secret) << "keep out";
        // The link's own path fits the scope but its target does not, so a check on the path text
        // alone would let it through.
        fs::create_symlink(secret, cache / "link.png");
    }
};

TEST_F(FileDrag, OnlyFilesOfTheScopeMayBeDragged) {
    // An item may be a single string or a list of strings; both forms end up as a list of files.
    auto one = read_file_drag_request(json{{"item", shot.string()}, {"mode", "copy"}}, scope);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->files, std::vector<fs::path>{shot});
    auto listed = read_file_drag_request(json{{"item", {shot.string()}}, {"icon", shot.string()}}, scope);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->icon, shot);

    // Each entry breaks one rule. One good file does not rescue a list that also names the secret,
    // the icon is held to the scope like the items, and a path that begins with the cache folder
    // but climbs out through ".." is refused.
    const std::pair<json, std::string> refused[] = {
        {json{{"item", secret.string()}}, "may not be dragged"},
        {json{{"item", (cache / "link.png").string()}}, "may not be dragged"},
        {json{{"item", (cache / ".." / "secret.txt").string()}}, "may not be dragged"},
        {json{{"item", {shot.string(), secret.string()}}}, "may not be dragged"},
        {json{{"item", "relative.png"}}, "A dragged item must be an absolute file path."},
        {json{{"item", json::array()}}, "There is nothing to drag."},
        {json{{"item", shot.string()}, {"icon", secret.string()}}, "may not be dragged"},
        {json{{"item", shot.string()}, {"mode", "link"}}, "The drag mode must be \"copy\" or \"move\"."},
    };
    for (const auto& [args, text] : refused) {
        auto r = read_file_drag_request(args, scope);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_NE(r.error().message.find(text), std::string::npos) << args.dump() << ": " << r.error().message;
    }
}

TEST_F(FileDrag, TheCallIsAnsweredWhenTheDragHasEnded) {
    HeadlessBackend backend;
    RecordedDrags drags;
    AppContext ctx;
    WindowConfig main;
    main.label = "main";
    ctx.config.windows.push_back(main);
    // The window and the operation are both permitted here, so the refusal of the third call below
    // comes from the file scope and not from the capability.
    ctx.capability.window_patterns = {"main"};
    ctx.capability.operations = {"shell:drag.start_drag"};
    ctx.file_scope = scope;
    Builder b;
    // The plugin gets the address of drags, which is declared before the builder and the built
    // application and therefore outlives them.
    b.plugin(std::make_unique<FileDragPlugin>(&drags));
    std::vector<std::optional<CommandResult>> answers;
    b.on_setup([&](Application& app) -> Status {
        answers.push_back(backend.call_from_page("main", "shell:drag.start_drag", {{"item", {shot.string()}}}));
        drags.outcome = FileDragOutcome::cancelled;
        answers.push_back(backend.call_from_page("main", "shell:drag.start_drag", {{"item", {shot.string()}}}));
        answers.push_back(backend.call_from_page("main", "shell:drag.start_drag", {{"item", {secret.string()}}}));
        app.backend().exit(0);
        return {};
    });
    auto built = b.build(backend, std::move(ctx));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->app->run(), 0);
    ASSERT_EQ(answers.size(), 3u);
    // Two layers are checked: the optional tells whether an answer came at all, and the result
    // inside it whether the command succeeded. The third call must have an answer that is an
    // error.
    ASSERT_TRUE(answers[0] && *answers[0]);
    EXPECT_EQ(**answers[0], (json{{"result", "dropped"}}));
    ASSERT_TRUE(answers[1] && *answers[1]);
    EXPECT_EQ(**answers[1], (json{{"result", "cancelled"}}));
    ASSERT_TRUE(answers[2] && !*answers[2]);
    ASSERT_EQ(drags.drags.size(), 2u) << "a refused file never reaches the window system";
    EXPECT_EQ(drags.drags[0].first, "main");
}

}  // namespace
}  // namespace quillo::shell
