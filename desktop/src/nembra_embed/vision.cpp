/*
 * Turns image patches into merged embedding rows with a vision transformer. VisionModel::load
 * builds the layers from a weight store and precomputes the rotary frequencies.
 * VisionModel::forward then embeds the patches, adds interpolated position embeddings, builds cos
 * and sin tables and attention windows from the grids, runs the blocks on one feature tensor
 * updated in place, and hands it to the merger. Position embeddings, rotary angles and the merger
 * all rely on one row order: frame by frame, and within a frame one merge block after another, so
 * the patches must arrive in that order too. Heavy loops are split into chunks that write disjoint
 * output.
 */
#include "nembra_embed/vision.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "nembra_embed/profile.h"
#include "nembra_embed/simd_kernels.h"

namespace quillo::nembra_embed {

namespace {

// Supplies the name for the error message when VisionModel::load refuses an activation. The switch
// has no default label, so the final return is reached only by a value outside the listed cases.
std::string_view activation_name(Activation a) {
    switch (a) {
        case Activation::Gelu: return "gelu";
        case Activation::GeluTanh: return "gelu_pytorch_tanh";
        case Activation::Relu: return "relu";
        case Activation::Relu2: return "relu2";
        case Activation::Relu6: return "relu6";
        case Activation::Silu: return "silu";
        case Activation::Sigmoid: return "sigmoid";
        case Activation::HardSigmoid: return "hardsigmoid";
        case Activation::HardSwish: return "hardswish";
        case Activation::Mish: return "mish";
        case Activation::SwiGlu: return "swiglu";
        case Activation::Elu: return "elu";
        case Activation::LeakyRelu: return "leakyrelu";
    }
    return "?";
}

// The constant is 1 / sqrt(2), which makes this x times the normal distribution function of x: for
// x = 1, erf(0.7071) is about 0.6827 and the result about 0.8413.
float gelu_exact(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

// Adds m to h in place, which is how the residual sums are formed without a further tensor. Chunks
// hold 16384 floats, so n = 20000 gives two chunks and the second stops at n after 3616 values.
void add_into(float* h, const float* m, std::size_t n) {
    const std::size_t step = 1 << 14;
    parallel_for((n + step - 1) / step, [&](std::size_t c) {
        std::size_t e = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < e; ++i) h[i] += m[i];
    });
}

// A 64-byte aligned buffer of at least n floats, one per kernel thread, kept between calls.
float* thread_scratch(std::size_t n) {
    struct Buffer {
        std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
        std::size_t size = 0;
    };
    thread_local Buffer buffer;
    if (buffer.size < n) {
        // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
        // rounded up to 64: 20 floats are 80 bytes and become 128. Growing replaces the buffer, so
        // earlier contents are not carried over and a pointer from an earlier call on this thread
        // is no longer valid.
        std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
        buffer.data.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
        if (!buffer.data) throw std::bad_alloc();
        buffer.size = n;
    }
    return buffer.data.get();
}

// Attention of every head within every window. mixed holds the rotated queries, the rotated
// keys and the values of each row (ld = 3 · heads · d); out gets heads · d values per row.
void attend_windows(const float* mixed, const std::vector<std::size_t>& windows, std::size_t heads, std::size_t d,
                    float* out) {
    // One row of mixed holds the queries of all heads, then all keys, then all values, each
    // section hidden floats wide. Stepping by ld therefore stays in the same head and section of
    // the next row.
    const std::size_t hidden = heads * d, ld = 3 * hidden;
    // Heads go through the blocked kernel a few at a time: their keys and values are packed
    // once (contiguous blocks, read by every tile of query rows), then every tile of query rows
    // of every window is one task.
    const float alpha = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    const VectorKernels& kernels = vector_kernels();
    double flops = 0;
    for (std::size_t wi = 1; wi < windows.size(); ++wi) {
        double len = static_cast<double>(windows[wi] - windows[wi - 1]);
        // Scores and the weighted sum of values each cost about 2 · len² · d operations per head,
        // which over all heads gives 4 · len² · hidden.
        flops += 4.0 * len * len * static_cast<double>(hidden);
    }
    profile::Scope scope(profile::Stage::AttentionScores, flops);
    struct Piece {
        std::size_t window, head, index;  // index: key block (packing) or query tile (attention)
    };
    // At most four heads are packed at a time, which bounds the packing buffer whatever the head
    // count: 6 heads run as a group of 4 and then one of 2. Query tiles have 96 rows, so a window
    // of 200 rows gives tiles starting at 0, 96 and 192, the last with 8 rows.
    const std::size_t tile = 96, key_block = kernels.key_block(), group = std::min<std::size_t>(heads, 4);
    std::vector<std::size_t> packed_at(windows.size(), 0);  // offset of each window in a head's packing
    for (std::size_t wi = 1; wi < windows.size(); ++wi)
        packed_at[wi] = packed_at[wi - 1] + kernels.packed_floats(windows[wi] - windows[wi - 1], d);
    // The last running offset is the packed size of all windows for one head, and so the distance
    // between two heads in the buffer.
    const std::size_t per_head = packed_at.back();
    // The buffer is reused by every head group; the next group overwrites the packing of the one
    // before. The minimum of 1 keeps the second dimension above zero when the windows are empty.
    Tensor packed = Tensor::empty({group, std::max<std::size_t>(per_head, 1)});
    const std::size_t scratch_floats = kernels.attend_scratch(d);
    for (std::size_t h0 = 0; h0 < heads; h0 += group) {
        std::size_t hn = std::min(group, heads - h0);
        std::vector<Piece> blocks, tiles;
        for (std::size_t wi = 1; wi < windows.size(); ++wi) {
            // Two equal boundaries give a length of 0, and neither loop below then adds a piece,
            // so an empty window costs nothing and is never passed to the kernel.
            std::size_t len = windows[wi] - windows[wi - 1];
            for (std::size_t h = 0; h < hn; ++h) {
                for (std::size_t b = 0; b * key_block < len; ++b) blocks.push_back({wi, h, b});
                for (std::size_t q0 = 0; q0 < len; q0 += tile) tiles.push_back({wi, h, q0});
            }
        }
        // Points at the first query row of a window for one head. The head number within the group
        // is offset by h0, while head_packing below uses it without h0 because the buffer holds
        // only the current group.
        auto head_rows = [&](const Piece& p) { return mixed + windows[p.window - 1] * ld + (h0 + p.head) * d; };
        auto head_packing = [&](const Piece& p) { return packed.data() + p.head * per_head + packed_at[p.window - 1]; };
        // Packing is a separate pass because every query tile of a window reads all key blocks of
        // that window. Merging the two loops would let a tile read blocks that are not packed yet,
        // or still hold the previous group.
        parallel_for(blocks.size(), [&](std::size_t i) {
            const Piece& p = blocks[i];
            const float* rows = head_rows(p);
            // The keys lie hidden floats after the queries of the same head, and the values
            // another hidden floats on.
            kernels.pack(rows + hidden, rows + 2 * hidden, windows[p.window] - windows[p.window - 1], d, ld, p.index,
                         head_packing(p));
        });
        parallel_for(tiles.size(), [&](std::size_t i) {
            const Piece& p = tiles[i];
            std::size_t s = windows[p.window - 1], len = windows[p.window] - s;
            // Each tile writes its own rows and only the d columns of its head, so tiles need no
            // locking. The heads end up side by side in a row of out, which is the layout the
            // output projection reads.
            kernels.attend(head_rows(p), ld, head_packing(p), len, d, alpha, p.index, std::min(tile, len - p.index),
                           out + s * hidden + (h0 + p.head) * d, hidden, thread_scratch(scratch_floats));
        });
    }
}

// Positions along one axis of the resized table: corner-aligned samples of [0, side − 1].
std::vector<float> sample_positions(std::size_t n, std::size_t side) {
    std::vector<float> pos;
    // A single sample sits at position 0, which also avoids dividing by n - 1 = 0; n = 0 yields no
    // positions. For n = 4 and side = 48 the step is 47 / 3, giving about 0, 15.67, 31.33 and 47.
    if (n == 1) pos.push_back(0.0f);
    else if (n > 1) {
        float step = static_cast<float>(side - 1) / static_cast<float>(n - 1);
        for (std::size_t i = 0; i < n; ++i) pos.push_back(static_cast<float>(i) * step);
    }
    return pos;
}

}  // namespace

// Applies one activation to one value. The three cases that only break would return x unchanged,
// so the refusal in VisionModel::load is what keeps them from silently acting as the identity.
float activate(Activation act, float x) {
    switch (act) {
        case Activation::Gelu: return gelu_exact(x);
        case Activation::GeluTanh: {
            const float c = 0.7978845608028654f;  // sqrt(2 / pi)
            return 0.5f * x * (1.0f + std::tanh(c * (x + 0.044715f * x * x * x)));
        }
        case Activation::Relu: return std::max(x, 0.0f);
        case Activation::Relu2: { float r = std::max(x, 0.0f); return r * r; }
        case Activation::Relu6: return std::clamp(x, 0.0f, 6.0f);
        case Activation::Silu: return silu(x);
        case Activation::Sigmoid: return sigmoid(x);
        case Activation::HardSigmoid: return std::clamp((x + 3.0f) / 6.0f, 0.0f, 1.0f);
        // This is x times the hard sigmoid: 0 up to x = -3, x itself from 3 on, and 1 · 4/6, about
        // 0.667, for x = 1.
        case Activation::HardSwish: return x * std::clamp((x + 3.0f) / 6.0f, 0.0f, 1.0f);
        case Activation::Mish: return x * std::tanh(nembra_embed::softplus(x));
        case Activation::SwiGlu:
        case Activation::Elu:
        case Activation::LeakyRelu: break;  // refused when the tower is loaded
    }
    return x;
}

// ---- layers --------------------------------------------------------------------------------

Result<LinearBias> LinearBias::load(std::size_t in_features, std::size_t out_features, const WeightStore& store) {
    LinearBias l;
    // The matmul path is settled here, once per layer at load time, and the shape check makes each
    // weight row belong to one output feature.
    l.weight = MatmulWeight::make(TRY(store.get("weight", {out_features, in_features})), loading_matmul_path());
    l.bias = TRY(store.get("bias", {out_features}));
    l.in_features = in_features;
    l.out_features = out_features;
    return l;
}

// Computes rows · weight + bias with an optional activation. Bias and activation are applied in
// the callback, on each output rectangle that the product reports, rather than in a second pass
// over the whole output. This depends on every rectangle being reported exactly once and with its
// sums complete: a repeated one would get the bias twice.
void LinearBias::forward_rows(const float* rows, std::size_t count, float* out,
                              std::optional<Activation> activation) const {
    const float* b = bias.data();
    const std::size_t n = out_features;
    const VectorKernels& kernels = vector_kernels();
    weight.product(rows, count, out,
                   [&](std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc) {
                       for (std::size_t r = r0; r < r0 + nr; ++r) {
                           float* y = out + r * n + c0;
                           for (std::size_t j = 0; j < nc; ++j) y[j] += b[c0 + j];
                           if (!activation) continue;
                           // The tanh form of GELU has a vector kernel that takes the whole row
                           // segment; the others go value by value through activate.
                           if (*activation == Activation::GeluTanh) kernels.gelu_tanh(y, nc);
                           else
                               for (std::size_t j = 0; j < nc; ++j) y[j] = activate(*activation, y[j]);
                       }
                   });
}

Result<LayerNorm> LayerNorm::load(std::size_t n, const WeightStore& store) {
    LayerNorm norm;
    norm.weight = TRY(store.get("weight", {n}));
    norm.bias = TRY(store.get("bias", {n}));
    return norm;
}

// Normalises each row by its own mean and variance, then scales and shifts it per column. The row
// [1, 3] has mean 2 and variance 1, so it becomes about [-1, 1] before weight and bias. Sums are
// kept in double to limit rounding over wide rows.
void LayerNorm::forward_rows(const float* rows, std::size_t count, float* out) const {
    std::size_t n = weight.numel();
    const float* w = weight.data();
    const float* b = bias.data();
    parallel_for((count + 31) / 32, [&](std::size_t c) {
        std::size_t e = std::min(count, (c + 1) * 32);
        for (std::size_t r = c * 32; r < e; ++r) {
            const float* x = rows + r * n;
            float* y = out + r * n;
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) sum += x[j];
            double mean = sum / static_cast<double>(n), var = 0.0;
            for (std::size_t j = 0; j < n; ++j) var += (x[j] - mean) * (x[j] - mean);
            // The variance divides by n, not n - 1, and eps is added inside the square root. With
            // a positive eps a constant row does not divide by zero and comes out as the bias.
            var /= static_cast<double>(n);
            float m = static_cast<float>(mean);
            float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
            for (std::size_t j = 0; j < n; ++j) y[j] = (x[j] - m) * inv * w[j] + b[j];
        }
    });
}

