/*
 * Computes attention in which groups of query heads share one key/value head and a sigmoid gate
 * scales each head's output. forward() first builds keys and values for all tokens, then takes the
 * queries in blocks, since every query needs its whole row's keys but no other query.
 * attend_on_cpu() runs the same attend_block() kernel on tensors that are already projected,
 * normalised and rotated. Parallel work items write to separate ranges of the output, so they need
 * no locks.
 */
#include "nembra_embed/attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nembra_embed/profile.h"

namespace quillo::nembra_embed {

// The query projection is twice as wide as heads × head_dim because it also carries the gates. The
// norms have width d, as they act on one head's vector at a time. With d = 64 the scale is 1/8.
Result<Attention> Attention::load(const TextConfig& c, const WeightStore& store) {
    Attention a;
    std::size_t h = c.hidden_size, d = c.head_dim;
    a.q_proj = TRY(Linear::load(h, c.num_attention_heads * d * 2, store.pp("q_proj")));
    a.k_proj = TRY(Linear::load(h, c.num_key_value_heads * d, store.pp("k_proj")));
    a.v_proj = TRY(Linear::load(h, c.num_key_value_heads * d, store.pp("v_proj")));
    a.o_proj = TRY(Linear::load(c.num_attention_heads * d, h, store.pp("o_proj")));
    a.q_norm = TRY(RmsNorm::load(d, store.pp("q_norm"), c.rms_norm_eps));
    a.k_norm = TRY(RmsNorm::load(d, store.pp("k_norm"), c.rms_norm_eps));
    a.heads = c.num_attention_heads;
    a.kv_heads = c.num_key_value_heads;
    a.head_dim = d;
    a.rotary_dim = c.rotary_dim();
    a.scale = 1.0 / std::sqrt(static_cast<double>(d));
    return a;
}

// Feature j is paired with feature j + r, not with its neighbour. For head_dim 8 and rotary_dim 4,
// r is 2: the pairs are (0, 2) and (1, 3), and features 4 to 7 stay as they are. The tables hold r
// values per token, and i % tokens restarts them for each head.
void rope_rows(float* x, std::size_t count, std::size_t tokens, std::size_t head_dim, std::size_t rotary_dim,
               const float* cos, const float* sin) {
    std::size_t r = rotary_dim / 2;
    for (std::size_t i = 0; i < count; ++i) {
        float* v = x + i * head_dim;
        const float* c = cos + (i % tokens) * r;
        const float* s = sin + (i % tokens) * r;
        for (std::size_t j = 0; j < r; ++j) {
            // Both inputs are copied first, because the first assignment overwrites v[j] while the
            // second still needs its old value.
            float a = v[j], b = v[j + r];
            v[j] = a * c[j] - b * s[j];
            v[j + r] = a * s[j] + b * c[j];
        }
    }
}

// Checks the shapes that rope_rows() takes on trust, then rotates a clone, so x keeps its values.
Result<Tensor> Attention::apply_rope(std::size_t head_dim, std::size_t rotary_dim, const Tensor& x, const Tensor& cos,
                                     const Tensor& sin) {
    if (x.rank() != 4 || x.dim(3) != head_dim || rotary_dim > head_dim)
        return tensor_fail("rotary embedding of head size {} applied to shape {}", head_dim, shape_text(x.shape()));
    std::size_t l = x.dim(2);
    if (cos.shape() != Shape{l, rotary_dim / 2} || sin.shape() != cos.shape())
        return tensor_fail("rotary tables of shape {} for {} tokens and rotary dim {}", shape_text(cos.shape()), l,
                           rotary_dim);
    Tensor out = x.clone();
    // The max avoids a division by zero when the head size is 0.
    std::size_t count = x.numel() / std::max<std::size_t>(head_dim, 1);
    rope_rows(out.data(), count, l, head_dim, rotary_dim, cos.data(), sin.data());
    return out;
}

// The copies of a head stand next to each other: heads A, B with n = 3 become A A A B B B. That
// agrees with the h / group mapping used in attend() and forward(), which gets the same pairing
// without copying.
Result<Tensor> repeat_kv(const Tensor& x, std::size_t n) {
    if (n == 1) return x;
    if (x.rank() != 4) return tensor_fail("repeat_kv of shape {}", shape_text(x.shape()));
    std::size_t b = x.dim(0), h = x.dim(1), inner = x.dim(2) * x.dim(3);
    Tensor out = Tensor::empty({b, h * n, x.dim(2), x.dim(3)});
    for (std::size_t i = 0; i < b * h; ++i)
        for (std::size_t r = 0; r < n; ++r) std::copy_n(x.data() + i * inner, inner, out.data() + (i * n + r) * inner);
    return out;
}

namespace {

// One block of query rows of one head: out (rows × d, leading dimension ldo) =
// softmax(q·kᵀ·scale + bias)·v, with scores kept for the block only.
void attend_block(const float* q, std::size_t rows, const float* k, const float* v, std::size_t l, std::size_t d,
                  float scale, const float* bias, float* scores, float* out, std::size_t ldo) {
    gemm(false, true, rows, l, d, scale, q, d, k, d, 0.0f, scores, l);
    for (std::size_t i = 0; i < rows; ++i) {
        float* s = scores + i * l;
        // The bias has one value per key token and is added to every query row alike. It must come
        // before the softmax, where a very negative value drives that token's weight towards zero.
        if (bias)
            for (std::size_t j = 0; j < l; ++j) s[j] += bias[j];
        softmax_row(s, l);
    }
    gemm(false, false, rows, d, l, 1.0f, scores, l, v, d, 0.0f, out, ldo);
}

constexpr std::size_t kQueryBlock = 128;

// q (b, heads, L, d), k/v (b, kv_heads, L, d); writes (b, L, heads·d) into out with row
// stride heads·d when token_major, else (b, heads, L, d).
Status attend(const float* q, const float* k, const float* v, std::size_t b, std::size_t heads, std::size_t kv_heads,
              std::size_t l, std::size_t d, float scale, const Tensor* bias, float* out, bool token_major) {
    if (bias && bias->shape() != Shape{b, 1, 1, l})
        return tensor_fail("attention bias of shape {} for {} rows of {} tokens", shape_text(bias->shape()), b, l);
    // With 8 query heads and 2 key/value heads, group is 4, so query head 5 reads key/value head
    // 1. The callers ensure that kv_heads is not zero.
    std::size_t group = heads / kv_heads;
    // Rounded up: 300 tokens give 3 blocks of 128, 128 and 44 query rows.
    std::size_t blocks = (l + kQueryBlock - 1) / kQueryBlock;
    profile::Scope scope(profile::Stage::Decoder, 4.0 * b * heads * l * l * d);
    parallel_for(b * heads * blocks, [&](std::size_t item) {
        // Unpacks the flat item number: block fastest, then head, then batch row. With 3 blocks
        // and 8 heads, item 28 is block 1 of bh 9, which is batch row 1, head 1.
        std::size_t blk = item % blocks, bh = item / blocks, bi = bh / heads, h = bh % heads;
        std::size_t r0 = blk * kQueryBlock, rows = std::min(kQueryBlock, l - r0);
        thread_local std::vector<float> scores;
        // The buffer belongs to the thread and is reused between items; it is resized each time
        // because l can differ from the previous call.
        scores.resize(kQueryBlock * l);
        const float* qh = q + (bh * l + r0) * d;
        std::size_t kvh = bi * kv_heads + h / group;
        const float* bias_row = bias ? bias->data() + bi * l : nullptr;
        float* o;
        std::size_t ldo;
        if (token_major) {
            // Token-major output interleaves the heads, so consecutive rows of one head lie heads
            // × d floats apart.
            o = out + (bi * l + r0) * heads * d + h * d;
            ldo = heads * d;
        } else {
            o = out + (bh * l + r0) * d;
            ldo = d;
        }
        attend_block(qh, rows, k + kvh * l * d, v + kvh * l * d, l, d, scale, bias_row, scores.data(), o, ldo);
    });
    return {};
}

}  // namespace

Result<Tensor> Attention::attend_on_cpu(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* bias) const {
    // A zero key/value head count is tested before the remainder, which would otherwise divide by
    // zero.
    if (q.rank() != 4 || k.rank() != 4 || v.shape() != k.shape() || q.dim(0) != k.dim(0) || q.dim(2) != k.dim(2) ||
        q.dim(3) != k.dim(3) || k.dim(1) == 0 || q.dim(1) % k.dim(1) != 0)
        return tensor_fail("attention of shapes {}, {} and {}", shape_text(q.shape()), shape_text(k.shape()),
                           shape_text(v.shape()));
    Tensor out = Tensor::empty(q.shape());
    TRY(attend(q.data(), k.data(), v.data(), q.dim(0), q.dim(1), k.dim(1), q.dim(2), q.dim(3),
               static_cast<float>(scale), bias, out.data(), false));
    return out;
}

Result<Tensor> Attention::forward(const Tensor& x, const Tensor& cos, const Tensor& sin, const Tensor* bias) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    std::size_t b = x.dim(0), l = x.dim(1), hidden = o_proj.out_features, d = head_dim;
    if (x.dim(2) != q_proj.in_features)
        return tensor_fail("attention of width {} applied to shape {}", q_proj.in_features, shape_text(x.shape()));
    // Must stay ahead of the group computation below, which divides by kv_heads.
    if (kv_heads == 0) return Tensor::zeros({b, l, hidden});  // no heads at all: nothing to mix
    if (cos.shape() != Shape{l, rotary_dim / 2} || sin.shape() != cos.shape())
        return tensor_fail("rotary tables of shape {} for {} tokens and rotary dim {}", shape_text(cos.shape()), l,
                           rotary_dim);
    if (bias && bias->shape() != Shape{b, 1, 1, l})
        return tensor_fail("attention bias of shape {} for {} rows of {} tokens", shape_text(bias->shape()), b, l);
    std::size_t half = rotary_dim / 2, group = heads / kv_heads, in = x.dim(2);
    const float fscale = static_cast<float>(scale);

