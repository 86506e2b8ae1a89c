/*
 * Allocates, views and combines row-major float tensors on the CPU, and converts half-width
 * floats. A tensor pairs a shape, an element count and a data pointer with a shared handle that
 * keeps the memory alive, so copies and views are cheap while the kernels that return a tensor
 * fill a fresh one. Shape errors come back as failed results before an output is allocated.
 * Threaded loops go through parallel_for, which reads one process-wide thread count; matrix
 * products cut their work into tiles or batches there and hand each piece to a single-threaded
 * BLAS call.
 */
#include "nembra_embed/tensor.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quillo/common/threads.h"

namespace quillo::nembra_embed {

std::string shape_text(const Shape& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + ")";
}

// The product starts at 1, so an empty shape is a scalar with one element, while a zero anywhere
// makes the count 0: (4, 0, 3) holds nothing.
std::size_t shape_numel(const Shape& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// ---- Tensor ------------------------------------------------------------------------------

Tensor Tensor::empty(Shape shape) {
    Tensor t;
    t.numel_ = shape_numel(shape);
    t.shape_ = std::move(shape);
    // 64-byte alignment keeps the vector loops and OpenBLAS on whole cache lines.
    std::size_t bytes = std::max<std::size_t>(64, (t.numel_ * sizeof(float) + 63) / 64 * 64);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 17
    // floats are 68 bytes and get 128. The minimum of 64 gives a tensor without elements a real
    // pointer too.
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (!p) throw std::bad_alloc();
    // The handle owns the block and frees it when the last copy or view lets go. data_ is only a
    // position inside it and may lie past the start in a view made by rows.
    t.keep_ = std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); });
    t.data_ = p;
    return t;
}

Tensor Tensor::zeros(Shape shape) { return filled(std::move(shape), 0.0f); }

Tensor Tensor::filled(Shape shape, float value) {
    Tensor t = empty(std::move(shape));
    std::fill(t.data_, t.data_ + t.numel_, value);
    return t;
}

Tensor Tensor::from(Shape shape, std::vector<float> values) {
    Tensor t = empty(std::move(shape));
    std::copy_n(values.data(), std::min(values.size(), t.numel_), t.data_);
    return t;
}

// Nothing is copied and the length is not checked: data must cover as many floats as shape asks
// for, for as long as keep is held. Clone before writing through data(), since the constness is
// cast away here.
Tensor Tensor::borrowed(Shape shape, const float* data, std::shared_ptr<const void> keep) {
    Tensor t;
    t.numel_ = shape_numel(shape);
    t.shape_ = std::move(shape);
    t.keep_ = std::move(keep);
    // Weights borrowed from a read-only mapping are never written: every kernel writes to
    // fresh outputs.
    t.data_ = const_cast<float*>(data);
    return t;
}

// Only the element count has to match: (2, 6) can become (3, 4) but not (5, 2). Copying *this
// shares keep_, so the view outlives its source.
Result<Tensor> Tensor::reshape(Shape shape) const {
    if (shape_numel(shape) != numel_)
        return tensor_fail("cannot view a tensor of shape {} as {}", shape_text(shape_), shape_text(shape));
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

Result<Tensor> Tensor::rows(std::size_t start, std::size_t count) const {
    // start is tested first so that shape_[0] - start cannot wrap below zero, and the test avoids
    // start + count, which could overflow. start equal to shape_[0] with count 0 is allowed and
    // gives an empty view.
    if (shape_.empty() || start > shape_[0] || count > shape_[0] - start)
        return tensor_fail("rows {}..{} out of range for shape {}", start, start + count, shape_text(shape_));
    Tensor t = *this;
    // inner is the number of floats in one row. For shape (4, 3), rows(1, 2) starts at float 3 and
    // holds 6.
    std::size_t inner = shape_[0] ? numel_ / shape_[0] : 0;
    t.shape_[0] = count;
    t.numel_ = count * inner;
    t.data_ = data_ + start * inner;
    return t;
}

Tensor Tensor::clone() const {
    Tensor t = empty(shape_);
    std::copy_n(data_, numel_, t.data_);
    return t;
}

// ---- threading ---------------------------------------------------------------------------

namespace {

// atoi turns text without a leading number into 0, so an unusable value is passed over and the
// next name is tried: QUILLO_THREADS=auto with OMP_NUM_THREADS=6 gives 6. A list such as 8,4
// counts as 8.
int default_threads() {
    for (const char* name : {"QUILLO_THREADS", "OMP_NUM_THREADS"}) {
        if (const char* v = std::getenv(name)) {
            int n = std::atoi(v);
            if (n > 0) return n;
        }
    }
    return usable_processors();
}

// Built on first use, so the environment is read once and later changes to it have no effect.
// Atomic because a kernel may read the count while another thread sets it.
std::atomic<int>& thread_count() {
    static std::atomic<int> n{default_threads()};
    return n;
}

// OpenBLAS runs single-threaded inside our own parallel regions: one pool, no oversubscription.
void blas_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

void set_num_threads(int n) { thread_count() = std::max(1, n); }
// Asks for the processors directly, so neither the environment nor set_num_threads changes the
// result.
int background_threads() { return std::max(1, usable_processors() - 1); }
int num_threads() { return thread_count(); }

// Indices are handed out one by one as threads become free, so fn runs in no fixed order and must
// not write what another index uses. The call returns once every index is done. Each index costs a
// dispatch, which is why map and permute group their elements into blocks.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
    blas_single_threaded();
    int threads = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(num_threads())));
    // A call from inside a parallel region runs on the calling thread, so kernels can nest without
    // multiplying threads. n of 0 also lands here and does nothing.
    if (threads <= 1 || omp_in_parallel()) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::size_t i = 0; i < n; ++i) fn(i);
}

