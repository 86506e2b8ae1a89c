/*
 * Keeps frame vectors in an HNSW graph that one background thread fills and updates while callers
 * query it. The thread pages through the store, turns each take into points, numbers them through
 * a label table and adds them in batches. It then sets ready_ and waits for take ids queued by
 * refresh, replacing each take under the exclusive lock. A search goes from graph label to take id
 * and ordinal, while sums goes the other way, from take and ordinal to the stored values. Graph,
 * takes, labels and live count belong to lock_; the refresh queue and build outcome belong to
 * queue_lock_.
 */
#include "search/video_vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "quillo/common/diagnostic.h"

namespace quillo::desktop::video_search {

namespace store = video_search_store;
using native_diagnostic::write_line;

namespace {

constexpr std::size_t kValues = screenshot_search_store::kVectorValues;
constexpr std::size_t kLinks = 16;
constexpr std::size_t kBuildBreadth = 100;
constexpr std::size_t kBatch = 4'096;
// Each point: the stored values as they are, then the inverse of their length. The graph
// ranks by cosine, and the values stay for the exact score.
constexpr std::size_t kStride = kValues + 1;

// Returns one minus the cosine, so 0 means the same direction and 2 the opposite. Both arguments
// must be kStride floats long, because the inverse length is read at index kValues. The sixteen
// separate sums let the compiler use vector instructions without reordering float additions; the
// loop needs kValues to be a multiple of 16.
float cosine_distance(const void* a, const void* b, const void*) {
    const float* x = static_cast<const float*>(a);
    const float* y = static_cast<const float*>(b);
    float sums[16] = {};
    for (std::size_t i = 0; i < kValues; i += 16)
        for (std::size_t j = 0; j < 16; ++j) sums[j] += x[i + j] * y[i + j];
    float dot = 0.0f;
    for (float v : sums) dot += v;
    return 1.0f - dot * x[kValues] * y[kValues];
}

// Tells hnswlib how many bytes to copy per point and how to compare two of them. The graph keeps
// the parameter pointer, so the space must outlive it; space_ is declared before graph_ for that
// order of destruction.
class CosineSpace final : public hnswlib::SpaceInterface<float> {
public:
    size_t get_data_size() override { return kStride * sizeof(float); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return &cosine_distance; }
    void* get_dist_func_param() override { return &values_; }

private:
    std::size_t values_ = kValues;
};

// The values and their inverse length; none when a value is not finite or all are zero.
std::optional<std::vector<float>> point_of(const std::vector<float>& values) {
    // Summed in double, since the square of a large finite float would overflow a float. For
    // values 3, 4 and zeros the sum is 25 and the appended inverse is 0.2.
    double squares = 0;
    for (float x : values) {
        if (!std::isfinite(x)) return std::nullopt;
        squares += double(x) * x;
    }
    if (!(squares > 0)) return std::nullopt;
    std::vector<float> out(values);
    out.push_back(static_cast<float>(1.0 / std::sqrt(squares)));
    return out;
}

}  // namespace

VectorIndex::VectorIndex(fs::path root, std::pair<dev_t, ino_t> file, VectorIndexOptions options)
    : root_(std::move(root)), file_(file), options_(options), space_(std::make_unique<CosineSpace>()) {
    // Started in the body, when every member that run uses has been constructed.
    auto started = start_thread("quillo-video-vector-index", [this](std::stop_token stop) { run(stop); });
    if (started) {
        thread_ = std::move(*started);
    } else {
        // With no thread nothing would ever end the build, so it is marked ended here and
        // wait_ready returns at once.
        std::lock_guard l(queue_lock_);
        build_ended_ = true;
        failed_ = true;
    }
}

VectorIndex::~VectorIndex() {
    // The thread must have ended before any member goes away. The stop request also ends the wait
    // in run and is polled between pages, points and takes.
    thread_.request_stop();
    queue_changed_.notify_all();
    thread_.join();
}

bool VectorIndex::usable() const {
    // Checked before locking, so a caller does not wait for the lock while the index is still
    // being built.
    if (!ready_.load()) return false;
    std::shared_lock l(lock_);
    return live_ >= options_.min_vectors;
}

bool VectorIndex::failed() const {
    std::lock_guard l(queue_lock_);
    return failed_;
}

bool VectorIndex::covers(const store::RecordingRow& row, std::uint32_t vectors) const {
    std::shared_lock l(lock_);
    auto it = takes_.find(row.id);
    // The count compared is of all stored vectors of the right size, including those that could
    // not be indexed. A take with 10 such vectors, one of them all zeros, has 9 labels and still
    // matches 10.
    return it != takes_.end() && it->second.fingerprint == row.fingerprint && it->second.generation == row.generation &&
           it->second.vectors == vectors;
}

void VectorIndex::refresh(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    {
        std::lock_guard l(queue_lock_);
        // A set, so a take reported several times before the thread gets to it is read once. Ids
        // queued during the build wait there until it ends.
        refresh_.insert(ids.begin(), ids.end());
    }
    queue_changed_.notify_all();
}

std::size_t VectorIndex::size() const {
    std::shared_lock l(lock_);
    return live_;
}

std::size_t VectorIndex::memory_bytes() const {
    std::shared_lock l(lock_);
    std::size_t bytes = labels_.capacity() * sizeof(Label);
    for (const auto& [id, take] : takes_) bytes += sizeof(take) + id.capacity() + take.labels.capacity() * sizeof(std::size_t);
    if (!graph_) return bytes;
    const auto& g = *graph_;
    // Counted by capacity, not by use, because hnswlib allocates its bottom layer for
    // max_elements_ up front.
    bytes += g.max_elements_ * (g.size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex));
    // Links above the bottom layer are allocated separately, and only for points that reach a
    // higher level.
    for (std::size_t i = 0; i < g.cur_element_count; ++i)
        if (g.element_levels_[i] > 0) bytes += g.size_links_per_element_ * std::size_t(g.element_levels_[i]);
    // The label map's nodes and one visited list.
    bytes += g.label_lookup_.size() * (sizeof(void*) * 2 + sizeof(hnswlib::labeltype) + sizeof(hnswlib::tableint)) +
             g.max_elements_ * sizeof(hnswlib::vl_type);
    return bytes;
}