// Expands each row to the intermediate width, activates it and projects it back.
// VisionBlock::forward passes the same buffer as input and output, which works only because both
// have the same width and every block goes through mid before its rows are overwritten.
void VisionMlp::forward_rows(const float* rows, std::size_t count, float* out) const {
    std::size_t inter = linear_fc1.out_features, in = linear_fc1.in_features, width = linear_fc2.out_features;
    profile::Scope scope(profile::Stage::Mlp, 2.0 * count * inter * (in + width));
    // Row blocks bound the intermediate buffer; each block is read before its output is written.
    const std::size_t block = 1024;
    // Sized for the largest block and reused: 2500 rows run as 1024, 1024 and 452.
    Tensor mid = Tensor::empty({std::min(block, count), inter});
    for (std::size_t r0 = 0; r0 < count; r0 += block) {
        std::size_t nr = std::min(block, count - r0);
        linear_fc1.forward_rows(rows + r0 * in, nr, mid.data(), act);
        linear_fc2.forward_rows(mid.data(), nr, out + r0 * width);
    }
}

// ---- attention -----------------------------------------------------------------------------

Result<Tensor> VisionAttention::forward(const Tensor& x, const std::vector<std::size_t>& windows, const Tensor& cos,
                                        const Tensor& sin) const {
    std::size_t hidden = heads * head_dim;
    // The feature width is checked before anything is computed, since the layers below take raw
    // pointers and see no shapes.
    if (x.rank() != 2 || x.dim(1) != qkv.in_features)
        return tensor_fail("vision attention of width {} applied to shape {}", qkv.in_features, shape_text(x.shape()));
    std::size_t n = x.dim(0), d = head_dim;
    if (cos.shape() != Shape{n, d} || sin.shape() != Shape{n, d})
        return tensor_fail("rotary tables of shape {} for {} rows of heads of width {}", shape_text(cos.shape()), n, d);
    if (windows.size() < 2) return tensor_fail("no attention window to join");
    // The windows must start at row 0, end at row n and never step back. The kernel code subtracts
    // neighbouring boundaries as unsigned numbers, so a descending pair would wrap to a huge
    // length. Equal neighbours are allowed and mean an empty window.
    if (windows.front() != 0 || windows.back() != n)
        return tensor_fail("attention windows cover rows {}..{} of {}", windows.front(), windows.back(), n);
    for (std::size_t i = 1; i < windows.size(); ++i)
        if (windows[i] < windows[i - 1]) return tensor_fail("attention window boundaries are not ascending");

    Tensor mixed = Tensor::empty({n, 3 * hidden});
    {
        profile::Scope scope(profile::Stage::AttentionProjections, 2.0 * n * qkv.in_features * qkv.out_features);
        qkv.forward_rows(x.data(), n, mixed.data());
    }

    // Queries and keys rotated in place; the kernel reads every head straight from these rows.
    const std::size_t ld = 3 * hidden, half = d / 2, rest = d - half;
    // Rows are rotated in chunks of 64, each chunk with its own copy buffer, so threads share only
    // the read-only tables.
    parallel_for((n + 63) / 64, [&](std::size_t c) {
        std::vector<float> head(d);
        std::size_t e = std::min(n, (c + 1) * 64);
        for (std::size_t r = c * 64; r < e; ++r) {
            const float* cs = cos.data() + r * d;
            const float* sn = sin.data() + r * d;
            // Stopping at 2 · heads leaves the values unrotated; position enters only through the
            // match between queries and keys.
            for (std::size_t h = 0; h < 2 * heads; ++h) {  // the query heads, then the key heads
                float* x_h = mixed.data() + r * ld + h * d;
                // The rotation mixes both halves of the head, so it reads from a copy; writing in
                // place would destroy first-half values that the second half still needs.
                std::copy_n(x_h, d, head.data());
                for (std::size_t i = 0; i < d; ++i) {
                    // For d = 4 the head [a, b, c, e] is paired with [-c, -e, a, b], so entry 0
                    // becomes a · cos - c · sin and entry 2 becomes c · cos + a · sin. This is a
                    // true rotation only if entries i and i + d/2 share an angle, which the tables
                    // built in VisionModel::forward provide.
                    float rotated = i < rest ? -head[half + i] : head[i - rest];
                    x_h[i] = head[i] * cs[i] + rotated * sn[i];
                }
            }
        }
    });

    Tensor out = Tensor::empty({n, hidden});
    attend_windows(mixed.data(), windows, heads, d, out.data());
    // Frees the largest buffer, three times the width of out, before the result is allocated.
    mixed = Tensor();

    Tensor y = Tensor::empty({n, proj.out_features});
    profile::Scope scope(profile::Stage::AttentionProjections, 2.0 * n * proj.in_features * proj.out_features);
    proj.forward_rows(out.data(), n, y.data());
    return y;
}