// ---- matrix products ---------------------------------------------------------------------

void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        // Without an inner dimension the product is zero and C becomes beta · C. A beta of 0
        // writes plain zeros instead of multiplying, because 0 times a NaN left in uninitialised
        // output would stay NaN.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    blas_single_threaded();
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
                static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
}

void for_each_product_tile(std::size_t m, std::size_t n, std::size_t k, const TileEpilogue& tile) {
    std::size_t threads = static_cast<std::size_t>(num_threads());
    double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (threads <= 1 || work < 2.0e6) {  // waking the team costs more than it saves
        tile(0, m, 0, n);
        return;
    }
    // Tiles of the output in both directions, so that no task packs the whole input or the whole
    // weight; smaller tiles only until every thread has about three.
    std::size_t row_step = std::min<std::size_t>(m, 1024), col_step = std::min<std::size_t>(n, 1024);
    auto tasks = [&] { return ((m + row_step - 1) / row_step) * ((n + col_step - 1) / col_step); };
    // The longer side is halved first to keep tiles near square. With 8 threads, m = 512 and n =
    // 1024 the target is 24 tasks: the steps (rows × columns) go from 512×1024 through 512×512,
    // 512×256, 256×256 and 256×128 to 128×128, which makes 4 · 8 = 32. The lower limits end the
    // splitting even when the target is not reached.
    while (tasks() < 3 * threads && (row_step > 128 || col_step > 64)) {
        if (col_step >= row_step && col_step > 64) col_step /= 2;
        else row_step /= 2;
    }
    // Rounding up makes every tile start on a column that is a multiple of 16; a step of 100
    // becomes 112. The part counts must be taken after this.
    col_step = (col_step + 15) / 16 * 16;
    std::size_t col_parts = (n + col_step - 1) / col_step, row_parts = (m + row_step - 1) / row_step;
    parallel_for(col_parts * row_parts, [&](std::size_t t) {
        // Tasks count across the columns first: with 8 column parts and steps of 128, task 10
        // starts at column 256 and row 128. Tiles never overlap, so they are written without
        // locks.
        std::size_t c0 = (t % col_parts) * col_step, r0 = (t / col_parts) * row_step;
        tile(r0, std::min(row_step, m - r0), c0, std::min(col_step, n - c0));
    });
}

void matmul_nt_into(const float* x, std::size_t m, std::size_t k, const float* w, std::size_t n, float* y,
                    const TileEpilogue& epilogue) {
    for_each_product_tile(m, n, k, [&](std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc) {
        // Rows of W are columns of the output, so c0 selects the starting row of w. Each tile
        // covers the full depth k, so one call finishes it and the epilogue can follow at once.
        gemm(false, true, nr, nc, k, 1.0f, x + r0 * k, k, w + c0 * k, k, 0.0f, y + r0 * n + c0, n);
        if (epilogue) epilogue(r0, nr, c0, nc);
    });
}

