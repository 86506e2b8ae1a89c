/*
 * Scores how well a vertical shift explains the changes between two frames of sample values.
 * classifyCells comes first: it sorts changed cells into forward (new content that stands out),
 * backward (reference content that stood out) and flat (background in both), as lists in
 * ChangedCells and as masks in DenseCells. scoreShiftDense counts matches over the masks, while
 * scoreShiftStrided samples every k-th list entry, regrouped by StridedCells::assign, and can give
 * up early. Both pair new row r with reference row r + shift. The counting kernels have plain and
 * AVX2 forms with equal results, chosen by one process-wide flag.
 */
#include "scrolling/scrolling-shift-scoring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

namespace quillo::capture {

namespace {

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

inline int absDiff(int a, int b) { return a > b ? a - b : b - a; }

// 32 cells at a time; the compiler lowers this to one AVX2 register or two SSE2 ones. Vectors
// travel by reference only, so that no call depends on the vector calling convention.
typedef std::uint8_t Bytes __attribute__((vector_size(32)));
// Comparing two Bytes gives signed lanes, -1 where true and 0 elsewhere. Read again as Bytes they
// are 0xFF or 0, which serves both as a bit mask and, when subtracted, as a count of one.
typedef std::int8_t Mask __attribute__((vector_size(32)));
constexpr int kLanes = 32;

// memcpy lets the load start at any address; rows begin at multiples of L, which need not be
// multiples of 32.
inline void load(Bytes& v, const std::uint8_t* p) { std::memcpy(&v, p, sizeof v); }

inline void splat(Bytes& v, std::uint8_t x) {
    for (int i = 0; i < kLanes; ++i) v[i] = x;
}

inline unsigned laneSum(const Bytes& v) {
    unsigned sum = 0;
    for (int i = 0; i < kLanes; ++i) sum += v[i];
    return sum;
}

struct PairCounts {
    long long evaluatedForward = 0;
    long long matchedForward = 0;
    long long matchedBackward = 0;
    long long flatBad = 0;
};

// Row pairs (new row r, reference row r + shift) for r in [from, to). Forward cells count on rows in
// [f0, f1), backward cells (found at reference row r + shift) on rows in [g0, g1). The same
// difference |new - reference| decides forward and backward matches and bad flat cells.
[[gnu::always_inline]] inline PairCounts countPairsBody(const std::uint8_t* now, const std::uint8_t* ref,
                                                       const DenseCells& dense, int shift, int from, int to, int f0,
                                                       int f1, int g0, int g1, int tolerance, bool checksFlat) {
    const int L = dense.sampleCount;
    // With L = 70 the vector loop covers cells 0 to 63 and the scalar loop the last 6. Both must
    // apply the same tests, or a cell's verdict would depend on its column.
    const int vectorEnd = L - L % kLanes;
    const std::uint8_t* zeros = dense.zeroRow.data();
    Bytes t, six;
    splat(t, static_cast<std::uint8_t>(tolerance));
    splat(six, 6);
    PairCounts total;
    Bytes ev{}, mf{}, mb{}, bad{};
    // Each row adds at most L / 32 <= 4 to a lane: the byte counters are emptied every 63 rows.
    int pending = 0;
    auto flush = [&] {
        total.evaluatedForward += laneSum(ev);
        total.matchedForward += laneSum(mf);
        total.matchedBackward += laneSum(mb);
        total.flatBad += laneSum(bad);
        ev = mf = mb = bad = Bytes{};
        pending = 0;
    };
    for (int r = from; r < to; ++r) {
        const std::size_t rowAt = static_cast<std::size_t>(r) * L;
        const std::size_t refAt = static_cast<std::size_t>(r + shift) * L;
        const bool forward = r >= f0 && r < f1, backward = r >= g0 && r < g1;
        const std::uint8_t* n = now + rowAt;
        const std::uint8_t* a = ref + refAt;
        // A row outside a range reads its mask from zeroRow, so its cells add nothing and the
        // inner loop needs no branch for it. Backward marks belong to reference rows and are
        // therefore read at refAt, not rowAt.
        const std::uint8_t* fw = forward ? dense.forward.data() + rowAt : zeros;
        const std::uint8_t* fl = forward && checksFlat ? dense.flat.data() + rowAt : zeros;
        const std::uint8_t* bw = backward ? dense.backward.data() + refAt : zeros;
        const std::uint8_t* nb = dense.referenceNotBackground.data() + refAt;
        for (int c = 0; c < vectorEnd; c += kLanes) {
            Bytes nv, av, fwv, nbv, bwv, flv;
            load(nv, n + c);
            load(av, a + c);
            load(fwv, fw + c);
            load(nbv, nb + c);
            load(bwv, bw + c);
            load(flv, fl + c);
            // Larger minus smaller, since unsigned bytes wrap when subtracted the wrong way round:
            // 3 - 5 would give 254.
            const Bytes d = (nv > av ? nv : av) - (nv > av ? av : nv);
            const Bytes within = reinterpret_cast<const Bytes&>(static_cast<const Mask&>(d <= t));
            const Bytes far = reinterpret_cast<const Bytes&>(static_cast<const Mask&>(d > six));
            // A forward cell that lands on reference background is left out rather than counted as
            // a miss.
            const Bytes evaluated = fwv & nbv;
            // Lanes are all-ones where they count: subtracting adds one.
            ev -= evaluated;
            mf -= evaluated & within;
            mb -= bwv & within;
            bad -= flv & far;
        }
        for (int c = vectorEnd; c < L; ++c) {
            const int d = absDiff(n[c], a[c]);
            const bool evaluated = fw[c] && nb[c];
            total.evaluatedForward += evaluated;
            total.matchedForward += evaluated && d <= tolerance;
            total.matchedBackward += bw[c] && d <= tolerance;
            total.flatBad += fl[c] && d > 6;
        }
        // With 4 vectors in a row, 63 rows bring a lane to at most 252; a 64th could make it 256,
        // which wraps to 0. This needs L below 160.
        if (++pending == 63) flush();
    }
    flush();
    return total;
}

PairCounts countPairsPlain(const std::uint8_t* now, const std::uint8_t* ref, const DenseCells& dense, int shift,
                           int from, int to, int f0, int f1, int g0, int g1, int tolerance, bool checksFlat) {
    return countPairsBody(now, ref, dense, shift, from, to, f0, f1, g0, g1, tolerance, checksFlat);
}

// The body is forced inline so that it is compiled again here with AVX2 enabled. A processor
// without AVX2 cannot run the result, so calls go through countPairs.
[[gnu::target("avx2")]] PairCounts countPairsAvx2(const std::uint8_t* now, const std::uint8_t* ref,
                                                   const DenseCells& dense, int shift, int from, int to, int f0,
                                                   int f1, int g0, int g1, int tolerance, bool checksFlat) {
    return countPairsBody(now, ref, dense, shift, from, to, f0, f1, g0, g1, tolerance, checksFlat);
}

// Every k-th forward entry of a run: evaluated when the reference cell under the shift is not
// background, matched when it is within the tolerance (a background code is a value no new value
// can match). Backward entries: matched when the new cell under the shift is within the tolerance.
// cells are indices into the copies of the reference codes and the new values, before the shift
// (offset) is added.
void countForwardPlain(const std::uint32_t* cells, const std::uint8_t* values, int count, const std::uint16_t* codes,
                       int offset, int tolerance, int& evaluated, int& matched) {
    int e = 0, m = 0;
    for (int j = 0; j < count; ++j) {
        // The cast to int matters because offset is negative for a negative shift. The caller's
        // row ranges must keep the sum inside codes; no bound is checked here.
        const int code = codes[static_cast<int>(cells[j]) + offset];
        e += code != ChangedCells::kBackgroundCode;
        m += absDiff(values[j], code) <= tolerance;
    }
    evaluated += e;
    matched += m;
}

void countBackwardPlain(const std::uint32_t* cells, const std::uint8_t* values, int count, const std::uint8_t* now,
                        int offset, int tolerance, int& matched) {
    int m = 0;
    // The cells are reference indices here, so the matching new cell lies offset entries earlier.
    for (int j = 0; j < count; ++j) m += absDiff(values[j], now[static_cast<int>(cells[j]) - offset]) <= tolerance;
    matched += m;
}

// The same with eight gathered cells at a time.
[[gnu::target("avx2")]] void countForwardAvx2(const std::uint32_t* cells, const std::uint8_t* values, int count,
                                               const std::uint16_t* codes, int offset, int tolerance, int& evaluated,
                                               int& matched) {
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i shift = _mm256_set1_epi32(offset), background = _mm256_set1_epi32(ChangedCells::kBackgroundCode);
    const __m256i above = _mm256_set1_epi32(tolerance + 1);
    __m256i e = _mm256_setzero_si256(), m = _mm256_setzero_si256();
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i at = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + j)), shift);
        // Each gather reads 4 bytes where a code has 2, so the mask drops the neighbouring code in
        // the upper half. codes must therefore be the padded copy in DenseCells.
        const __m256i code =
            _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(codes), at, 2), low16);
        const __m256i value = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + j)));
        const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(value, code));
        // andnot with all ones inverts the comparison, so lanes that are not background hold -1
        // and subtracting them adds one.
        e = _mm256_sub_epi32(e, _mm256_andnot_si256(_mm256_cmpeq_epi32(code, background), _mm256_set1_epi32(-1)));
        m = _mm256_sub_epi32(m, _mm256_cmpgt_epi32(above, d));
    }
    alignas(32) int es[8], ms[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(es), e);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ms), m);
    for (int i = 0; i < 8; ++i) {
        evaluated += es[i];
        matched += ms[i];
    }
    // The fewer than 8 entries left go through the plain version: of 20 entries, 16 are gathered
    // and 4 end here.
    countForwardPlain(cells + j, values + j, count - j, codes, offset, tolerance, evaluated, matched);
}

