// atomic_writer PATH TEXT: replaces PATH with TEXT atomically, but kills itself with SIGKILL
// after the data is written and synced and before the rename, as a crash would.
#include <csignal>
#include <cstdio>

#include "quillo/common/files.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    quillo::files::AtomicWriteOptions options;
    options.before_rename = []() -> quillo::Status {
        ::raise(SIGKILL);
        return {};
    };
    auto done = quillo::files::write_atomic(argv[1], argv[2], options);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return done ? 0 : 1;
}