    // Keys and values for the whole row, normalised, rotated and head-major.
    Tensor k = Tensor::empty({b, kv_heads, l, d});
    Tensor v = Tensor::empty({b, kv_heads, l, d});
    const std::size_t block = 256;
    {
        Tensor kp = Tensor::empty({std::min(block, b * l), kv_heads * d});
        Tensor vp = Tensor::empty({std::min(block, b * l), kv_heads * d});
        // These blocks run over all batch rows as one sequence and may cross from one row to the
        // next; r / l and r % l recover row and token. With l = 10, r = 13 is token 3 of row 1.
        for (std::size_t r0 = 0; r0 < b * l; r0 += block) {
            std::size_t nr = std::min(block, b * l - r0);
            k_proj.forward_rows(x.data() + r0 * in, nr, kp.data());
            v_proj.forward_rows(x.data() + r0 * in, nr, vp.data());
            parallel_for(nr, [&](std::size_t i) {
                std::size_t r = r0 + i, bi = r / l, t = r % l;
                for (std::size_t h = 0; h < kv_heads; ++h) {
                    float* dk = k.data() + ((bi * kv_heads + h) * l + t) * d;
                    std::copy_n(kp.data() + i * kv_heads * d + h * d, d, dk);
                    rms_norm_rows(dk, 1, d, k_norm.scale.data(), k_norm.eps);
                    // A single vector is rotated with the tables already advanced to token t,
                    // hence the token count of 1. Normalising comes first, and values get neither
                    // step.
                    rope_rows(dk, 1, 1, d, rotary_dim, cos.data() + t * half, sin.data() + t * half);
                    std::copy_n(vp.data() + i * kv_heads * d + h * d, d,
                                v.data() + ((bi * kv_heads + h) * l + t) * d);
                }
            });
        }
    }