[[gnu::target("avx2")]] void countBackwardAvx2(const std::uint32_t* cells, const std::uint8_t* values, int count,
                                                const std::uint8_t* now, int offset, int tolerance, int& matched) {
    const __m256i low8 = _mm256_set1_epi32(0xFF);
    const __m256i shift = _mm256_set1_epi32(offset), above = _mm256_set1_epi32(tolerance + 1);
    __m256i m = _mm256_setzero_si256();
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i at = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + j)), shift);
        // Reads 4 bytes to get one value and keeps the lowest, so `now` must point to the padded
        // frameValues and not to the frame's own samples.
        const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(now), at, 1), low8);
        const __m256i value = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + j)));
        m = _mm256_sub_epi32(m, _mm256_cmpgt_epi32(above, _mm256_abs_epi32(_mm256_sub_epi32(value, v))));
    }
    alignas(32) int ms[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ms), m);
    for (int i = 0; i < 8; ++i) matched += ms[i];
    countBackwardPlain(cells + j, values + j, count - j, now, offset, tolerance, matched);
}

std::atomic<bool>& vectorKernels() {
    static std::atomic<bool> on{__builtin_cpu_supports("avx2") != 0};
    return on;
}

// Relaxed order is enough: the flag guards no other data, and a thread that still sees the older
// value gets the same counts from the other kernel.
bool haveAvx2() { return vectorKernels().load(std::memory_order_relaxed); }