bool VectorIndex::wait_ready(std::chrono::milliseconds limit) const {
    std::unique_lock l(queue_lock_);
    // Waits for the end of the build, not for its success; the result tells the two apart.
    queue_changed_.wait_for(l, limit, [&] { return build_ended_; });
    return ready_.load();
}

std::optional<std::pair<float, float>> VectorIndex::sums(const store::RecordingRow& row, std::uint32_t ordinal,
                                                         const std::vector<float>& query) const {
    if (query.size() != kValues) return std::nullopt;
    std::shared_lock l(lock_);
    auto it = takes_.find(row.id);
    if (it == takes_.end() || !graph_) return std::nullopt;
    const auto& ordinals = it->second.ordinals;
    // The binary search relies on ordinals being ascending, and on labels[i] and ordinals[i]
    // describing the same frame.
    auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
    if (at == ordinals.end() || *at != ordinal) return std::nullopt;
    auto internal = graph_->label_lookup_.find(it->second.labels[std::size_t(at - ordinals.begin())]);
    if (internal == graph_->label_lookup_.end()) return std::nullopt;
    const float* values = reinterpret_cast<const float*>(graph_->getDataByInternalId(internal->second));
    // In index order, as the exact scan sums them.
    float dot = 0.0f, squares = 0.0f;
    // One running sum per total, unlike the sixteen in cosine_distance: another order of addition
    // rounds differently and could put a frame on the other side of a threshold.
    for (std::size_t v = 0; v < kValues; ++v) {
        squares += values[v] * values[v];
        dot += values[v] * query[v];
    }
    return std::pair(dot, squares);
}

// An empty result means that nothing indexed reaches the floor; none means that the graph gave no
// answer and the caller needs another way to search.
std::optional<Proposals> VectorIndex::propose(const std::vector<float>& query, float floor) const {
    if (query.size() != kValues || !ready_.load()) return std::nullopt;
    auto point = point_of(query);
    if (!point) return std::nullopt;
    const std::vector<float>& unit_query = *point;
    std::shared_lock l(lock_);
    if (!graph_ || live_ == 0) return Proposals{};
    try {
        // Widens the search until the farthest neighbour falls below the floor, which shows that
        // the graph has no more to offer above it, or until k covers all live vectors. With the
        // default options and 20,000 live vectors k goes 512, 2,048, 8,192, 20,000; with 100,000
        // it stops at 32,768 and gives none if the farthest still reaches the floor.
        for (std::size_t k = std::min(options_.candidates, live_);;) {
            // Farthest first; the graph's search breadth is at least k.
            auto found = graph_->searchKnn(unit_query.data(), k);
            // Distances are one minus the cosine, so this turns the worst one back into a cosine.
            // An empty result counts as -1, the lowest cosine there is.
            const float farthest = found.empty() ? -1.0f : 1.0f - found.top().first;
            if (k >= live_ || farthest < floor) {
                Proposals out;
                for (; !found.empty(); found.pop()) {
                    if (1.0f - found.top().first < floor) continue;
                    const Label& label = labels_[found.top().second];
                    out[*label.id].push_back(label.ordinal);
                }
                // The heap yields frames by distance, so the ordinals arrive unsorted.
                for (auto& [id, ordinals] : out) std::sort(ordinals.begin(), ordinals.end());
                return out;
            }
            if (k >= options_.max_candidates) return std::nullopt;
            k = std::min({k * 4, options_.max_candidates, live_});
        }
    } catch (const std::exception& e) {
        write_line("Video vector index search failed: {}", e.what());
        return std::nullopt;
    }
}