    // Queries a block of tokens at a time: project (queries and gates), normalise and rotate,
    // attend over the whole row, gate and project out. Only block-sized buffers besides k, v.
    Tensor y = Tensor::empty({b, l, hidden});
    Tensor qg = Tensor::empty({block, heads * 2 * d});
    // Head-major with a fixed stride of block rows, so the offsets stay the same when the last
    // block is shorter.
    Tensor q = Tensor::empty({heads, block, d});
    Tensor o = Tensor::empty({block, heads * d});
    for (std::size_t bi = 0; bi < b; ++bi) {
        const float* bias_row = bias ? bias->data() + bi * l : nullptr;
        // Unlike the key blocks, these stop at the end of each batch row, because a block attends
        // to the keys, values and bias of a single row.
        for (std::size_t t0 = 0; t0 < l; t0 += block) {
            std::size_t nr = std::min(block, l - t0);
            q_proj.forward_rows(x.data() + (bi * l + t0) * in, nr, qg.data());
            parallel_for(nr, [&](std::size_t i) {
                std::size_t t = t0 + i;
                for (std::size_t h = 0; h < heads; ++h) {
                    float* dst = q.data() + (h * block + i) * d;
                    std::copy_n(qg.data() + i * heads * 2 * d + h * 2 * d, d, dst);
                    rms_norm_rows(dst, 1, d, q_norm.scale.data(), q_norm.eps);
                    rope_rows(dst, 1, 1, d, rotary_dim, cos.data() + t * half, sin.data() + t * half);
                }
            });
            // Work items: (head, slice of the block's query rows).
            const std::size_t slice = 64;
            // A block of 100 tokens gives slices of 64 and 36 rows. Splitting by head and slice
            // yields more work items than heads alone, and each thread's score buffer needs only
            // 64 × l floats.
            std::size_t slices = (nr + slice - 1) / slice;
            parallel_for(heads * slices, [&](std::size_t item) {
                std::size_t h = item / slices, i0 = (item % slices) * slice, ni = std::min(slice, nr - i0);
                thread_local std::vector<float> sc;
                sc.resize(slice * l);
                std::size_t kvh = bi * kv_heads + h / group;
                attend_block(q.data() + (h * block + i0) * d, ni, k.data() + kvh * l * d, v.data() + kvh * l * d, l,
                             d, fscale, bias_row, sc.data(), o.data() + i0 * heads * d + h * d, heads * d);
            });
            // The gate is the second half of each head's own slice of the query projection.
            parallel_for(nr, [&](std::size_t i) {
                // The gates come straight from the projection, without normalisation or rotation.
                // A raw gate of 0 halves the feature, as sigmoid(0) is 0.5.
                float* oi = o.data() + i * heads * d;
                const float* g = qg.data() + i * heads * 2 * d;
                for (std::size_t h = 0; h < heads; ++h)
                    for (std::size_t j = 0; j < d; ++j) oi[h * d + j] *= sigmoid(g[h * 2 * d + d + j]);
            });
            // Has to run before the next block, which overwrites o and qg.
            o_proj.forward_rows(o.data(), nr, y.data() + (bi * l + t0) * hidden);
        }
    }
    return y;
}

}  // namespace quillo::nembra_embed
