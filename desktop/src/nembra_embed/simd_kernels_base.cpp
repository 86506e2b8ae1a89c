// The vector kernels without wide registers (4 floats per vector, SSE2 on x86-64); see simd_kernels_body.h.
#define NEMBRA_LANES 4
#include "nembra_embed/simd_kernels_body.h"

namespace quillo::nembra_embed {

const VectorKernels& vector_kernels_base() {
    static constexpr VectorKernels kernels{"base", W, &key_block, &packed_floats, &pack, &attend,
                                           &scratch_floats, &gelu_tanh};
    return kernels;
}

}  // namespace quillo::nembra_embed