// ---- blocks and merger ---------------------------------------------------------------------

Result<VisionBlock> VisionBlock::load(const VisionConfig& c, const WeightStore& store) {
    VisionBlock b;
    std::size_t h = c.hidden_size;
    b.norm1 = TRY(LayerNorm::load(h, store.pp("norm1")));
    b.norm2 = TRY(LayerNorm::load(h, store.pp("norm2")));
    // One projection yields queries, keys and values together, hence three times the hidden size.
    b.attn.qkv = TRY(LinearBias::load(h, 3 * h, store.pp("attn").pp("qkv")));
    b.attn.proj = TRY(LinearBias::load(h, h, store.pp("attn").pp("proj")));
    b.mlp.linear_fc1 = TRY(LinearBias::load(h, c.intermediate_size, store.pp("mlp").pp("linear_fc1")));
    b.mlp.linear_fc2 = TRY(LinearBias::load(c.intermediate_size, h, store.pp("mlp").pp("linear_fc2")));
    b.mlp.act = c.hidden_act;
    b.attn.heads = c.num_heads;
    b.attn.head_dim = h / c.num_heads;
    return b;
}

// Runs attention and then the MLP, each on a normalised copy of x whose result is added back to x.
// The second norm must read x after the attention sum. x is modified in place, so after an error
// its contents should not be used further.
Status VisionBlock::forward(Tensor& x, const std::vector<std::size_t>& windows, const Tensor& cos,
                            const Tensor& sin) const {
    std::size_t n = x.dim(0), width = x.dim(1);
    Tensor normed = Tensor::empty({n, width});
    norm1.forward_rows(x.data(), n, normed.data());
    Tensor a = TRY(attn.forward(normed, windows, cos, sin));
    // add_into knows only a length, so the shapes must be compared before the sum.
    if (a.shape() != x.shape())
        return tensor_fail("cannot add attention output {} to features {}", shape_text(a.shape()), shape_text(x.shape()));
    add_into(x.data(), a.data(), x.numel());
    a = Tensor();
    norm2.forward_rows(x.data(), n, normed.data());
    // Input and output are the same buffer; both MLP ends have the hidden size, so each row is
    // replaced by its own result.
    mlp.forward_rows(normed.data(), n, normed.data());
    add_into(x.data(), normed.data(), x.numel());
    return {};
}