namespace {

Result<Tensor> batched_product(const Tensor& a, const Tensor& b, bool trans_b) {
    if (a.rank() < 2 || a.rank() != b.rank())
        return tensor_fail("matrix product of shapes {} and {}", shape_text(a.shape()), shape_text(b.shape()));
    std::size_t r = a.rank();
    for (std::size_t i = 0; i + 2 < r; ++i)
        if (a.dim(i) != b.dim(i))
            return tensor_fail("matrix product of shapes {} and {}", shape_text(a.shape()), shape_text(b.shape()));
    std::size_t m = a.dim(r - 2), k = a.dim(r - 1);
    std::size_t kb = trans_b ? b.dim(r - 1) : b.dim(r - 2);
    std::size_t n = trans_b ? b.dim(r - 2) : b.dim(r - 1);
    if (k != kb)
        return tensor_fail("matrix product of shapes {} and {}", shape_text(a.shape()), shape_text(b.shape()));
    Shape out_shape = a.shape();
    out_shape[r - 1] = n;
    Tensor out = Tensor::empty(out_shape);
    // Two-dimensional inputs leave an empty leading shape, whose count is 1. Threads are shared
    // out per matrix, so a single pair runs on one thread; matmul_nt_into is the route that splits
    // one product.
    std::size_t batch = shape_numel(Shape(a.shape().begin(), a.shape().end() - 2));
    const float* pa = a.data();
    const float* pb = b.data();
    float* po = out.data();
    parallel_for(batch, [&](std::size_t i) {
        gemm(false, trans_b, m, n, k, 1.0f, pa + i * m * k, k, pb + i * k * n, trans_b ? k : n, 0.0f,
             po + i * m * n, n);
    });
    return out;
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) { return batched_product(a, b, false); }
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b) { return batched_product(a, b, true); }

// ---- element-wise ------------------------------------------------------------------------

float silu(float z) { return z / (1.0f + std::exp(-z)); }
float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }
// For x = 100 the log term vanishes and the result is 100, where exp(100) would overflow a float.
float softplus(float x) { return std::max(x, 0.0f) + std::log(1.0f + std::exp(-std::fabs(x))); }

Tensor map(const Tensor& x, float (*fn)(float)) {
    Tensor out = Tensor::empty(x.shape());
    const float* p = x.data();
    float* q = out.data();
    std::size_t n = x.numel(), step = 1 << 14;
    parallel_for((n + step - 1) / step, [&](std::size_t c) {
        std::size_t e = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < e; ++i) q[i] = fn(p[i]);
    });
    return out;
}

namespace {

// Element-wise a op b, b broadcast to a's shape (numpy rules, b's shape padded on the left).
template <class Op>
Result<Tensor> broadcast_op(const Tensor& a, const Tensor& b, Op op, const char* what) {
    std::size_t r = a.rank();
    if (b.rank() > r)
        return tensor_fail("cannot {} shapes {} and {}", what, shape_text(a.shape()), shape_text(b.shape()));
    Shape bs(r, 1);
    for (std::size_t i = 0; i < b.rank(); ++i) bs[r - b.rank() + i] = b.dim(i);
    std::vector<std::size_t> stride(r, 0);
    std::size_t s = 1;
    for (std::size_t i = r; i-- > 0;) {
        if (bs[i] != a.dim(i) && bs[i] != 1)
            return tensor_fail("cannot {} shapes {} and {}", what, shape_text(a.shape()), shape_text(b.shape()));
        // Stride 0 makes b repeat along an axis of size 1. For a (2, 3) and b (3), bs is (1, 3)
        // and the strides are (0, 1).
        stride[i] = bs[i] == 1 ? 0 : s;
        s *= bs[i];
    }
    Tensor out = Tensor::empty(a.shape());
    const float* pa = a.data();
    const float* pb = b.data();
    float* po = out.data();
    std::size_t n = a.numel();
    // After the checks above, equal non-zero counts mean that no axis is stretched, so one index
    // serves both inputs.
    if (b.numel() == n) {
        for (std::size_t i = 0; i < n; ++i) po[i] = op(pa[i], pb[i]);
        return out;
    }
    std::vector<std::size_t> idx(r, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Peels coordinates off the flat index from the last axis backwards. In the (2, 3) example
        // i = 4 is row 1, column 1, and off becomes 1.
        std::size_t rem = i, off = 0;
        for (std::size_t d = r; d-- > 0;) {
            off += (rem % a.dim(d)) * stride[d];
            rem /= a.dim(d);
        }
        po[i] = op(pa[i], pb[off]);
    }
    return out;
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
    return broadcast_op(a, b, [](float x, float y) { return x + y; }, "add");
}
Result<Tensor> mul(const Tensor& a, const Tensor& b) {
    return broadcast_op(a, b, [](float x, float y) { return x * y; }, "multiply");
}

void rms_norm_rows(float* rows, std::size_t count, std::size_t n, const float* scale, float eps) {
    for (std::size_t r = 0; r < count; ++r) {
        float* v = rows + r * n;
        // The squares are summed in double to limit rounding error on long rows, and only the mean
        // goes back to float. The row (3, 4) with scale 1 and eps 0 has mean 12.5 and becomes
        // about (0.85, 1.13).
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(v[i]) * v[i];
        float inv = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(n)) + eps);
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] * inv * scale[i];
    }
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor& scale, float eps) {
    std::size_t n = scale.numel();
    if (x.rank() == 0 || x.dim(x.rank() - 1) != n)
        return tensor_fail("rms norm of size {} applied to shape {}", n, shape_text(x.shape()));
    Tensor out = x.clone();
    std::size_t count = n ? x.numel() / n : 0, step = 64;
    parallel_for((count + step - 1) / step, [&](std::size_t c) {
        std::size_t r0 = c * step, nr = std::min(step, count - r0);
        rms_norm_rows(out.data() + r0 * n, nr, n, scale.data(), eps);
    });
    return out;
}

