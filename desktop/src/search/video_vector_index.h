// An approximate nearest-neighbour index (HNSW, cosine) of the stored
// frame vectors of video search, so a meaning search visits a few hundred frames instead of
// every frame. It lives in memory, is built from the index database on its own thread the
// first time a meaning search asks for it, and is kept in step take by take: a take whose
// fingerprint, generation or number of stored vectors no longer matches is searched the
// exact way and re-read here. It only proposes frames; their scores are worked out again from
// the stored values it keeps, summed as the exact scan sums them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/common/threads.h"
#include "search/video_search_store.h"

namespace hnswlib {
template <class T>
class HierarchicalNSW;
template <class T>
class SpaceInterface;
}  // namespace hnswlib

namespace quillo::desktop::video_search {

namespace fs = std::filesystem;

struct VectorIndexOptions {
    // Below this many indexed vectors the exact scan is as fast; the index is not used.
    std::size_t min_vectors = 16'384;
    // Neighbours asked for first; grown fourfold while the farthest still reaches the floor.
    std::size_t candidates = 512;
    std::size_t max_candidates = 32'768;
    // Threads adding vectors while the index is first built.
    std::size_t build_threads = 4;
};

// Per take, the ordinals of the frames proposed, ascending.
using Proposals = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

class VectorIndex {
public:
    // root: the folder of search.sqlite3; file: the database file's (device, inode) it is for.
    VectorIndex(fs::path root, std::pair<dev_t, ino_t> file, VectorIndexOptions options = {});
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    const std::pair<dev_t, ino_t>& file() const { return file_; }
    // Built, and large enough to be worth using.
    bool usable() const;
    bool ready() const { return ready_.load(); }
    // The build ended without an index; a new one may be tried.
    bool failed() const;
    // The index holds exactly the `vectors` stored vectors of this state of the take.
    bool covers(const video_search_store::RecordingRow& row, std::uint32_t vectors) const;
    // Takes to read again (changed, re-indexed or removed); done on the index's thread.
    void refresh(const std::vector<std::string>& ids);
    // The indexed frames whose cosine with the query is at least floor, as far as the graph
    // finds them; none when that would take more than max_candidates neighbours.
    std::optional<Proposals> propose(const std::vector<float>& query, float floor) const;
    // The frame's dot product with the query and its squares, each summed in index order;
    // none when the frame is not in the index (no vector, or one that cannot score).
    std::optional<std::pair<float, float>> sums(const video_search_store::RecordingRow& row, std::uint32_t ordinal,
                                                const std::vector<float>& query) const;
    std::size_t size() const;
    // Bytes held: the graph with its vectors, and the label tables.
    std::size_t memory_bytes() const;
    // Waits at most `limit` for the build to end (tests and benchmarks).
    bool wait_ready(std::chrono::milliseconds limit) const;

private:
    struct Take {
        std::string fingerprint;
        std::optional<std::string> generation;
        std::uint32_t vectors = 0;
        std::vector<std::size_t> labels;
        std::vector<std::uint32_t> ordinals;  // of labels[i], ascending
    };
    struct Label {
        const std::string* id = nullptr;
        std::uint32_t ordinal = 0;
    };
    struct Read {
        Take take;
        std::vector<std::pair<std::uint32_t, std::vector<float>>> vectors;  // (ordinal, point)
    };
    void run(std::stop_token stop);
    Status build(const std::stop_token& stop);
    Status reread(video_search_store::VideoLibrary& library, const std::string& id, const std::stop_token& stop);
    // The take's stored vectors as unit vectors; none when stopped.
    Result<std::optional<Read>> read_take(video_search_store::VideoLibrary& library,
                                          const video_search_store::RecordingRow& row, const std::stop_token& stop);
    // With lock_ held alone (or before the index is ready).
    void grow(std::size_t more);
    std::vector<std::pair<std::size_t, std::vector<float>>> label(const std::string& id, Read&& read);
    void forget(const std::string& id);

    fs::path root_;
    std::pair<dev_t, ino_t> file_;
    VectorIndexOptions options_;
    std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_;
    // Graph, takes and labels: searches share it, changes hold it alone.
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, Take> takes_;
    std::vector<Label> labels_;
    std::size_t live_ = 0;
    std::atomic<bool> ready_{false};

    mutable std::mutex queue_lock_;
    mutable std::condition_variable_any queue_changed_;
    bool build_ended_ = false;
    bool failed_ = false;
    std::set<std::string> refresh_;
    NamedThread thread_;
};

}  // namespace quillo::desktop::video_search