PairCounts countPairs(const std::uint8_t* now, const std::uint8_t* ref, const DenseCells& dense, int shift, int from,
                      int to, int f0, int f1, int g0, int g1, int tolerance, bool checksFlat) {
    if (haveAvx2()) return countPairsAvx2(now, ref, dense, shift, from, to, f0, f1, g0, g1, tolerance, checksFlat);
    return countPairsPlain(now, ref, dense, shift, from, to, f0, f1, g0, g1, tolerance, checksFlat);
}

void countForward(const std::uint32_t* cells, const std::uint8_t* values, int count, const std::uint16_t* codes,
                  int offset, int tolerance, int& evaluated, int& matched) {
    if (haveAvx2()) return countForwardAvx2(cells, values, count, codes, offset, tolerance, evaluated, matched);
    countForwardPlain(cells, values, count, codes, offset, tolerance, evaluated, matched);
}

void countBackward(const std::uint32_t* cells, const std::uint8_t* values, int count, const std::uint8_t* now,
                   int offset, int tolerance, int& matched) {
    if (haveAvx2()) return countBackwardAvx2(cells, values, count, now, offset, tolerance, matched);
    countBackwardPlain(cells, values, count, now, offset, tolerance, matched);
}

struct Ranges {
    int f0, f1, b0, b1;
    int forwardFirst, forwardLast, backwardFirst, backwardLast;
};

