// The vector kernels at 16 floats per vector on AVX2 with FMA (each vector is two registers):
// the AVX-512 variant's arithmetic, on processors without AVX-512; see simd_kernels_body.h.
#define NEMBRA_LANES 16
#include "nembra_embed/simd_kernels_body.h"

namespace quillo::nembra_embed {

const VectorKernels& vector_kernels_avx2_wide() {
    static constexpr VectorKernels kernels{"avx2 (16 lanes)", W, &key_block, &packed_floats, &pack, &attend,
                                           &scratch_floats, &gelu_tanh};
    return kernels;
}

}  // namespace quillo::nembra_embed
