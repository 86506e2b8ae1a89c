// quillo-capture / quillo-screenshot entry.
#include <cstdio>

int main() {
    std::fputs("error: the capture commands are not built yet\n", stderr);
    return 1;
}
