/*
 * A recurrent token mixer that runs each batch row in blocks. Input rows are projected to queries,
 * keys and values, which pass through a causal convolution, and to per-head write strengths,
 * decays and an output gate. The delta rule turns these into head outputs, which are normalised,
 * gated and projected back to the hidden width. Two things link one block to the next, the tail of
 * the convolution buffer and the delta-rule state, so blocks must run in token order and both
 * start afresh for each batch row. The standalone convolution shares the same row kernel.
 */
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
    // dst is indexed from c0, so a slice of the channels comes out packed.
    for (std::size_t c = c0; c < c1; ++c) dst[c - c0] = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
        // tap j weights input row s − (k − 1) + j
        if (s + j + 1 < k) continue;
        // The test above keeps this unsigned subtraction from wrapping. With k = 4 and s = 1, taps
        // 0 and 1 fall before the start and are skipped, while taps 2 and 3 read rows 0 and 1.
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
    // The channels are ordered queries, keys, values; forward slices them at key_width and 2 *
    // key_width.
    std::size_t conv_width = n.value_width + 2 * n.key_width;
    Tensor kernel = TRY(store.pp("conv1d").get("weight", {conv_width, 1, kk}));
    n.taps = Tensor::empty({kk, conv_width});
    // Transposes channel-major weights to tap-major, so conv_row reads neighbouring channels from
    // adjacent memory. With 4 taps, tap 1 of channel 2 moves from kernel[9] to taps[conv_width +
    // 2].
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
        // Each task is one token of one batch row. The source pointer starts at that batch row, so
        // the taps cannot reach into the one before.
        std::size_t bi = r / t, s = r % t;
        conv_row(taps.data(), k, w, x.data() + bi * t * w, t, s, 0, w, out.data() + r * w);
    });
    return out;
}

Result<Tensor> GatedDeltaNet::forward(const Tensor& x, const Tensor* token_mask) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    // With no taps, kt - 1 below would wrap.
    if (taps.dim(0) == 0) return tensor_fail("conv1d has no taps");
    std::size_t b = x.dim(0), t = x.dim(1), hidden = x.dim(2);
    if (hidden != in_proj_qkv.in_features)
        return tensor_fail("delta-net layer of width {} applied to shape {}", in_proj_qkv.in_features,
                           shape_text(x.shape()));
    if (token_mask && token_mask->shape() != Shape{b, t, 1})
        return tensor_fail("token mask of shape {} for input {}", shape_text(token_mask->shape()), shape_text(x.shape()));
    if (t % kChunk != 0) return tensor_fail("the delta rule needs a multiple of {} tokens, got {}", kChunk, t);

    // Everything after the projections looks only backwards in time, so each row is run in
    // blocks of tokens: the convolution carries its last K − 1 projected rows and the delta
    // rule its state into the next block. Only block-sized buffers are ever held.
    std::size_t hv = value_heads, d = head_size, kw = key_width, vw = value_width, cw = vw + 2 * kw;
    // The key width is split into heads of the value head size, so it has to be a multiple of d;
    // 512 channels with d = 128 give 4 heads.
    std::size_t kt = taps.dim(0), carry = kt - 1, heads_k = kw / std::max<std::size_t>(d, 1);
    // A multiple of kChunk, as is t, so the shorter last block also meets the delta rule's length
    // requirement.
    const std::size_t block = 4 * kChunk;
    Tensor xin = Tensor::empty({block, hidden});
    Tensor buf = Tensor::empty({carry + block, cw});
    Tensor q = Tensor::empty({block, heads_k, d});
    Tensor k = Tensor::empty({block, heads_k, d});
    Tensor v = Tensor::empty({block, hv, d});
    Tensor beta = Tensor::empty({block, hv});
    Tensor g = Tensor::empty({block, hv});
    Tensor z = Tensor::empty({block, vw});
    Tensor y = Tensor::empty({b, t, hidden});
    for (std::size_t bi = 0; bi < b; ++bi) {
        Tensor state;  // zeros at the start of every row
        // Clears what the previous batch row left behind, so its tokens cannot leak into this one.
        std::fill_n(buf.data(), carry * cw, 0.0f);
        for (std::size_t s0 = 0; s0 < t; s0 += block) {
            std::size_t nr = std::min(block, t - s0), r0 = bi * t + s0;
            const float* in = x.data() + r0 * hidden;
            if (token_mask) {
                for (std::size_t s = 0; s < nr; ++s) {
                    float m = (*token_mask)[r0 + s];
                    // Masked values go to a scratch buffer because x belongs to the caller. This
                    // precedes the projections, so a token masked with 0 feeds zeros to all four.
                    for (std::size_t i = 0; i < hidden; ++i) xin[s * hidden + i] = in[s * hidden + i] * m;
                }
                in = xin.data();
            }
            in_proj_qkv.forward_rows(in, nr, buf.data() + carry * cw);
            in_proj_b.forward_rows(in, nr, beta.data());
            in_proj_a.forward_rows(in, nr, g.data());
            in_proj_z.forward_rows(in, nr, z.data());
            for (std::size_t r = 0; r < nr * hv; ++r) {
                beta[r] = sigmoid(beta[r]);
                // Softplus is not negative and a is minus an exponential, so g never rises above
                // zero.
                g[r] = softplus(g[r] + dt_bias[r % hv]) * a[r % hv];
            }
            parallel_for(nr, [&](std::size_t s) {
                // buf row s + j holds token s0 + s − (K − 1) + j.
                const float* src = buf.data() + s * cw;
                // The window holds exactly kt rows and its last one is the current token, so tap j
                // reads row j and none is skipped.
                conv_row(taps.data(), kt, cw, src, kt, kt - 1, 0, kw, q.data() + s * kw);
                conv_row(taps.data(), kt, cw, src, kt, kt - 1, kw, 2 * kw, k.data() + s * kw);
                conv_row(taps.data(), kt, cw, src, kt, kt - 1, 2 * kw, 2 * kw + vw, v.data() + s * vw);
                rms_norm_rows(q.data() + s * kw, heads_k, d, qk_norm.scale.data(), qk_norm.eps);
                rms_norm_rows(k.data() + s * kw, heads_k, d, qk_norm.scale.data(), qk_norm.eps);
            });
            // The buffer is filled to row carry + nr, so its last carry rows start at nr: with 4
            // taps and 64 tokens, rows 64 to 66 move to 0 to 2. This must follow the convolution,
            // which still reads the old rows, and memmove permits the ranges to overlap.
            if (carry) std::memmove(buf.data(), buf.data() + nr * cw, carry * cw * sizeof(float));

            // Cuts the buffers to the nr tokens of this block; past them a short last block still
            // has older values.
            auto view = [&](const Tensor& tensor, Shape shape) { return *(*tensor.rows(0, nr)).reshape(std::move(shape)); };
            Tensor o = TRY(chunk_gated_delta_rule(view(q, {1, nr, heads_k, d}), view(k, {1, nr, heads_k, d}),
                                                  view(v, {1, nr, hv, d}), view(beta, {1, nr, hv}),
                                                  view(g, {1, nr, hv}), state));
            // Each token has hv vectors of d values, and z has the same layout, so every head
            // value meets its own gate.
            norm.forward_rows(o.data(), z.data(), nr * hv);
            out_proj.forward_rows(o.data(), nr, y.data() + r0 * hidden);
        }
    }
    return y;
}

}  // namespace quillo::nembra_embed
