// Hand-vectorised kernels of the vision tower, compiled once per instruction set (AVX-512, AVX2
// with FMA, and a 4-lane base) and picked at run time by what the processor supports.
#pragma once

#include <cstddef>
#include <vector>

namespace quillo::nembra_embed {

struct VectorKernels {
    const char* name = "";
    std::size_t lanes = 0;  // floats per vector register

    // One attention head over one window of n rows: for query rows [q0, q0 + count),
    //   out_i = softmax(q_i · kᵀ · scale) · v,
    // q, k and v being n × d. Keys are visited in blocks with a running maximum and sum (online
    // softmax), so the n × n score matrix never exists. pack lays out key block `block` (of
    // key_block() rows; k and v rows of stride ld) in packed, which holds packed_floats(n, d)
    // floats, 64-byte aligned; attend then reads q rows of stride ld_q and writes out rows of
    // stride ld_out, with scratch of attend_scratch(d) floats, 64-byte aligned, per thread.
    std::size_t (*key_block)() = nullptr;
    std::size_t (*packed_floats)(std::size_t n, std::size_t d) = nullptr;
    void (*pack)(const float* k, const float* v, std::size_t n, std::size_t d, std::size_t ld, std::size_t block,
                 float* packed) = nullptr;
    void (*attend)(const float* q, std::size_t ld_q, const float* packed, std::size_t n, std::size_t d, float scale,
                   std::size_t q0, std::size_t count, float* out, std::size_t ld_out, float* scratch) = nullptr;
    std::size_t (*attend_scratch)(std::size_t d) = nullptr;

    // In place: x · sigmoid(2c·(x + 0.044715·x³)) with c = sqrt(2/π), which is the tanh form of
    // GELU, 0.5·x·(1 + tanh(c·(x + 0.044715·x³))).
    void (*gelu_tanh)(float* x, std::size_t n) = nullptr;
};

// The widest variant this processor runs.
const VectorKernels& vector_kernels();
// Every variant this processor runs, the preferred first (for tests that hold them to one another).
std::vector<const VectorKernels*> runnable_vector_kernels();

// The variants, one per translation unit.
const VectorKernels& vector_kernels_avx512();
const VectorKernels& vector_kernels_avx2();
const VectorKernels& vector_kernels_avx2_wide();
const VectorKernels& vector_kernels_base();

}  // namespace quillo::nembra_embed
