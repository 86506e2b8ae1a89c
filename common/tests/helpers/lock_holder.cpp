// Holds a lock for the file-lock tests: lock_holder PATH exclusive|shared.
// Prints "locked" once it holds the lock, then keeps it until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "quillo/common/file_lock.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto kind = std::string_view(argv[2]) == "shared" ? quillo::LockKind::shared : quillo::LockKind::exclusive;
    auto lock = quillo::lock_within(argv[1], kind, std::chrono::milliseconds(10'000));
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().message.c_str());
        return 1;
    }
    if (!*lock) return 3;
    if (::write(1, "locked\n", 7) != 7) return 4;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
