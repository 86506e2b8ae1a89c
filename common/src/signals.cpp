#include "quillo/common/signals.h"

#include <csignal>

namespace quillo {

void ignore_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quillo
