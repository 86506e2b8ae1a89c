// quillo-desktop entry: the embedding worker on its switch, otherwise the application.
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "search/screenshot_embeddings.h"
#include "app/services.h"
#include "shell/built_in_web.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Checked before anything else, so a process started as the embedding worker ends here without
    // building an application; other arguments fall through, first to the informational texts and
    // then to the ordinary start.
    if (quillo::desktop::screenshot_embeddings::run_screenshot_embedding_worker(args)) return 0;
    if (auto text = quillo::desktop::command_line::informational_text(args)) {
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    return quillo::desktop::run::run({args, &quillo_built_in_web_assets()});
}
