// The pins of the worker fixture model (desktop/src/nembra_embed/tests/fixtures/worker_model),
// computed when the build is configured.
#pragma once

#include "nembra_embed/assets.h"

namespace quillo::desktop::testing {

nembra_embed::assets::ModelPins worker_test_pins();

}  // namespace quillo::desktop::testing
