// The model's large products (its linear layers and the projection) in F32, or in BF16 with F32
// accumulation where the processor multiplies BF16 natively. Recurrences, norms, rotary angles
// and softmax sums stay F32 whatever the path: only these products change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

enum class MatmulPath { F32, Bf16 };

std::string_view matmul_path_name(MatmulPath path);

// What oneDNN reports for this processor.
struct Bf16Support {
    std::string isa;      // oneDNN's effective instruction set, e.g. "avx2"
    bool native = false;  // avx512_core_bf16, AMX or better
    bool onednn = false;  // oneDNN creates a BF16 x BF16 -> F32 matmul here
};
const Bf16Support& bf16_support();

// A test build's switch (quillo/common/test_hooks.h): "bf16" or "f32" forces that path.
inline constexpr const char* kMatmulPathVariable = "QUILLO_TEST_MATMUL_PATH";

// Overrides the choice for the weights loaded from now on (tests, benchmarks); nullopt chooses again.
void force_matmul_path(std::optional<MatmulPath> path);
// The path of the weights loaded from now on: the forced one, else the test switch, else the
// one choose_matmul_path settled, else F32.
MatmulPath loading_matmul_path();
// Settles the path once per process, at model load, as probe_matmul_path decides with the
// processor's own products, and logs the reason when it refuses BF16.
MatmulPath choose_matmul_path(std::size_t k, std::size_t n);

class MatmulWeight;

// What the choice at load runs; tests replace parts of it.
struct MatmulProbe {
    // Whether the processor multiplies BF16 natively (and oneDNN does it here).
    bool native = false;
    // The BF16 product under test, y (m×n) = x (m×k) · Wᵀ: the weight's own by default.
    std::function<void(const MatmulWeight& w, const float* x, std::size_t m, float* y)> bf16_product;
    // The best of a few runs of fn, in seconds, for the product of that path.
    std::function<double(MatmulPath path, const std::function<void()>& fn)> seconds;
};
MatmulProbe native_matmul_probe();

// The BF16 product may differ from the F32 product of the same BF16-rounded operands by this much
// (largest difference over largest value): the float32 noise of two summation orders, the bound
// of the model's reference tests. A wrong weight layout or kernel is off by the values themselves.
inline constexpr double kBf16ProductTolerance = 2e-4;

inline constexpr std::string_view kBf16Refused = "BF16 products refused";

struct MatmulChoice {
    MatmulPath path = MatmulPath::F32;
    std::string reason;  // empty when BF16 was not tried
};
// BF16 only where it is native, its result on the probe shape (256 rows, k inputs, n outputs)
// agrees with F32 within kBf16ProductTolerance, and it is faster; settles nothing.
MatmulChoice probe_matmul_path(std::size_t k, std::size_t n, const MatmulProbe& probe);

// A product's weight (n outputs × k inputs), held in its path's element type only: the BF16 path
// drops the F32 copy, which keeps the loaded model at about half the weights' F32 size.
class MatmulWeight {
public:
    MatmulWeight() = default;
    static MatmulWeight make(const Tensor& weight, MatmulPath path);

    // y (m×n) = x (m×k) · Wᵀ, then epilogue on each finished tile (as matmul_nt_into). The BF16
    // path rounds x to BF16 (nearest even) per call and accumulates in F32.
    void product(const float* x, std::size_t m, float* y, const TileEpilogue& epilogue = {}) const;

    MatmulPath path() const { return path_; }
    std::size_t outputs() const { return n_; }
    std::size_t inputs() const { return k_; }
    std::size_t numel() const { return n_ * k_; }
    // Bytes held by the weight.
    std::size_t bytes() const { return numel() * (path_ == MatmulPath::F32 ? 4 : 2); }

private:
    MatmulPath path_ = MatmulPath::F32;
    std::size_t n_ = 0, k_ = 0;
    Tensor f32_;
    std::shared_ptr<const std::uint16_t[]> bf16_;
};

}  // namespace quillo::nembra_embed
