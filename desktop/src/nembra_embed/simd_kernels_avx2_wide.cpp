// The vector kernels at 16 floats per vector on AVX2 with FMA (each vector is two
// registers): the AVX-512 variant's arithmetic, on processors without AVX-512.
#define NEMBRA_LANES 16
#define NEMBRA_KERNELS_NAME "avx2 (16 lanes)"
#define NEMBRA_KERNELS_FUNCTION vector_kernels_avx2_wide
#include "nembra_embed/simd_kernels_body.h"