Ranges rangesOf(const ChangedCells& cells, int s) {
    const int R = cells.rowCount;
    const int top = cells.bands.top, end = R - cells.bands.bottom;
    Ranges g;
    // The bands limit the row on the other side: forward keeps new rows whose reference row r + s
    // is in [top, end), backward keeps reference rows whose new row r - s is. With R = 100, bands
    // of 10 and s = 30, forward covers new rows 0 to 59 and backward covers reference rows 40 to
    // 99.
    g.f0 = std::max(top - s, 0);
    g.f1 = std::min(end - s, R);
    g.b0 = std::max(top + s, 0);
    g.b1 = std::min(end + s, R);
    // A large shift can leave f1 below 0, so the row tables are read only when the range holds a
    // row.
    g.forwardFirst = g.f0 < g.f1 ? cells.forwardRows[g.f0] : 0;
    g.forwardLast = g.f0 < g.f1 ? cells.forwardRows[g.f1] : 0;
    g.backwardFirst = g.b0 < g.b1 ? cells.backwardRows[g.b0] : 0;
    g.backwardLast = g.b0 < g.b1 ? cells.backwardRows[g.b1] : 0;
    return g;
}

// Entries j = first, first + k, ... below last of a list regrouped by phase: where they start in
// the regrouped list, and how many there are.
std::pair<int, int> phaseRun(const std::vector<int>& starts, int first, int last, int k) {
    if (last <= first) return {0, 0};
    // Ten entries with k = 3 are stored as 0 3 6 9, 1 4 7, 2 5 8, with starts 0, 4, 7, 10. For
    // first = 4 and last = 10 the phase is 1, the run begins at 4 + 1 = 5 and holds 2 entries, 4
    // and 7.
    return {starts[first % k] + first / k, ceilDiv(last - first, k)};
}

// Puts entries with the same index modulo k side by side, so a strided walk reads consecutive
// memory. An index list and its value list must be regrouped with the same k to stay paired.
// starts, when given, needs k + 1 slots, the last holding the total.
template <class T>
void regroup(const CellList<T>& list, int k, CellList<T>& out, std::vector<int>* starts) {
    const int n = static_cast<int>(list.size());
    out.resize(list.size());
    int at = 0;
    for (int phase = 0; phase < k; ++phase) {
        if (starts) (*starts)[phase] = at;
        for (int j = phase; j < n; j += k) out[at++] = list[j];
    }
    if (starts) (*starts)[k] = at;
}

}  // namespace

namespace {

// Appends the cells of one row whose mask byte is set, as indices from base, with their values.
template <class Value>
int compact(const std::uint8_t* mask, int L, std::uint32_t base, std::uint32_t* indices, Value* values,
            const std::uint8_t* source, int n) {
    int c = 0;
    for (; c + 8 <= L; c += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask + c, 8);
        while (word) {
            // Mask bytes are 0 or 0xFF, and on x86 the lowest byte of word is the first cell. With
            // cells 2 and 5 set, the trailing zeros are 16 and then 40, giving 2 and 5.
            const int at = __builtin_ctzll(word) >> 3;
            indices[n] = base + static_cast<std::uint32_t>(c + at);
            // nullptr_t as Value means a list of indices alone, as for flat cells; values and
            // source are then null and must not be touched.
            if constexpr (!std::is_same_v<Value, std::nullptr_t>) values[n] = source[c + at];
            ++n;
            word &= ~(0xFFULL << (8 * at));
        }
    }
    for (; c < L; ++c) {
        if (!mask[c]) continue;
        indices[n] = base + static_cast<std::uint32_t>(c);
        if constexpr (!std::is_same_v<Value, std::nullptr_t>) values[n] = source[c];
        ++n;
    }
    return n;
}

}  // namespace

bool scrollingVectorKernels() { return haveAvx2(); }

void setScrollingVectorKernels(bool on) {
    // Asking for the vector kernels on a processor without AVX2 leaves them off, so the
    // dispatchers cannot reach unsupported instructions.
    vectorKernels().store(on && __builtin_cpu_supports("avx2"), std::memory_order_relaxed);
}