// A merge size of 2 gives a unit of 4 rows, so with a hidden size of 1024 both sides of the first
// layer are 4096 wide.
Result<PatchMerger> PatchMerger::load(const VisionConfig& c, const WeightStore& store) {
    PatchMerger m;
    m.unit = c.spatial_merge_size * c.spatial_merge_size;
    m.hidden = c.hidden_size;
    std::size_t merged = m.hidden * m.unit;
    m.norm = TRY(LayerNorm::load(m.hidden, store.pp("norm")));
    m.linear_fc1 = TRY(LinearBias::load(merged, merged, store.pp("linear_fc1")));
    m.linear_fc2 = TRY(LinearBias::load(merged, c.out_hidden_size, store.pp("linear_fc2")));
    return m;
}

Result<Tensor> PatchMerger::forward(const Tensor& x) const {
    // A tensor of another rank counts as 0 rows here, passes the divisibility test and is then
    // refused by the rank check below. Testing unit for 0 first keeps the modulo from dividing by
    // zero.
    std::size_t n = x.rank() == 2 ? x.dim(0) : 0;
    if (unit == 0 || n % unit != 0)
        return fail("sequence length {} is not divisible by the spatial merge unit {}", n, unit);
    if (x.rank() != 2 || x.dim(1) != hidden)
        return tensor_fail("patch merger of width {} applied to shape {}", hidden, shape_text(x.shape()));
    profile::Scope scope(profile::Stage::Merger,
                         2.0 * (n / unit) * linear_fc1.in_features * (linear_fc1.out_features + linear_fc2.out_features));
    // After the norm, U consecutive rows are one merge block: the (N / U, H·U) view needs no copy.
    Tensor normed = Tensor::empty({n / unit, hidden * unit});
    norm.forward_rows(x.data(), n, normed.data());
    Tensor mid = Tensor::empty({n / unit, linear_fc1.out_features});
    linear_fc1.forward_rows(normed.data(), n / unit, mid.data(), Activation::Gelu);  // exact, whatever hidden_act says
    normed = Tensor();
    Tensor out = Tensor::empty({n / unit, linear_fc2.out_features});
    linear_fc2.forward_rows(mid.data(), n / unit, out.data());
    return out;
}

