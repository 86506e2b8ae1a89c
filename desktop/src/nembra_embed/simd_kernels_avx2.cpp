// The vector kernels for avx2 (8 floats per register); see simd_kernels_body.h.
#define NEMBRA_LANES 8
#include "nembra_embed/simd_kernels_body.h"

namespace quillo::nembra_embed {

const VectorKernels& vector_kernels_avx2() {
    static constexpr VectorKernels kernels{"avx2", W, &key_block, &packed_floats, &pack, &attend,
                                           &scratch_floats, &gelu_tanh};
    return kernels;
}

}  // namespace quillo::nembra_embed
