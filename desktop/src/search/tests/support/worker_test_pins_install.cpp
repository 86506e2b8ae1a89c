// Linked into the worker test program only: quillo-desktop as built, pinned to the fixture model.
#include "search/tests/support/worker_test_pins.h"

namespace {
[[maybe_unused]] const bool installed = [] {
    quillo::nembra_embed::assets::use_pins_for_testing(quillo::desktop::testing::worker_test_pins());
    return true;
}();
}  // namespace
