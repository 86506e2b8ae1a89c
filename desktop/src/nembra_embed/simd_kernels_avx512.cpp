// The vector kernels for AVX-512 (16 floats per register).
#define NEMBRA_LANES 16
#define NEMBRA_KERNELS_NAME "avx512"
#define NEMBRA_KERNELS_FUNCTION vector_kernels_avx512
#include "nembra_embed/simd_kernels_body.h"
