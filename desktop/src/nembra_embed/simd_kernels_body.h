// The body of the vector kernels, included once by each simd_kernels_<isa>.cpp with its lanes,
// name and table function set, and compiled for that instruction set. Everything here has internal linkage
// and uses no inline function of the standard library: a copy compiled for a wider instruction
// set could otherwise be the one the linker keeps for the whole program.
#include <cstddef>
#include <cstdint>

#include "nembra_embed/simd_kernels.h"

#if !defined(NEMBRA_LANES) || !defined(NEMBRA_KERNELS_NAME) || !defined(NEMBRA_KERNELS_FUNCTION)
#error "NEMBRA_LANES, NEMBRA_KERNELS_NAME and NEMBRA_KERNELS_FUNCTION must be set before including this file"
#endif

namespace {

using std::size_t;

constexpr size_t W = NEMBRA_LANES;
typedef float vf __attribute__((vector_size(W * 4)));
typedef std::int32_t vi __attribute__((vector_size(W * 4)));

constexpr size_t MR = 6;      // query rows of a register tile
constexpr size_t NR = 2 * W;  // keys of a score tile, value columns of an output tile
constexpr size_t BQ = 96;     // query rows per tile (a multiple of MR)
constexpr size_t BK = 128;    // keys per block (a multiple of NR)
constexpr float kLog2e = 1.4426950408889634f;

inline size_t round_up(size_t x, size_t m) { return (x + m - 1) / m * m; }
size_t key_block() { return BK; }
inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }
inline vf splat(float s) {
    vf v = {s};  // a shuffle of lane 0, which is one broadcast; `vf{} + s` adds a zero first
    return __builtin_shuffle(v, vi{});
}
inline vf load(const float* p) { return *reinterpret_cast<const vf*>(p); }
inline void store(float* p, vf v) { *reinterpret_cast<vf*>(p) = v; }
inline float hsum(vf v) {
    float s = 0.0f;
    for (size_t i = 0; i < W; ++i) s += v[i];
    return s;
}
inline float hmax(vf v) {
    float m = v[0];
    for (size_t i = 1; i < W; ++i) m = v[i] > m ? v[i] : m;
    return m;
}

// 2^x for x clamped to [−126, 126]: x = n + f with |f| ≤ 0.5, 2^f by its Taylor series to the
// sixth power (relative error about 1.2e-7), 2^n through the exponent bits.
inline vf exp2v(vf x) {
    const vf lo = splat(-126.0f), hi = splat(126.0f), magic = splat(12582912.0f);  // 1.5 · 2^23
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    vf n = (x + magic) - magic;  // round to nearest
    vf f = x - n;
    vf p = splat(1.5403530393381608e-4f);
    p = p * f + splat(1.3333558146428443e-3f);
    p = p * f + splat(9.6181291076284772e-3f);
    p = p * f + splat(5.5504108664821580e-2f);
    p = p * f + splat(2.4022650695910071e-1f);
    p = p * f + splat(6.9314718055994531e-1f);
    p = p * f + splat(1.0f);
    vi e = (__builtin_convertvector(n, vi) + 127) << 23;
    vf scale;
    __builtin_memcpy(&scale, &e, sizeof scale);
    return p * scale;
}

// acc[r] += a(r, j) · b row j over count values of j, with a(r, j) = a[r·ar + j·aj] and row j of
// b at b + j·lb (NR values): the register tile of both products.
inline void update_tile(vf (&acc)[MR][2], const float* a, size_t ar, size_t aj, const float* b, size_t lb,
                        size_t count) {
    for (size_t j = 0; j < count; ++j) {
        vf b0 = load(b + j * lb), b1 = load(b + j * lb + W);
#pragma GCC unroll 12
        for (size_t r = 0; r < MR; ++r) {
            vf w = splat(a[r * ar + j * aj]);
            acc[r][0] += w * b0;
            acc[r][1] += w * b1;
        }
    }
}