// ---- patch embedding ---------------------------------------------------------------------

Result<PatchEmbed> PatchEmbed::load(const VisionConfig& c, const WeightStore& store) {
    PatchEmbed pe;
    pe.in_channels = c.in_channels;
    pe.patch_size = c.patch_size;
    pe.temporal_patch_size = c.temporal_patch_size;
    pe.hidden = c.hidden_size;
    std::size_t C = c.in_channels, T = c.temporal_patch_size, P = c.patch_size, H = c.hidden_size;
    WeightStore proj = store.pp("proj");
    Tensor w = TRY(proj.get("weight", {H, C, T, P, P}));
    // The copy below takes two frames from each channel, so a kernel with fewer would be read past
    // its end.
    if (T < 2)
        return tensor_fail("frame slice 1 of the patch convolution does not exist (temporal_patch_size {})", T);
    // Frames 0 and 1 of each channel, as the two 2-D kernels laid side by side.
    std::size_t pp = P * P;
    pe.kernel = Tensor::empty({H, C * 2 * pp});
    for (std::size_t o = 0; o < H; ++o)
        for (std::size_t ch = 0; ch < C; ++ch)
            std::copy_n(w.data() + (o * C + ch) * T * pp, 2 * pp, pe.kernel.data() + (o * C + ch) * 2 * pp);
    pe.bias = TRY(proj.get("bias", {H}));
    return pe;
}

