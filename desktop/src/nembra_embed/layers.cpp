/*
 * Linear projections, RMS-style norms and a gated feed-forward block, with their parameters fixed
 * when they are loaded or made. The Tensor entry points check shapes where noted and allocate the
 * result, while the forward_rows variants trust the caller's sizes and work on contiguous vectors,
 * so a mixer can run them on its own buffers. The feed-forward block chains three projections
 * through block-sized scratch tensors. Norm rows are split over parallel tasks that touch separate
 * vectors and so need no locking.
 */
#include "nembra_embed/layers.h"

#include <algorithm>
#include <cmath>

#include "nembra_embed/profile.h"

namespace quillo::nembra_embed {

Result<Linear> Linear::load(std::size_t in_features, std::size_t out_features, const WeightStore& store) {
    Linear l;
    // The stored matrix has one row per output, so swapped arguments fail the shape request unless
    // both sizes are equal.
    l.weight = MatmulWeight::make(TRY(store.get("weight", {out_features, in_features})), loading_matmul_path());
    l.in_features = in_features;
    l.out_features = out_features;
    return l;
}

void Linear::forward_rows(const float* rows, std::size_t count, float* out) const {
    // Counts one multiply and one add per weight and row: 4 rows through a 3 to 2 projection make
    // 48. Starting from 2.0 keeps the product in double, clear of integer overflow.
    profile::Scope scope(profile::Stage::Decoder, 2.0 * count * in_features * out_features);
    weight.product(rows, count, out);
}

Result<Tensor> Linear::forward(const Tensor& x) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    if (x.dim(2) != in_features)
        return tensor_fail("linear layer of {} inputs applied to shape {}", in_features, shape_text(x.shape()));
    Tensor y = Tensor::empty({x.dim(0), x.dim(1), out_features});
    forward_rows(x.data(), x.dim(0) * x.dim(1), y.data());
    return y;
}

// ---- norms -------------------------------------------------------------------------------

void ScaledRmsNorm::forward_rows(float* rows, std::size_t count) const {
    std::size_t n = scale.numel(), step = 32;
    // The task count rounds up and the last task takes the remainder: 70 vectors run as 32, 32 and
    // 6.
    parallel_for((count + step - 1) / step, [&](std::size_t c) {
        std::size_t r0 = c * step;
        rms_norm_rows(rows + r0 * n, std::min(step, count - r0), n, scale.data(), eps);
    });
}

Result<Tensor> ScaledRmsNorm::forward(const Tensor& x) const { return rms_norm(x, scale, eps); }

Result<RmsNorm> RmsNorm::load(std::size_t n, const WeightStore& store, double eps) {
    Tensor w = TRY(store.get("weight", {n}));
    RmsNorm norm;
    norm.scale = Tensor::empty({n});
    // A stored weight of 0 therefore leaves the normalised value unscaled.
    for (std::size_t i = 0; i < n; ++i) norm.scale[i] = w[i] + 1.0f;
    norm.eps = static_cast<float>(eps);
    return norm;
}

L2Norm L2Norm::make(std::size_t n, Device, double eps) {
    L2Norm norm;
    // The root mean square is the length over sqrt(n), so this scale cancels that factor. For (3,
    // 4, 0, 0) the RMS is 2.5 and the scale 0.5, so 3 becomes 3 / 2.5 * 0.5 = 0.6, which is 3 over
    // the length 5.
    norm.scale = Tensor::filled({n}, 1.0f / std::sqrt(static_cast<float>(n)));
    norm.eps = static_cast<float>(eps / static_cast<double>(n));
    return norm;
}

Result<RmsNormGated> RmsNormGated::load(std::size_t n, const WeightStore& store, double eps) {
    RmsNormGated norm;
    norm.weight = TRY(store.get("weight", {n}));
    norm.eps = static_cast<float>(eps);
    return norm;
}

void RmsNormGated::forward_rows(float* rows, const float* gate, std::size_t count) const {
    std::size_t n = weight.numel(), step = 32;
    parallel_for((count + step - 1) / step, [&](std::size_t c) {
        std::size_t r0 = c * step, nr = std::min(step, count - r0);
        rms_norm_rows(rows + r0 * n, nr, n, weight.data(), eps);
        // The gate multiplies after the norm, so it does not affect the RMS; it is laid out like
        // rows, one value for each.
        for (std::size_t i = r0 * n; i < (r0 + nr) * n; ++i) rows[i] *= silu(gate[i]);
    });
}

Result<Tensor> RmsNormGated::forward(const Tensor& x, const Tensor& gate) const {
    std::size_t n = weight.numel();
    // The rank test comes before x.rank() - 1, which would wrap for rank 0.
    if (x.shape() != gate.shape() || x.rank() == 0 || x.dim(x.rank() - 1) != n)
        return tensor_fail("gated rms norm of size {} applied to shapes {} and {}", n, shape_text(x.shape()),
                           shape_text(gate.shape()));
    // The row kernel works in place, so a copy keeps the caller's tensor intact.
    Tensor out = x.clone();
    forward_rows(out.data(), gate.data(), n ? x.numel() / n : 0);
    return out;
}

// ---- feed-forward ------------------------------------------------------------------------

Result<Mlp> Mlp::load(std::size_t hidden, std::size_t intermediate, const WeightStore& store) {
    Mlp m;
    m.gate_proj = TRY(Linear::load(hidden, intermediate, store.pp("gate_proj")));
    m.up_proj = TRY(Linear::load(hidden, intermediate, store.pp("up_proj")));
    m.down_proj = TRY(Linear::load(intermediate, hidden, store.pp("down_proj")));
    return m;
}

void Mlp::forward_rows(const float* rows, std::size_t count, float* out) const {
    std::size_t inter = gate_proj.out_features, in = gate_proj.in_features, hidden = down_proj.out_features;
    // Token blocks bound the intermediate buffers on long inputs; a block is read whole before
    // its output is written, which lets out alias rows.
    const std::size_t block = 256;
    Tensor g = Tensor::empty({std::min(block, count), inter});
    Tensor u = Tensor::empty({std::min(block, count), inter});
    for (std::size_t r0 = 0; r0 < count; r0 += block) {
        std::size_t nr = std::min(block, count - r0);
        gate_proj.forward_rows(rows + r0 * in, nr, g.data());
        up_proj.forward_rows(rows + r0 * in, nr, u.data());
        std::size_t n = nr * inter, step = 1 << 14;
        // Tasks take 16384 values each without regard to row ends, as the step is element-wise:
        // 256 rows of 1000 values make 16 tasks.
        parallel_for((n + step - 1) / step, [&](std::size_t c) {
            std::size_t e = std::min(n, (c + 1) * step);
            for (std::size_t i = c * step; i < e; ++i) g[i] = silu(g[i]) * u[i];
        });
        // Writing over the input also needs hidden equal to in, as load sets them up; the block
        // then lands on the rows just read and leaves later ones untouched.
        down_proj.forward_rows(g.data(), nr, out + r0 * hidden);
    }
}

Result<Tensor> Mlp::forward(const Tensor& x) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    if (x.dim(2) != gate_proj.in_features)
        return tensor_fail("feed-forward block of {} inputs applied to shape {}", gate_proj.in_features,
                           shape_text(x.shape()));
    Tensor out = Tensor::empty({x.dim(0), x.dim(1), down_proj.out_features});
    forward_rows(x.data(), x.dim(0) * x.dim(1), out.data());
    return out;
}

Tensor softplus(const Tensor& x) { return map(x, &nembra_embed::softplus); }

}  // namespace quillo::nembra_embed
