// The vector kernels for AVX2 with FMA (8 floats per register).
#define NEMBRA_LANES 8
#define NEMBRA_KERNELS_NAME "avx2"
#define NEMBRA_KERNELS_FUNCTION vector_kernels_avx2
#include "nembra_embed/simd_kernels_body.h"