void VectorIndex::run(std::stop_token stop) {
    auto built = build(stop);
    {
        std::lock_guard l(queue_lock_);
        build_ended_ = true;
        // A build cut short by a stop request is not a failure.
        failed_ = !built && !stop.stop_requested();
    }
    queue_changed_.notify_all();
    if (!built) {
        if (!stop.stop_requested()) write_line("Video vector index build failed: {}", built.error().message);
        return;
    }
    while (!stop.stop_requested()) {
        std::set<std::string> ids;
        {
            std::unique_lock l(queue_lock_);
            // Wakes for queued ids, for a stop request or after a second; a wake with nothing
            // queued just goes round again.
            queue_changed_.wait_for(l, stop, std::chrono::seconds(1), [&] { return !refresh_.empty(); });
            if (stop.stop_requested()) return;
            // Takes the whole queue and releases the lock, so refresh never waits for the store to
            // be read.
            ids.swap(refresh_);
        }
        if (ids.empty()) continue;
        auto library = store::VideoLibrary::open_existing(root_);
        for (const auto& id : ids) {
            if (stop.stop_requested()) return;
            Status s = library && *library ? reread(**library, id, stop) : Status{};
            if (!s) {
                // Leave the take as it is: its entry no longer matches, so it stays on the exact path.
                write_line("Video vector index refresh failed: {}", s.error().message);
            }
        }
    }
}

// Pages through the frames by ordinal, starting below 0, until a page comes back empty. The inner
// none means stopped, which is kept apart from a store error. Runs without lock_, so searches go
// on during the reading.
Result<std::optional<VectorIndex::Read>> VectorIndex::read_take(store::VideoLibrary& library, const store::RecordingRow& row,
                                                                const std::stop_token& stop) {
    Read read;
    read.take.fingerprint = row.fingerprint;
    read.take.generation = row.generation;
    for (std::int64_t from = -1;;) {
        if (stop.stop_requested()) return std::nullopt;
        auto frames = TRY(library.frames(row.id, from, true));
        if (frames.empty()) break;
        from = frames.back().ordinal;
        for (const auto& f : frames) {
            if (!f.vector || f.vector->size() != screenshot_search_store::kVectorBlobBytes) continue;
            // Counted before the vector is judged usable, because covers compares with the number
            // stored.
            ++read.take.vectors;
            std::vector<float> values(kValues);
            for (std::size_t v = 0; v < kValues; ++v) {
                const std::uint8_t* b = f.vector->data() + v * 4;
                // Puts the float together from little-endian bytes, which works on any host byte
                // order and alignment.
                values[v] = std::bit_cast<float>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                                 std::uint32_t(b[3]) << 24);
            }
            // Non-finite or zero vectors never score, so they are counted but not indexed.
            auto unit = point_of(values);
            if (unit) read.vectors.emplace_back(f.ordinal, std::move(*unit));
        }
    }
    return read;
}

// Makes room before points are added, since addPoint throws when the graph is full. Capacity rises
// by at least half to keep costly resizes rare: with 1,000 of 1,024 slots used, 100 more need
// 1,100 and the capacity becomes 1,536. Points marked deleted still occupy slots and count here.
void VectorIndex::grow(std::size_t more) {
    if (!graph_) {
        graph_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), std::max<std::size_t>(more, 1'024), kLinks,
                                                                  kBuildBreadth, 61);
        graph_->setEf(64);
        return;
    }
    const std::size_t need = graph_->cur_element_count + more;
    if (need > graph_->max_elements_) graph_->resizeIndex(std::max(need, graph_->max_elements_ + graph_->max_elements_ / 2));
}

// Called with lock_ held alone, or before the index is ready.
std::vector<std::pair<std::size_t, std::vector<float>>> VectorIndex::label(const std::string& id, Read&& read) {
    std::vector<std::pair<std::size_t, std::vector<float>>> out;
    auto [it, fresh] = takes_.insert_or_assign(id, std::move(read.take));
    for (auto& [ordinal, unit] : read.vectors) {
        // A label is the index of its entry in labels_. Entries are never removed, so a label is
        // not used twice and the labels of other takes stay valid.
        const std::size_t label = labels_.size();
        // Points at the map's own key, whose address survives rehashing and lasts until the take
        // is erased.
        labels_.push_back({&it->first, ordinal});
        it->second.labels.push_back(label);
        it->second.ordinals.push_back(ordinal);
        out.emplace_back(label, std::move(unit));
    }
    live_ += out.size();
    return out;
}