// Both frames must have the same rowCount and sampleCount, and each modes vector needs one entry
// per column. The lists are first sized as if every cell belonged to them, since compact writes
// without checking for room, and are cut to the real counts at the end.
void classifyCells(const RowSignatures& reference, const RowSignatures& frame,
                   const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                   StitchBands bands, ChangedCells& cells, DenseCells& dense) {
    const int R = frame.rowCount, L = frame.sampleCount;
    const std::size_t total = static_cast<std::size_t>(R) * L;
    cells.rowCount = R;
    cells.sampleCount = L;
    cells.bands = bands;
    cells.referenceBackground.resize(total);
    cells.referenceCodes.resize(total);
    cells.forwardRows.resize(R + 1);
    cells.backwardRows.resize(R + 1);
    cells.flatRows.resize(R + 1);
    cells.forward.resize(total);
    cells.backward.resize(total);
    cells.flat.resize(total);
    cells.forwardValues.resize(total);
    cells.backwardValues.resize(total);
    dense.rowCount = R;
    dense.sampleCount = L;
    dense.forward.resize(total);
    dense.backward.resize(total);
    dense.flat.resize(total);
    dense.referenceNotBackground.resize(total);
    // At the last cell a gather reads 1 code or 3 values beyond the end; the spare entries keep
    // that inside the allocation.
    dense.referenceCodes.resize(total + 2);
    dense.frameValues.resize(total + 4);
    dense.zeroRow.assign(static_cast<std::size_t>(L), 0);

    const int vectorEnd = L - L % kLanes;
    Bytes thirteen, seven;
    splat(thirteen, 13);
    splat(seven, 7);
    int nf = 0, nb = 0, nl = 0;
    cells.forwardRows[0] = cells.backwardRows[0] = cells.flatRows[0] = 0;
    for (int r = 0; r < R; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * L;
        const std::uint8_t* a = reference.samples.data() + at;
        const std::uint8_t* b = frame.samples.data() + at;
        std::uint8_t* fw = dense.forward.data() + at;
        std::uint8_t* bw = dense.backward.data() + at;
        std::uint8_t* fl = dense.flat.data() + at;
        std::uint8_t* nbg = dense.referenceNotBackground.data() + at;
        for (int c = 0; c < vectorEnd; c += kLanes) {
            Bytes av, bv, ma, mb;
            load(av, a + c);
            load(bv, b + c);
            load(ma, referenceModes.data() + c);
            load(mb, frameModes.data() + c);
            const Bytes toMode = (ma > av ? ma : av) - (ma > av ? av : ma);
            const Bytes moved = (av > bv ? av : bv) - (av > bv ? bv : av);
            const Bytes fromMode = (mb > bv ? mb : bv) - (mb > bv ? bv : mb);
            const Bytes background = reinterpret_cast<const Bytes&>(static_cast<const Mask&>(toMode < thirteen));
            const Bytes changed = reinterpret_cast<const Bytes&>(static_cast<const Mask&>(moved >= seven));
            const Bytes standsOut = reinterpret_cast<const Bytes&>(static_cast<const Mask&>(fromMode >= thirteen));
            // With both modes at 30, a cell going from 30 to 200 is forward only, 200 to 30
            // backward only, and 200 to 120 both. A cell going from 30 to 38 is flat: it changed
            // by 8 but stays within 12 of the mode in both frames.
            const Bytes fwv = changed & standsOut, bwv = changed & ~background, flv = changed & background & ~standsOut;
            const Bytes nbv = ~background;
            std::memcpy(fw + c, &fwv, sizeof fwv);
            std::memcpy(bw + c, &bwv, sizeof bwv);
            std::memcpy(fl + c, &flv, sizeof flv);
            std::memcpy(nbg + c, &nbv, sizeof nbv);
        }
        for (int c = vectorEnd; c < L; ++c) {
            const bool background = absDiff(referenceModes[c], a[c]) < 13;
            const bool changed = absDiff(a[c], b[c]) > 6;
            const int fromMode = absDiff(frameModes[c], b[c]);
            fw[c] = changed && fromMode > 12 ? 0xFF : 0;
            bw[c] = changed && !background ? 0xFF : 0;
            fl[c] = changed && background && fromMode < 13 ? 0xFF : 0;
            nbg[c] = background ? 0 : 0xFF;
        }
        // Raw pointers: stores through byte pointers could alias the vectors' own fields otherwise.
        std::uint8_t* referenceBackground = cells.referenceBackground.data() + at;
        std::uint16_t* codes = cells.referenceCodes.data() + at;
        std::uint16_t* denseCodes = dense.referenceCodes.data() + at;
        std::uint8_t* values = dense.frameValues.data() + at;
        for (int c = 0; c < L; ++c) {
            const bool background = nbg[c] == 0;
            const std::uint16_t code = background ? ChangedCells::kBackgroundCode : a[c];
            referenceBackground[c] = background;
            codes[c] = code;
            denseCodes[c] = code;
            values[c] = b[c];
        }
        const auto base = static_cast<std::uint32_t>(at);
        nf = compact(fw, L, base, cells.forward.data(), cells.forwardValues.data(), b, nf);
        nb = compact(bw, L, base, cells.backward.data(), cells.backwardValues.data(), a, nb);
        nl = compact(fl, L, base, cells.flat.data(), static_cast<std::nullptr_t*>(nullptr), nullptr, nl);
        // Row r owns the entries from its own slot up to the next one, so a run of rows is one
        // contiguous slice of the list. This needs the rows to be visited in order.
        cells.forwardRows[r + 1] = nf;
        cells.backwardRows[r + 1] = nb;
        cells.flatRows[r + 1] = nl;
    }
    cells.forward.resize(nf);
    cells.forwardValues.resize(nf);
    cells.backward.resize(nb);
    cells.backwardValues.resize(nb);
    cells.flat.resize(nl);
}