// Each patch is as large as the kernel, so the convolution is a single dot product per output and
// can run as a linear layer over flattened patches. Only the total number of values is checked,
// and the patch count follows from it.
Result<Tensor> PatchEmbed::forward(const Tensor& patches) const {
    std::size_t C = in_channels, T = temporal_patch_size, pp = patch_size * patch_size;
    std::size_t per = C * T * pp;
    if (per == 0 || patches.numel() % per != 0)
        return tensor_fail("cannot reshape {} values into patches of {}", patches.numel(), per);
    std::size_t n = patches.numel() / per;
    const float* x = patches.data();
    Tensor packed;
    // With two frames the input already has the layout of the kernel and is read directly;
    // otherwise the first two frames of each channel are gathered to match it.
    if (T != 2) {  // later frames of each patch play no part
        packed = Tensor::empty({n, C * 2 * pp});
        parallel_for(n, [&](std::size_t r) {
            for (std::size_t ch = 0; ch < C; ++ch)
                std::copy_n(x + r * per + ch * T * pp, 2 * pp, packed.data() + (r * C + ch) * 2 * pp);
        });
        x = packed.data();
    }
    Tensor y = Tensor::empty({n, hidden});
    LinearBias lin{MatmulWeight::make(kernel, MatmulPath::F32), bias, C * 2 * pp, hidden};  // pixels stay F32
    profile::Scope scope(profile::Stage::PatchEmbedding, 2.0 * n * lin.in_features * lin.out_features);
    lin.forward_rows(x, n, y.data());
    return y;
}

// ---- the tower ---------------------------------------------------------------------------

Result<VisionModel> VisionModel::load(const VisionConfig& c, const WeightStore& store) {
    // Refused before any weight is read, because activate has no formula for these and would pass
    // values through unchanged.
    if (c.hidden_act == Activation::SwiGlu || c.hidden_act == Activation::Elu || c.hidden_act == Activation::LeakyRelu)
        return fail("the vision MLP does not support the activation {}", activation_name(c.hidden_act));
    // Both are divisors later: the head count gives the head width, and the merge size splits
    // every grid.
    if (c.num_heads == 0 || c.spatial_merge_size == 0)
        return fail("the vision tower needs num_heads and spatial_merge_size above 0");
    VisionModel m;
    m.patch_embed_ = TRY(PatchEmbed::load(c, store.pp("patch_embed")));
    m.pos_embed_ = TRY(store.pp("pos_embed").get("weight", {c.num_position_embeddings, c.hidden_size}));
    for (std::size_t i = 0; i < c.depth; ++i)
        m.blocks_.push_back(TRY(VisionBlock::load(c, store.pp(fmt::format("blocks.{}", i)))));
    m.merger_ = TRY(PatchMerger::load(c, store.pp("merger")));
    m.head_dim_ = c.hidden_size / c.num_heads;
    std::size_t r = m.head_dim_ / 2;
    // Half of a head encodes the patch row and half the column, and each frequency fills two
    // entries by repetition. A head width of 64 gives r = 32 and 16 frequencies with exponents 0,
    // 2/32 up to 30/32, and 4 · 16 = 64 fits the head again.
    for (std::size_t i = 0; 2 * i < r; ++i) {
        float exponent = static_cast<float>(2 * i) / static_cast<float>(r);
        m.inv_freq_.push_back(1.0f / std::pow(10000.0f, exponent));
    }
    auto side = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(c.num_position_embeddings))));
    // Rounding the root and squaring it back exposes a count that forms no square table: 2304
    // gives 48 and passes, 2300 also rounds to 48 and is refused.
    if (side * side != c.num_position_embeddings)
        return fail("num_position_embeddings {} is not a perfect square", c.num_position_embeddings);
    m.side_ = side;
    m.merge_ = c.spatial_merge_size;
    m.hidden_ = c.hidden_size;
    return m;
}