// hnswlib only marks points as deleted: searches may still pass through them but do not return
// them, and their memory stays in use.
void VectorIndex::forget(const std::string& id) {
    auto it = takes_.find(id);
    if (it == takes_.end()) return;
    for (std::size_t label : it->second.labels) graph_->markDelete(label);
    live_ -= it->second.labels.size();
    // Deleted labels keep pointing at a key that is gone; they are never returned.
    takes_.erase(it);
}

Status VectorIndex::build(const std::stop_token& stop) {
    auto opened = TRY(store::VideoLibrary::open_existing(root_));
    std::vector<std::pair<std::size_t, std::vector<float>>> batch;
    // Grows the graph under the lock, then adds the batch from several threads. Growing has to
    // come first, as a resize moves the storage that addPoint writes to.
    auto flush = [&]() -> Status {
        if (batch.empty()) return {};
        std::unique_lock l(lock_);
        try {
            grow(batch.size());
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        l.unlock();
        // Not ready yet: no search reads the graph, and hnswlib adds from several threads.
        std::atomic<std::size_t> next{0};
        std::atomic<bool> broken{false};
        auto work = [&] {
            try {
                // The shared counter hands each point to exactly one thread. A stop request leaves
                // the rest unadded, and the check after the last flush then ends the build.
                for (std::size_t i; !stop.stop_requested() && (i = next++) < batch.size();)
                    graph_->addPoint(batch[i].second.data(), batch[i].first);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is turned
                // into a flag that is read after the workers are joined.
                broken = true;
            }
        };
        {
            std::vector<std::jthread> workers;
            const std::size_t threads = std::max<std::size_t>(1, options_.build_threads);
            // Starts at 1 because the calling thread works too: four build threads mean three
            // workers. Leaving this block joins them, so the batch is not cleared while in use.
            for (std::size_t t = 1; t < threads; ++t)
                workers.emplace_back([&] {
                    set_current_thread_name("quillo-video-vector-build");
                    work();
                });
            work();
        }
        batch.clear();
        if (broken) return fail("Could not add a vector to the index.");
        return {};
    };
    // Without a database the build still succeeds, with an empty graph that later refreshes can
    // fill.
    if (opened) {
        for (std::string after;;) {
            if (stop.stop_requested()) return fail("stopped");
            auto page = TRY(opened->recordings(after));
            if (page.empty()) break;
            after = page.back().id;
            for (const auto& row : page) {
                auto read = TRY(read_take(*opened, row, stop));
                if (!read) return fail("stopped");
                {
                    std::unique_lock l(lock_);
                    for (auto& item : label(row.id, std::move(*read))) batch.push_back(std::move(item));
                }
                // Checked after each whole take, so a batch can exceed kBatch: 4,000 points plus a
                // take of 500 are flushed as 4,500.
                if (batch.size() >= kBatch) TRY(flush());
            }
        }
        TRY(flush());
    }
    if (stop.stop_requested()) return fail("stopped");
    std::unique_lock l(lock_);
    try {
        if (!graph_) grow(0);
        // Room for a few takes more, not for the last growth step.
        const std::size_t fit = graph_->cur_element_count + std::max<std::size_t>(1'024, graph_->cur_element_count / 32);
        if (fit < graph_->max_elements_) graph_->resizeIndex(fit);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Set last and under the lock, so whoever sees it finds a finished graph.
    ready_ = true;
    return {};
}

// Reads the take before locking, then swaps old points for new under one exclusive lock, so no
// search sees the take half replaced. A take no longer in the store is only forgotten, and a stop
// during reading leaves the index unchanged.
Status VectorIndex::reread(store::VideoLibrary& library, const std::string& id, const std::stop_token& stop) {
    auto row = TRY(library.recording(id));
    std::optional<Read> read;
    if (row) {
        read = TRY(read_take(library, *row, stop));
        if (!read) return {};
    }
    std::unique_lock l(lock_);
    try {
        forget(id);
        if (!read) return {};
        grow(read->vectors.size());
        for (auto& [label, unit] : label(id, std::move(*read))) graph_->addPoint(unit.data(), label);
    } catch (const std::exception& e) {
        // Half added: drop the take so its entry cannot match.
        auto it = takes_.find(id);
        if (it != takes_.end()) it->second.fingerprint.clear();
        return fail(e.what());
    }
    return {};
}

}  // namespace quillo::desktop::video_search
