// The vector kernels without wide registers (4 floats per vector, SSE2 on x86-64).
#define NEMBRA_LANES 4
#define NEMBRA_KERNELS_NAME "base"
#define NEMBRA_KERNELS_FUNCTION vector_kernels_base
#include "nembra_embed/simd_kernels_body.h"
