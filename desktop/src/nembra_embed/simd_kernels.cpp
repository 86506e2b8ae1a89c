/*
 * Lists the kernel variants this processor can run, in order of preference, and hands out the
 * first. The base variant is added without a test, so the list is never empty.
 */
#include "nembra_embed/simd_kernels.h"

namespace quillo::nembra_embed {

std::vector<const VectorKernels*> runnable_vector_kernels() {
    std::vector<const VectorKernels*> all;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) all.push_back(&vector_kernels_avx512());
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        all.push_back(&vector_kernels_avx2());
        all.push_back(&vector_kernels_avx2_wide());
    }
#endif
    all.push_back(&vector_kernels_base());
    return all;
}

const VectorKernels& vector_kernels() {
    // Chosen once, on the first call; later calls skip the processor checks.
    static const VectorKernels& best = *runnable_vector_kernels().front();
    return best;
}

}  // namespace quillo::nembra_embed