// Resizes the square position table to each grid by bilinear interpolation. The result holds one
// frame per grid, in plain row-by-row order; fast_pos_embed_interpolate repeats and reorders it.
Tensor VisionModel::interpolate_positions(const std::vector<VisionGrid>& grids) const {
    std::size_t total = 0;
    for (const VisionGrid& g : grids) total += static_cast<std::size_t>(g.h) * g.w;
    std::size_t H = hidden_, S = side_;
    Tensor out = Tensor::empty({total, H});
    std::size_t offset = 0;
    for (const VisionGrid& g : grids) {
        std::vector<float> ys = sample_positions(g.h, S), xs = sample_positions(g.w, S);
        struct Sample { std::size_t lo, hi; float frac; };
        auto corners = [&](const std::vector<float>& pos) {
            std::vector<Sample> s;
            for (float p : pos) {
                auto lo = static_cast<std::size_t>(std::floor(p));
                // Rounding in the step can push the last position just above S - 1, and its
                // ceiling would then be S, outside the table. A whole-number position has lo equal
                // to hi and a fraction of 0.
                auto hi = std::min(static_cast<std::size_t>(std::ceil(p)), S - 1);
                s.push_back({lo, hi, p - static_cast<float>(lo)});
            }
            return s;
        };
        std::vector<Sample> rows = corners(ys), cols = corners(xs);
        const float* table = pos_embed_.data();
        float* dst = out.data() + offset * H;
        std::size_t w = g.w;
        parallel_for(rows.size(), [&](std::size_t i) {
            const Sample& y = rows[i];
            for (std::size_t j = 0; j < cols.size(); ++j) {
                const Sample& x = cols[j];
                // The four weights sum to 1. Fractions of 0.25 down and 0.5 across give 0.375,
                // 0.375, 0.125 and 0.125.
                float w0 = (1.0f - y.frac) * (1.0f - x.frac), w1 = (1.0f - y.frac) * x.frac;
                float w2 = y.frac * (1.0f - x.frac), w3 = y.frac * x.frac;
                const float* t0 = table + (y.lo * S + x.lo) * H;
                const float* t1 = table + (y.lo * S + x.hi) * H;
                const float* t2 = table + (y.hi * S + x.lo) * H;
                const float* t3 = table + (y.hi * S + x.hi) * H;
                float* o = dst + (i * w + j) * H;
                for (std::size_t k = 0; k < H; ++k) o[k] = t0[k] * w0 + t1[k] * w1 + t2[k] * w2 + t3[k] * w3;
            }
        });
        offset += static_cast<std::size_t>(g.h) * g.w;
    }
    return out;
}

// Brings the interpolated embeddings into merge-block order and repeats them for every frame. For
// a 4x4 grid with merge size 2, the first four output rows are cells 0, 1, 4 and 5, then come 2,
// 3, 6 and 7.
Result<Tensor> VisionModel::fast_pos_embed_interpolate(const std::vector<VisionGrid>& grids) const {
    if (grids.empty()) return tensor_fail("no image grids to join");
    std::size_t M = merge_, H = hidden_, total = 0;
    for (const VisionGrid& g : grids) {
        // A remainder would be lost in the divisions by M below, leaving rows without an
        // embedding.
        if (g.h % M != 0 || g.w % M != 0)
            return tensor_fail("a patch grid of {}x{} is not a multiple of the merge size {}", g.h, g.w, M);
        total += static_cast<std::size_t>(g.t) * g.h * g.w;
    }
    Tensor raster = interpolate_positions(grids);
    Tensor out = Tensor::empty({total, H});
    std::size_t src_offset = 0, dst_row = 0;
    for (const VisionGrid& g : grids) {
        std::size_t h = g.h, w = g.w, frame = h * w;
        const float* src = raster.data() + src_offset * H;
        // src stays put across frames because the raster has a single frame per grid, while
        // dst_row runs on over all frames and grids.
        for (std::size_t f = 0; f < g.t; ++f) {
            // (h/M, M, w/M, M) -> (h/M, w/M, M, M)
            for (std::size_t br = 0; br < h / M; ++br)
                for (std::size_t bc = 0; bc < w / M; ++bc)
                    for (std::size_t r = 0; r < M; ++r)
                        for (std::size_t c = 0; c < M; ++c, ++dst_row)
                            std::copy_n(src + ((br * M + r) * w + bc * M + c) * H, H, out.data() + dst_row * H);
        }
        src_offset += frame;
    }
    return out;
}

