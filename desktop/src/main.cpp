// quillo-desktop entry: the embedding worker on its switch, otherwise the application.
#include <string>
#include <vector>

#include "run.h"
#include "screenshot_embeddings.h"
#include "services.h"
#include "shell/built_in_web.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (quillo::desktop::screenshot_embeddings::run_screenshot_embedding_worker(args)) return 0;
    return quillo::desktop::run::run({args, &quillo_built_in_web_assets()});
}