std::optional<ShiftScore> scoreShiftDense(const ChangedCells& cells, const DenseCells& dense, const RowSignatures& frame,
                                          const RowSignatures& reference, int shift, int tolerance, bool checksFlat) {
    const int s = shift;
    const Ranges g = rangesOf(cells, s);
    const long long candidates = (g.forwardLast - g.forwardFirst) + (g.backwardLast - g.backwardFirst);
    const long long moving = static_cast<long long>(cells.forward.size() + cells.backward.size());
    if (!enoughCandidates(candidates, moving, 1)) return std::nullopt;

    // Backward cell i (reference row r) meets new row r - s: the pair row is r - s.
    const bool anyForward = g.f0 < g.f1, anyBackward = g.b0 < g.b1;
    const int g0 = g.b0 - s, g1 = g.b1 - s;
    // One pass covers the union of both directions. With R = 100, bands of 10 and s = 30, forward
    // rows 0 to 59 and backward pair rows 10 to 69 give 0 to 69. At both ends r and r + s lie
    // within the frame, so they do for the rows between as well.
    int from = 0, to = 0;
    if (anyForward && anyBackward) {
        from = std::min(g.f0, g0);
        to = std::max(g.f1, g1);
    } else if (anyForward) {
        from = g.f0;
        to = g.f1;
    } else if (anyBackward) {
        from = g0;
        to = g1;
    }
    const PairCounts counts = countPairs(frame.samples.data(), reference.samples.data(), dense, s, from, to,
                                         anyForward ? g.f0 : 0, anyForward ? g.f1 : 0, anyBackward ? g0 : 0,
                                         anyBackward ? g1 : 0, tolerance, checksFlat);
    // Backward cells in range all count as evaluated: they were listed because the reference is
    // not background there, and the new cell under the shift is not tested for background.
    const long long evaluated = counts.evaluatedForward + (g.backwardLast - g.backwardFirst);
    const long long matched = counts.matchedForward + counts.matchedBackward;
    if (evaluated < 64) return std::nullopt;
    if (checksFlat) {
        // Flat cells are counted over the forward rows, the same rows for which countPairs reads
        // the flat mask.
        const long long flatCount = anyForward ? cells.flatRows[g.f1] - cells.flatRows[g.f0] : 0;
        if (!flatCheckPasses(flatCount, counts.flatBad, evaluated)) return std::nullopt;
    }
    return makeShiftScore(s, evaluated, matched, moving, 1);
}

// Must run again whenever the cells or the stride change, because scoreShiftStrided takes row
// positions from the cells and turns them into places in these lists.
void StridedCells::assign(const ChangedCells& cells, int k) {
    stride = k;
    forwardStart.assign(k + 1, 0);
    backwardStart.assign(k + 1, 0);
    flatStart.assign(k + 1, 0);
    regroup(cells.forward, k, forward, &forwardStart);
    regroup(cells.forwardValues, k, forwardValues, nullptr);
    regroup(cells.backward, k, backward, &backwardStart);
    regroup(cells.backwardValues, k, backwardValues, nullptr);
    regroup(cells.flat, k, flat, &flatStart);
}

