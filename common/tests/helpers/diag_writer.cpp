// Writes a diagnostic line to a standard error that cannot take it, then reports on standard
// output that it is still alive: diag_writer closed|broken-pipe|full.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "quillo/common/diagnostic.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string_view mode = argv[1];
    // As a program that never set SIGPIPE up would be.
    std::signal(SIGPIPE, SIG_DFL);
    if (mode == "closed") {
        ::close(2);
    } else if (mode == "broken-pipe") {
        int p[2];
        if (::pipe(p) != 0) return 3;
        ::close(p[0]);
        ::dup2(p[1], 2);
        ::close(p[1]);
    } else if (mode == "full") {
        int p[2];
        if (::pipe2(p, O_NONBLOCK) != 0) return 3;
        std::string block(65536, 'x');
        while (::write(p[1], block.data(), block.size()) > 0) {
        }
        ::dup2(p[1], 2);
        ::close(p[1]);  // the reader p[0] stays open but never reads
    } else {
        return 2;
    }
    for (int i = 0; i < 3; ++i) quillo::native_diagnostic::write_line("[{}] Quillo window: line {}", 1, i);
    if (::write(1, "survived\n", 9) != 9) return 4;
    return 0;
}
