#include "nembra_embed/linear_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nembra_embed/delta_rule.h"

namespace quillo::nembra_embed {

namespace {

// out[s][c] for s in rows [0, T) of one batch row; src has row stride ld_src.
void conv_row(const float* taps, std::size_t k, std::size_t width, const float* src, std::size_t tokens, std::size_t s,
              std::size_t c0, std::size_t c1, float* dst) {
    for (std::size_t c = c0; c < c1; ++c) dst[c - c0] = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
        // tap j weights input row s − (k − 1) + j
        if (s + j + 1 < k) continue;
        std::size_t r = s + j + 1 - k;
        if (r >= tokens) continue;
        const float* x = src + r * width;
        const float* w = taps + j * width;
        for (std::size_t c = c0; c < c1; ++c) dst[c - c0] += w[c] * x[c];
    }
    for (std::size_t c = c0; c < c1; ++c) dst[c - c0] = silu(dst[c - c0]);
}

}  // namespace

Result<GatedDeltaNet> GatedDeltaNet::load(const TextConfig& c, const WeightStore& store) {
    GatedDeltaNet n;
    std::size_t h = c.hidden_size, kk = c.linear_conv_kernel_dim, hv = c.linear_num_value_heads,
                d = c.linear_value_head_dim;
    n.value_heads = hv;
    n.head_size = d;
    n.key_width = c.linear_num_key_heads * c.linear_key_head_dim;
    n.value_width = hv * d;
    std::size_t conv_width = n.value_width + 2 * n.key_width;
    Tensor kernel = TRY(store.pp("conv1d").get("weight", {conv_width, 1, kk}));
    n.taps = Tensor::empty({kk, conv_width});
    for (std::size_t ch = 0; ch < conv_width; ++ch)
        for (std::size_t j = 0; j < kk; ++j) n.taps[j * conv_width + ch] = kernel[ch * kk + j];
    n.in_proj_qkv = TRY(Linear::load(h, conv_width, store.pp("in_proj_qkv")));
    n.in_proj_z = TRY(Linear::load(h, n.value_width, store.pp("in_proj_z")));
    n.in_proj_b = TRY(Linear::load(h, hv, store.pp("in_proj_b")));
    n.in_proj_a = TRY(Linear::load(h, hv, store.pp("in_proj_a")));
    n.out_proj = TRY(Linear::load(n.value_width, h, store.pp("out_proj")));
    Tensor a_log = TRY(store.get("A_log", {hv}));
    n.a = Tensor::empty({hv});
    for (std::size_t i = 0; i < hv; ++i) n.a[i] = -std::exp(a_log[i]);
    n.dt_bias = TRY(store.get("dt_bias", {hv})).clone();
    n.norm = TRY(RmsNormGated::load(d, store.pp("norm"), c.rms_norm_eps));
    n.qk_norm = L2Norm::make(d, store.device(), 1e-6);
    return n;
}

Result<Tensor> GatedDeltaNet::causal_conv_silu(const Tensor& taps, const Tensor& x) {
    if (taps.rank() != 2 || taps.dim(0) == 0) return tensor_fail("conv1d has no taps");
    if (x.rank() != 3 || x.dim(2) != taps.dim(1))
        return tensor_fail("convolution of width {} applied to shape {}", taps.dim(1), shape_text(x.shape()));
    std::size_t b = x.dim(0), t = x.dim(1), w = x.dim(2), k = taps.dim(0);
    Tensor out = Tensor::empty(x.shape());
    parallel_for(b * t, [&](std::size_t r) {
        std::size_t bi = r / t, s = r % t;
        conv_row(taps.data(), k, w, x.data() + bi * t * w, t, s, 0, w, out.data() + r * w);
    });
    return out;
}