StridedResult scoreShiftStrided(const ChangedCells& cells, const DenseCells& dense, const StridedCells& strided,
                                const RowSignatures& frame, const RowSignatures& reference, int shift, int tolerance,
                                bool checksFlat, const StridedPruning* pruning) {
    const int L = cells.sampleCount, k = strided.stride, s = shift;
    const long long offset = static_cast<long long>(s) * L;
    const Ranges g = rangesOf(cells, s);
    const long long candidates =
        ceilDiv(g.forwardLast - g.forwardFirst, k) + ceilDiv(g.backwardLast - g.backwardFirst, k);
    const long long moving = static_cast<long long>(cells.forward.size() + cells.backward.size());
    if (!enoughCandidates(candidates, moving, k)) return {};

    const auto [forwardAt, forwardCount] = phaseRun(strided.forwardStart, g.forwardFirst, g.forwardLast, k);
    const auto [backwardAt, backwardCount] = phaseRun(strided.backwardStart, g.backwardFirst, g.backwardLast, k);
    const std::uint8_t* now = frame.samples.data();
    const std::uint8_t* ref = reference.samples.data();

    long long evaluated = 0, matched = 0;
    // Whether what is left can still make this shift matter: mismatched cells so far against the
    // most cells it could still evaluate, and the most it could still match.
    auto irrelevant = [&](long long mismatched, long long mostEvaluated, long long mostMatched) {
        // Both conditions must hold. Mismatches only grow and the other two figures are upper
        // limits, so once this is true the finished count would also miss on over 40 percent and
        // match no more than the best. For instance, 450 mismatches of at most 1000 cells give
        // 2250 > 2000. With a null pruning nothing is dropped here.
        return pruning && 5 * mismatched > 2 * mostEvaluated && mostMatched * k <= pruning->bestMatchedTimesStride;
    };
    // The give-up test runs once per 512 cells, which keeps its cost small and the int counters of
    // each call far from overflow.
    constexpr int kChunk = 512;
    const std::uint32_t* fw = strided.forward.data() + forwardAt;
    const std::uint8_t* fv = strided.forwardValues.data() + forwardAt;
    for (int j0 = 0; j0 < forwardCount; j0 += kChunk) {
        const int j1 = std::min(j0 + kChunk, forwardCount);
        int e = 0, m = 0;
        countForward(fw + j0, fv + j0, j1 - j0, dense.referenceCodes.data(), static_cast<int>(offset), tolerance, e, m);
        evaluated += e;
        matched += m;
        // Takes all cells still to come, backward ones included, as evaluated and matching, which
        // gives the upper limits.
        const long long left = (forwardCount - j1) + backwardCount;
        if (irrelevant(evaluated - matched, evaluated + left, matched + left)) return {std::nullopt, true};
    }
    const std::uint32_t* bw = strided.backward.data() + backwardAt;
    const std::uint8_t* bv = strided.backwardValues.data() + backwardAt;
    long long backwardMatched = 0;
    for (int j0 = 0; j0 < backwardCount; j0 += kChunk) {
        const int j1 = std::min(j0 + kChunk, backwardCount);
        int m = 0;
        countBackward(bw + j0, bv + j0, j1 - j0, dense.frameValues.data(), static_cast<int>(offset), tolerance, m);
        backwardMatched += m;
        const long long left = backwardCount - j1;
        const long long mismatched = (evaluated - matched) + (j1 - backwardMatched);
        if (irrelevant(mismatched, evaluated + backwardCount, matched + backwardMatched + left))
            return {std::nullopt, true};
    }
    evaluated += backwardCount;
    matched += backwardMatched;
    // Sampled counts are scaled by the stride to meet the same limit of 64 cells as the dense
    // score: with k = 4, 16 sampled cells are enough.
    if (evaluated * k < 64) return {};

    if (checksFlat) {
        const int flatFirst = g.f0 < g.f1 ? cells.flatRows[g.f0] : 0;
        const int flatLast = g.f0 < g.f1 ? cells.flatRows[g.f1] : 0;
        const auto [flatAt, flatCount] = phaseRun(strided.flatStart, flatFirst, flatLast, k);
        const std::uint32_t* fl = strided.flat.data() + flatAt;
        long long bad = 0;
        for (int j = 0; j < flatCount; ++j) {
            // i is a position in the new frame, held signed because offset can be negative. The
            // forward row range keeps i + offset inside the reference.
            const long long i = fl[j];
            bad += absDiff(now[i], ref[i + offset]) > 6;
        }
        if (!flatCheckPasses(flatCount, bad, evaluated)) return {};
    }
    return {makeShiftScore(s, evaluated, matched, moving, k), false};
}

}  // namespace quillo::capture