// Gives every frame of every grid its own attention window, so patches attend only within their
// frame. A grid with t = 2, h = 4 and w = 6 yields boundaries 0, 24 and 48.
std::vector<std::size_t> VisionModel::build_cu_seqlens(const std::vector<VisionGrid>& grids) {
    std::vector<std::size_t> cu{0};
    for (const VisionGrid& g : grids)
        for (std::uint32_t f = 0; f < g.t; ++f) cu.push_back(cu.back() + static_cast<std::uint32_t>(g.h * g.w));
    return cu;
}

// Gives each patch 2 · F angles, the first F from its row and the rest from its column. The four
// nested loops must visit patches in the order of fast_pos_embed_interpolate, or a patch would be
// rotated for the wrong place.
Tensor VisionModel::rot_pos_emb(const std::vector<VisionGrid>& grids) const {
    std::size_t F = inv_freq_.size(), M = merge_, total = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> coords;
    for (const VisionGrid& g : grids) {
        std::size_t first = coords.size();
        for (std::size_t br = 0; br < g.h / M; ++br)
            for (std::size_t bc = 0; bc < g.w / M; ++bc)
                for (std::size_t r = 0; r < M; ++r)
                    for (std::size_t c = 0; c < M; ++c)
                        coords.emplace_back(static_cast<std::uint32_t>(br * M + r), static_cast<std::uint32_t>(bc * M + c));
        std::size_t count = coords.size() - first;
        // Further frames repeat the coordinates of the first, so the angles carry no notion of
        // time.
        for (std::uint32_t f = 1; f < g.t; ++f)
            for (std::size_t i = 0; i < count; ++i) coords.push_back(coords[first + i]);
    }
    total = coords.size();
    Tensor out = Tensor::empty({total, 2 * F});
    for (std::size_t n = 0; n < total; ++n) {
        float* o = out.data() + n * 2 * F;
        for (std::size_t k = 0; k < F; ++k) {
            // The first frequency is 1, so a patch at row 3 and column 5 has 3 at index 0 and 5 at
            // index F.
            o[k] = static_cast<float>(coords[n].first) * inv_freq_[k];
            o[F + k] = static_cast<float>(coords[n].second) * inv_freq_[k];
        }
    }
    return out;
}

Result<Tensor> VisionModel::forward(const Tensor& patches, const std::vector<VisionGrid>& grids,
                                    YieldPoint& yield) const {
    Tensor x = TRY(patch_embed_.forward(patches));
    Tensor pos = TRY(fast_pos_embed_interpolate(grids));
    // This is where a patch count that disagrees with the grids is caught, before the two tensors
    // are added by length alone.
    if (pos.shape() != x.shape())
        return tensor_fail("cannot add position embeddings of shape {} to patch features of shape {}",
                           shape_text(pos.shape()), shape_text(x.shape()));
    add_into(x.data(), pos.data(), x.numel());
    pos = Tensor();

    std::size_t n = x.dim(0), F = inv_freq_.size();
    // Head widths that are not a multiple of 4 fail here: 66 gives r = 33 and 17 frequencies,
    // hence 68 entries.
    if (4 * F != head_dim_)
        return tensor_fail("rotary angles of width {} do not fit heads of width {}", 4 * F, head_dim_);
    Tensor angles = rot_pos_emb(grids);
    Tensor cos = Tensor::empty({n, 4 * F}), sin = Tensor::empty({n, 4 * F});
    parallel_for((n + 255) / 256, [&](std::size_t c) {
        std::size_t e = std::min(n, (c + 1) * 256);
        for (std::size_t r = c * 256; r < e; ++r)
            for (std::size_t j = 0; j < 4 * F; ++j) {
                // The modulo lays the 2 · F angles out twice, so entries j and j + 2 · F share an
                // angle, as the half-swapping rotation in VisionAttention::forward requires.
                float a = angles[r * 2 * F + j % (2 * F)];
                cos[r * 4 * F + j] = std::cos(a);
                sin[r * 4 * F + j] = std::sin(a);
            }
    });
    std::vector<std::size_t> windows = build_cu_seqlens(grids);

    // Blocks run strictly in order, each on the output of the one before. The yield point is
    // called after every block, when no tensor is half updated.
    for (const VisionBlock& block : blocks_) {
        TRY(block.forward(x, windows, cos, sin));
        yield.yield_now();
    }
    return merger_.forward(x);
}

}  // namespace quillo::nembra_embed
