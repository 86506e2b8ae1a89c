// A small CPU tensor layer: row-major F32 tensors with explicit shapes, shared storage and
// cheap views, plus the few kernels the text decoder needs (matrix products through OpenBLAS,
// the rest as multi-threaded loops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::nembra_embed {

using Shape = std::vector<std::size_t>;

// Element types of stored weights. Compute is always F32; the others are converted on load.
enum class DType { F32, F16, BF16 };

// Where tensors live. Only the CPU exists here; the parameter keeps the call sites honest.
struct Device {
    enum class Kind { Cpu };
    Kind kind = Kind::Cpu;
    static Device cpu() { return {}; }
    bool operator==(const Device&) const = default;
};

// Error code of tensor-layer failures (shape, rank, size mismatches).
inline constexpr std::string_view kTensorError = "tensor";

template <class... A>
std::unexpected<Error> tensor_fail(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(std::string(kTensorError), fmt::format(f, std::forward<A>(args)...)));
}

std::string shape_text(const Shape& shape);
std::size_t shape_numel(const Shape& shape);

// A contiguous row-major F32 tensor. Copies share storage; views (reshape, rows) share it too.
class Tensor {
public:
    Tensor() = default;

    static Tensor empty(Shape shape);   // uninitialised
    static Tensor zeros(Shape shape);
    static Tensor filled(Shape shape, float value);
    static Tensor from(Shape shape, std::vector<float> values);
    // Wraps memory owned elsewhere (a mapped file); keep holds that memory alive.
    static Tensor borrowed(Shape shape, const float* data, std::shared_ptr<const void> keep);

    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    std::size_t dim(std::size_t i) const { return shape_[i]; }
    std::size_t numel() const { return numel_; }
    bool defined() const { return data_ != nullptr || numel_ == 0; }

    float* data() { return data_; }
    const float* data() const { return data_; }
    std::span<float> span() { return {data_, numel_}; }
    std::span<const float> span() const { return {data_, numel_}; }
    float& operator[](std::size_t i) { return data_[i]; }
    float operator[](std::size_t i) const { return data_[i]; }

    // Same elements under another shape (no copy).
    Result<Tensor> reshape(Shape shape) const;
    // Rows [start, start + count) of the first dimension (no copy).
    Result<Tensor> rows(std::size_t start, std::size_t count) const;
    // Deep copy into fresh storage.
    Tensor clone() const;
    std::vector<float> to_vector() const { return {data_, data_ + numel_}; }

private:
    Shape shape_;
    std::size_t numel_ = 0;
    std::shared_ptr<const void> keep_;
    float* data_ = nullptr;
};

// ---- threading -------------------------------------------------------------------------

// Number of worker threads used by the kernels (OpenMP). Default: QUILLO_THREADS, else
// OMP_NUM_THREADS, else the processors this process may run on (its affinity, not the machine).
void set_num_threads(int n);
int num_threads();
// For work in the background of the user's own: every processor this process may run on but one.
int background_threads();

// Runs fn(i) for i in [0, n) on the kernel threads; fn must not throw.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// ---- matrix products -------------------------------------------------------------------

// Single-threaded row-major GEMM: C = alpha · op(A) · op(B) + beta · C, op(A) (m×k), op(B) (k×n).
void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc);

// Runs on each finished tile of a product (rows [r0, r0 + nr), columns [c0, c0 + nc)) while it
// is still in cache: biases and activations without another pass over the whole output.
using TileEpilogue = std::function<void(std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc)>;

// Splits an (m×n) product of depth k into output tiles and runs tile(r0, nr, c0, nc) for each on
// the kernel threads (one tile on one thread when the product is too small to share).
void for_each_product_tile(std::size_t m, std::size_t n, std::size_t k, const TileEpilogue& tile);

// Y (m×n) = X (m×k) · Wᵀ with W (n×k); spread over the kernel threads.
void matmul_nt_into(const float* x, std::size_t m, std::size_t k, const float* w, std::size_t n, float* y,
                    const TileEpilogue& epilogue = {});

// a (..., m, k) · b (..., k, n) with equal leading dimensions -> (..., m, n).
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// a (..., m, k) · b (..., n, k)ᵀ -> (..., m, n).
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b);

// ---- element-wise and reductions -------------------------------------------------------

float silu(float z);
float sigmoid(float z);
// max(x, 0) + ln(1 + e^(-|x|)): no overflow anywhere on the real line.
float softplus(float x);

Tensor map(const Tensor& x, float (*fn)(float));
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);

// v_i / sqrt(mean(v²) + eps) · scale_i over the last dimension (fused, F32 accumulation).
Result<Tensor> rms_norm(const Tensor& x, const Tensor& scale, float eps);
void rms_norm_rows(float* rows, std::size_t count, std::size_t n, const float* scale, float eps);

// Softmax over the last dimension, in place on one row.
void softmax_row(float* row, std::size_t n);
Result<Tensor> softmax_last(const Tensor& x);

// Reorders the axes: result axis i is input axis perm[i] (copy).
Result<Tensor> permute(const Tensor& x, const std::vector<std::size_t>& perm);
// Concatenation along an axis (copy).
Result<Tensor> concat(const std::vector<Tensor>& parts, std::size_t axis);
// Columns [start, start + count) of the last... of an arbitrary axis (copy).
Result<Tensor> narrow(const Tensor& x, std::size_t axis, std::size_t start, std::size_t count);

// ---- element conversion ------------------------------------------------------------------

float f16_to_f32(std::uint16_t h);
float bf16_to_f32(std::uint16_t b);
std::uint16_t f32_to_bf16(float f);  // round to nearest even
std::uint16_t f32_to_f16(float f);   // round to nearest even

}  // namespace quillo::nembra_embed