Result<Tensor> GatedDeltaNet::forward(const Tensor& x, const Tensor* token_mask) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    if (taps.dim(0) == 0) return tensor_fail("conv1d has no taps");
    std::size_t b = x.dim(0), t = x.dim(1), hidden = x.dim(2), rows = b * t;
    if (hidden != in_proj_qkv.in_features)
        return tensor_fail("delta-net layer of width {} applied to shape {}", in_proj_qkv.in_features,
                           shape_text(x.shape()));
    const Tensor* input = &x;
    Tensor masked;
    if (token_mask) {
        if (token_mask->shape() != Shape{b, t, 1})
            return tensor_fail("token mask of shape {} for input {}", shape_text(token_mask->shape()), shape_text(x.shape()));
        masked = Tensor::empty(x.shape());
        parallel_for(rows, [&](std::size_t r) {
            float m = (*token_mask)[r];
            for (std::size_t i = 0; i < hidden; ++i) masked[r * hidden + i] = x[r * hidden + i] * m;
        });
        input = &masked;
    }
    std::size_t hv = value_heads, d = head_size, cw = value_width + 2 * key_width;
    Tensor z = Tensor::empty({b, t, hv, d});
    in_proj_z.forward_rows(input->data(), rows, z.data());
    Tensor beta = Tensor::empty({b, t, hv});
    Tensor g = Tensor::empty({b, t, hv});
    in_proj_b.forward_rows(input->data(), rows, beta.data());
    in_proj_a.forward_rows(input->data(), rows, g.data());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < hv; ++i) {
            float& bt = beta[r * hv + i];
            bt = sigmoid(bt);
            float& gi = g[r * hv + i];
            gi = softplus(gi + dt_bias[i]) * a[i];
        }

    // The qkv projection runs in token blocks, each convolved straight into separate query,
    // key and value tensors; the last K − 1 projected rows carry over to the next block, so the
    // full projection is never held at once.
    std::size_t kw = key_width, vw = value_width, kt = taps.dim(0), carry = kt - 1;
    std::size_t heads_k = kw / std::max<std::size_t>(d, 1);
    Tensor q = Tensor::empty({b, t, heads_k, d});
    Tensor k = Tensor::empty({b, t, heads_k, d});
    Tensor v = Tensor::empty({b, t, hv, d});
    const std::size_t block = 256;
    Tensor buf = Tensor::empty({carry + block, cw});
    for (std::size_t bi = 0; bi < b; ++bi) {
        std::fill_n(buf.data(), carry * cw, 0.0f);
        for (std::size_t s0 = 0; s0 < t; s0 += block) {
            std::size_t nr = std::min(block, t - s0);
            in_proj_qkv.forward_rows(input->data() + (bi * t + s0) * hidden, nr, buf.data() + carry * cw);
            parallel_for(nr, [&](std::size_t s) {
                std::size_t r = bi * t + s0 + s;
                // buf row s + j holds token s0 + s − (K − 1) + j.
                conv_row(taps.data(), kt, cw, buf.data() + s * cw, kt, kt - 1, 0, kw, q.data() + r * kw);
                conv_row(taps.data(), kt, cw, buf.data() + s * cw, kt, kt - 1, kw, 2 * kw, k.data() + r * kw);
                conv_row(taps.data(), kt, cw, buf.data() + s * cw, kt, kt - 1, 2 * kw, 2 * kw + vw, v.data() + r * vw);
                rms_norm_rows(q.data() + r * kw, heads_k, d, qk_norm.scale.data(), qk_norm.eps);
                rms_norm_rows(k.data() + r * kw, heads_k, d, qk_norm.scale.data(), qk_norm.eps);
            });
            if (carry) std::memmove(buf.data(), buf.data() + nr * cw, carry * cw * sizeof(float));
        }
    }
    buf = Tensor();
    masked = Tensor();

    Tensor o = TRY(chunk_gated_delta_rule(q, k, v, beta, g));
    q = k = v = Tensor();
    norm.forward_rows(o.data(), z.data(), rows * hv);
    z = Tensor();
    Tensor y = Tensor::empty({b, t, hidden});
    out_proj.forward_rows(o.data(), rows, y.data());
    return y;
}

}  // namespace quillo::nembra_embed