// s (MR × NR, row stride ls) = qs (MR rows of d, packed d × MR) · kp (one key panel, d × NR).
inline void score_tile(const float* qs, size_t d, const float* kp, float* s, size_t ls) {
    vf acc[MR][2] = {};
    update_tile(acc, qs, 1, MR, kp, NR, d);
    for (size_t r = 0; r < MR; ++r) {
        store(s + r * ls, acc[r][0]);
        store(s + r * ls + W, acc[r][1]);
    }
}

// o (MR × NR, row stride lo) += p (MR rows, stride lp) · vp (kb rows, stride lv) over kb keys.
inline void value_tile(const float* p, size_t lp, const float* vp, size_t lv, size_t kb, float* o, size_t lo) {
    vf acc[MR][2];
    for (size_t r = 0; r < MR; ++r) {
        acc[r][0] = load(o + r * lo);
        acc[r][1] = load(o + r * lo + W);
    }
    update_tile(acc, p, lp, 1, vp, lv, kb);
    for (size_t r = 0; r < MR; ++r) {
        store(o + r * lo, acc[r][0]);
        store(o + r * lo + W, acc[r][1]);
    }
}

size_t padded_width(size_t d) { return round_up(d == 0 ? 1 : d, NR); }

// One block of BK keys: keys in panels of NR (each d × NR), then values (BK × dp); zero past
// the last key and past d.
size_t block_floats(size_t d) { return BK * d + BK * padded_width(d); }

size_t packed_floats(size_t n, size_t d) { return (n + BK - 1) / BK * block_floats(d); }

void pack(const float* k, const float* v, size_t n, size_t d, size_t ld, size_t block, float* packed) {
    const size_t dp = padded_width(d), k0 = block * BK, kb = smaller(BK, n - k0);
    float* kp = packed + block * block_floats(d);
    float* vp = kp + BK * d;
    for (size_t i = 0; i < BK; ++i) {
        float* dst = kp + (i / NR) * d * NR + i % NR;
        const float* src = k + (k0 + i) * ld;
        for (size_t j = 0; j < d; ++j) dst[j * NR] = i < kb ? src[j] : 0.0f;
    }
    for (size_t i = 0; i < BK; ++i) {
        const float* src = v + (k0 + i) * ld;
        float* dst = vp + i * dp;
        for (size_t j = 0; j < dp; ++j) dst[j] = i < kb && j < d ? src[j] : 0.0f;
    }
}

struct Scratch {
    float* qs;  // BQ × d: queries times scale · log2(e) (the softmax runs in base 2), in groups
                // of MR rows stored d × MR
    float* s;   // BQ × BK: scores, then weights
    float* o;   // BQ × dp: unnormalised outputs
    float* m;   // BQ: running maximum
    float* l;   // BQ: running sum
};

size_t scratch_floats(size_t d) {
    size_t dp = padded_width(d), a = 16;
    return round_up(BQ * d, a) + round_up(BQ * BK, a) + round_up(BQ * dp, a) + 2 * round_up(BQ, a);
}

Scratch carve(float* base, size_t d) {
    size_t dp = padded_width(d), a = 16;
    Scratch sc{};
    float* p = base;
    auto take = [&](size_t n) {
        float* r = p;
        p += round_up(n, a);
        return r;
    };
    sc.qs = take(BQ * d);
    sc.s = take(BQ * BK);
    sc.o = take(BQ * dp);
    sc.m = take(BQ);
    sc.l = take(BQ);
    return sc;
}

