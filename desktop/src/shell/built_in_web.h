// The web-file tables compiled into programs by the build (see quillo_embed_web_folder).
#pragma once

#include "shell/web_assets.h"

// The program's own pages.
const quillo::shell::WebAssetTable& quillo_built_in_web_assets();
// The probe pages of the shell's tests.
const quillo::shell::WebAssetTable& quillo_probe_web_assets();