void softmax_row(float* row, std::size_t n) {
    if (n == 0) return;
    float mx = row[0];
    for (std::size_t i = 1; i < n; ++i) mx = std::max(mx, row[i]);
    if (mx == -INFINITY) {
        // Every entry masked: the result is NaN like exp(-inf - -inf); keep that visible.
        for (std::size_t i = 0; i < n; ++i) row[i] = NAN;
        return;
    }
    // Subtracting the maximum makes the largest exponential 1, so finite rows cannot overflow and
    // their sum is at least 1. The row (1000, 1000) gives (0.5, 0.5), although exp(1000) is
    // infinite in float.
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - mx);
        sum += row[i];
    }
    float inv = 1.0f / sum;
    for (std::size_t i = 0; i < n; ++i) row[i] *= inv;
}

Result<Tensor> softmax_last(const Tensor& x) {
    if (x.rank() == 0) return tensor_fail("softmax of a scalar");
    Tensor out = x.clone();
    std::size_t n = x.dim(x.rank() - 1), count = n ? x.numel() / n : 0;
    parallel_for(count, [&](std::size_t r) { softmax_row(out.data() + r * n, n); });
    return out;
}

Result<Tensor> permute(const Tensor& x, const std::vector<std::size_t>& perm) {
    std::size_t r = x.rank();
    if (perm.size() != r) return tensor_fail("permutation of {} axes for shape {}", perm.size(), shape_text(x.shape()));
    std::vector<bool> seen(r, false);
    Shape out_shape(r);
    for (std::size_t i = 0; i < r; ++i) {
        if (perm[i] >= r || seen[perm[i]]) return tensor_fail("invalid permutation for shape {}", shape_text(x.shape()));
        seen[perm[i]] = true;
        out_shape[i] = x.dim(perm[i]);
    }
    std::vector<std::size_t> in_stride(r, 1);
    for (std::size_t i = r; i-- > 1;) in_stride[i - 1] = in_stride[i] * x.dim(i);
    Tensor out = Tensor::empty(out_shape);
    std::size_t n = out.numel();
    // This return also protects the division by last below.
    if (n == 0) return out;
    // The last output axis is copied with one fixed source step, and outer numbers the positions
    // of the other axes. Swapping the axes of (2, 3) gives last = 2 and last_stride = 3, so output
    // row 1 reads source floats 1 and 4.
    std::size_t last = out_shape[r - 1], last_stride = in_stride[perm[r - 1]];
    std::size_t outer = n / last;
    parallel_for((outer + 255) / 256, [&](std::size_t c) {
        std::vector<std::size_t> idx(r, 0);
        std::size_t o0 = c * 256, o1 = std::min(outer, o0 + 256);
        for (std::size_t o = o0; o < o1; ++o) {
            std::size_t rem = o, src = 0;
            for (std::size_t i = r - 1; i-- > 0;) {
                std::size_t v = rem % out_shape[i];
                rem /= out_shape[i];
                src += v * in_stride[perm[i]];
            }
            const float* s = x.data() + src;
            float* d = out.data() + o * last;
            for (std::size_t j = 0; j < last; ++j) d[j] = s[j * last_stride];
        }
    });
    return out;
}