void attend_tile(const float* q, size_t ld_q, const float* packed, size_t n, size_t d, float scale, size_t r0,
                 size_t rows, float* out, size_t ld_out, const Scratch& sc) {
    const size_t dp = padded_width(d), rows_p = round_up(rows, MR);
    const float c = scale * kLog2e;
    for (size_t i = 0; i < rows_p; ++i) {
        float* dst = sc.qs + (i / MR) * d * MR + i % MR;
        for (size_t j = 0; j < d; ++j) dst[j * MR] = i < rows ? q[(r0 + i) * ld_q + j] * c : 0.0f;
        for (size_t j = 0; j < dp; ++j) sc.o[i * dp + j] = 0.0f;
        sc.m[i] = -__builtin_inff();
        sc.l[i] = 0.0f;
    }
    for (size_t k0 = 0, block = 0; k0 < n; k0 += BK, ++block) {
        const size_t kb = smaller(BK, n - k0), kbp = round_up(kb, NR);
        const float* kp = packed + block * block_floats(d);
        const float* vp = kp + BK * d;
        for (size_t pi = 0; pi < kbp / NR; ++pi)
            for (size_t ri = 0; ri < rows_p; ri += MR)
                score_tile(sc.qs + ri * d, d, kp + pi * d * NR, sc.s + ri * BK + pi * NR, BK);
        for (size_t i = 0; i < rows_p; ++i) {
            float* row = sc.s + i * BK;
            for (size_t j = kb; j < kbp; ++j) row[j] = -__builtin_inff();
            vf mx = splat(-__builtin_inff());
            for (size_t j = 0; j < kbp; j += W) {
                vf x = load(row + j);
                mx = x > mx ? x : mx;
            }
            float m_old = sc.m[i], m_blk = hmax(mx), m_new = m_blk > m_old ? m_blk : m_old;
            float corr = __builtin_exp2f(m_old - m_new);
            vf vm = splat(m_new), sum = {};
            for (size_t j = 0; j < kbp; j += W) {
                vf e = exp2v(load(row + j) - vm);
                store(row + j, e);
                sum += e;
            }
            float total = hsum(sum);
            for (size_t j = kb; j < kbp; ++j) {  // the clamped exponent leaves 2^-126 in padding
                total -= row[j];
                row[j] = 0.0f;
            }
            sc.l[i] = sc.l[i] * corr + total;
            sc.m[i] = m_new;
            if (corr != 1.0f) {
                vf vc = splat(corr);
                for (size_t j = 0; j < dp; j += W) store(sc.o + i * dp + j, load(sc.o + i * dp + j) * vc);
            }
        }
        for (size_t ci = 0; ci < dp; ci += NR)
            for (size_t ri = 0; ri < rows_p; ri += MR)
                value_tile(sc.s + ri * BK, BK, vp + ci, dp, kb, sc.o + ri * dp + ci, dp);
    }
    for (size_t i = 0; i < rows; ++i) {
        float inv = 1.0f / sc.l[i];
        for (size_t j = 0; j < d; ++j) out[(r0 + i) * ld_out + j] = sc.o[i * dp + j] * inv;
    }
}

void attend(const float* q, size_t ld_q, const float* packed, size_t n, size_t d, float scale, size_t q0,
            size_t count, float* out, size_t ld_out, float* scratch) {
    Scratch sc = carve(scratch, d);
    for (size_t t = 0; t < count; t += BQ)
        attend_tile(q, ld_q, packed, n, d, scale, q0 + t, smaller(BQ, count - t), out, ld_out, sc);
}

void gelu_tanh(float* x, size_t n) {
    const float k = 2.0f * 0.7978845608028654f * kLog2e;  // 2·sqrt(2/π)·log2(e)
    size_t i = 0;
    for (; i + W <= n; i += W) {
        vf t;
        __builtin_memcpy(&t, x + i, sizeof t);
        vf z = (t + 0.044715f * t * t * t) * k;
        vf r = t / (1.0f + exp2v(-z));
        __builtin_memcpy(x + i, &r, sizeof r);
    }
    for (; i < n; ++i) {
        float t = x[i], z = (t + 0.044715f * t * t * t) * k;
        z = z < -126.0f ? -126.0f : (z > 126.0f ? 126.0f : z);
        x[i] = t / (1.0f + __builtin_exp2f(-z));
    }
}

}  // namespace

namespace quillo::nembra_embed {

const VectorKernels& NEMBRA_KERNELS_FUNCTION() {
    static constexpr VectorKernels kernels{NEMBRA_KERNELS_NAME, W, &key_block, &packed_floats, &pack, &attend,
                                           &scratch_floats, &gelu_tanh};
    return kernels;
}

}  // namespace quillo::nembra_embed
