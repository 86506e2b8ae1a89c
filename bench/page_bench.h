// The bench programs that run a page in the real shell: the program's command table behind one
// window, whose "bench_report" call prints its text and ends the run. A bench's own commands go
// to `own` first; it answers those it knows and returns false for the rest.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "app/run.h"
#include "commands/command_table.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/web_assets.h"

namespace quillo::bench {

struct PageBench {
    std::string name;                      // for error lines
    std::filesystem::path dir;             // the web view's data and cache go below it
    std::string content_security_policy;
    shell::WindowConfig window;
    const shell::WebAssetTable* assets = nullptr;
    std::function<bool(const shell::PageCall&, const shell::CommandReply&)> own;
    // Once the application exists, before it runs.
    std::function<void(shell::Application&)> started;
};

// The run's exit status: 0 once the page has reported, 1 when it ended without a report or the
// shell could not be built.
inline int run_page_bench(PageBench bench) {
    shell::GtkBackendOptions options;
    options.data_dir = bench.dir / "web-data";
    options.cache_dir = bench.dir / "web-cache";
    auto backend = shell::GtkBackend::create(std::move(options));
    if (!backend) {
        std::fprintf(stderr, "%s: %s\n", bench.name.c_str(), backend.error().message.c_str());
        return 1;
    }
    auto table = desktop::command_table::build();
    shell::AppContext ctx;
    ctx.config.content_security_policy = bench.content_security_policy;
    ctx.config.windows = {bench.window};
    ctx.assets.emplace(*bench.assets);
    shell::Builder builder;
    if (!desktop::run::register_states(builder)) return 1;
    int status = 1;
    builder.on_command([&](shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) {
        if (bench.own && bench.own(call, reply)) return;
        if (call.command == "bench_report") {
            std::printf("%s\n", call.args.at("text").get<std::string>().c_str());
            std::fflush(stdout);
            status = 0;
            reply(nlohmann::json(nullptr));
            app.exit(0);
            return;
        }
        table.dispatch(app, call, std::move(reply));
    });
    auto built = builder.build(**backend, std::move(ctx));
    if (!built || !built->app) return 1;
    if (bench.started) bench.started(*built->app);
    const int code = built->app->run();
    return code == 0 ? status : code;
}

}  // namespace quillo::bench