Result<Tensor> concat(const std::vector<Tensor>& parts, std::size_t axis) {
    if (parts.empty()) return tensor_fail("concatenation of no tensors");
    Shape shape = parts[0].shape();
    if (axis >= shape.size()) return tensor_fail("concatenation along axis {} of shape {}", axis, shape_text(shape));
    std::size_t total = 0;
    for (const auto& p : parts) {
        if (p.rank() != shape.size()) return tensor_fail("concatenation of ranks {} and {}", shape.size(), p.rank());
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (i != axis && p.dim(i) != shape[i])
                return tensor_fail("concatenation of shapes {} and {}", shape_text(shape), shape_text(p.shape()));
        total += p.dim(axis);
    }
    shape[axis] = total;
    Tensor out = Tensor::empty(shape);
    std::size_t outer = shape_numel(Shape(shape.begin(), shape.begin() + axis));
    std::size_t inner = shape_numel(Shape(shape.begin() + axis + 1, shape.end()));
    std::size_t offset = 0;
    // Each part puts w floats into every outer block, at its offset there. Joining (2, 1) and (2,
    // 2) on axis 1 gives total 3; the second part has w = 2 and offset = 1 and fills floats 1 to 2
    // and 4 to 5.
    for (const auto& p : parts) {
        std::size_t w = p.dim(axis) * inner;
        for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(p.data() + o * w, w, out.data() + o * total * inner + offset);
        offset += w;
    }
    return out;
}

Result<Tensor> narrow(const Tensor& x, std::size_t axis, std::size_t start, std::size_t count) {
    if (axis >= x.rank() || start > x.dim(axis) || count > x.dim(axis) - start)
        return tensor_fail("narrowing axis {} to {}..{} of shape {}", axis, start, start + count, shape_text(x.shape()));
    Shape shape = x.shape();
    shape[axis] = count;
    Tensor out = Tensor::empty(shape);
    std::size_t outer = shape_numel(Shape(shape.begin(), shape.begin() + axis));
    std::size_t inner = shape_numel(Shape(shape.begin() + axis + 1, shape.end()));
    // full is the distance between outer blocks in the source. Taking columns 1 and 2 of shape (2,
    // 4) copies two floats from position 1 and two from position 5.
    std::size_t full = x.dim(axis) * inner, w = count * inner;
    for (std::size_t o = 0; o < outer; ++o) std::copy_n(x.data() + o * full + start * inner, w, out.data() + o * w);
    return out;
}

// ---- element conversion ------------------------------------------------------------------

float f16_to_f32(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ff, bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Shifts the fraction up until its leading one reaches bit 10, and e lowers the
            // exponent to match. The smallest fraction, 1, needs ten shifts, leaves e at 9 and
            // gets exponent 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                man <<= 1;
            } while ((man & 0x400) == 0);
            bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (man & 0x3ff) << 13;
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | man << 13;
    } else {
        bits = sign | (exp + 127 - 15) << 23 | man << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float bf16_to_f32(std::uint16_t b) {
    std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t f32_to_bf16(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // NaN is kept away from the rounding, whose carry could turn it into a zero. Setting 0x40
    // keeps the fraction non-zero when the payload sat in the dropped bits, which would otherwise
    // read as infinity.
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
    // Adds just under half a unit, plus 1 when the kept low bit is odd, so ties go to even:
    // 0x3f808000 gives 0x3f80 and 0x3f818000 gives 0x3f82. A carry into the exponent is the
    // correct next value.
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

std::uint16_t f32_to_f16(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    std::uint32_t ax = x & 0x7fffffffu;
    if (ax > 0x7f800000u) return sign | 0x7e00;
    // The limit is 65520, halfway between 65504, the largest finite f16, and 65536.
    if (ax >= 0x477ff000u) return sign | 0x7c00;  // rounds to infinity
    if (ax < 0x38800000u) {                       // subnormal or zero in f16
        float a;
        std::memcpy(&a, &ax, 4);
        // nearbyint follows the current rounding mode, which is nearest even by default. A value
        // just below 2^-14 can round to 1024, or 0x400, which is the bit pattern of the smallest
        // normal number.
        return sign | static_cast<std::uint16_t>(std::nearbyint(a * 16777216.0f));  // a / 2^-24
    }
    std::uint32_t r = ax - 0x38000000u;  // rebias 127 -> 15
    // The tie rule of f32_to_bf16 with 13 dropped bits. 1.0 is 0x3f800000, leaves 0x07800000 after
    // the rebias and ends as 0x3c00.
    r += 0xfffu + ((r >> 13) & 1u);
    return sign | static_cast<std::uint16_t>(r >> 13);
}

}  // namespace quillo::nembra_embed
