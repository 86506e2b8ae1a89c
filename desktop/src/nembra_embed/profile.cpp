/*
 * Accumulates seconds and flops per stage in one mutex-guarded table. Two thread-local variables
 * tell a Scope whether it is the outermost on its thread: that one is timed from constructor to
 * destructor, while a nested one credits its flops to the outer stage.
 */
#include "nembra_embed/profile.h"

#include <array>
#include <atomic>
#include <mutex>

namespace quillo::nembra_embed::profile {

namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::array<Totals, static_cast<std::size_t>(Stage::Count)> g_totals{};
thread_local int t_depth = 0;
thread_local Stage t_outer = Stage::Decoder;

}  // namespace

std::string_view stage_name(Stage s) {
    switch (s) {
        case Stage::PatchEmbedding: return "patch embedding";
        case Stage::AttentionProjections: return "attention projections";
        case Stage::AttentionScores: return "attention scores and values";
        case Stage::Mlp: return "MLP";
        case Stage::Merger: return "merger";
        case Stage::Decoder: return "decoder";
        case Stage::Count: break;
    }
    return "?";
}

void set_enabled(bool on) { g_enabled = on; }

void reset() {
    std::lock_guard lock(g_mutex);
    g_totals.fill({});
}

Totals totals(Stage s) {
    std::lock_guard lock(g_mutex);
    return g_totals[static_cast<std::size_t>(s)];
}

Scope::Scope(Stage stage, double flops) : stage_(stage) {
    // Read once here: a scope built while disabled stays untimed even if timing is enabled before
    // it ends.
    if (!g_enabled) return;
    if (t_depth > 0) {
        std::lock_guard lock(g_mutex);
        g_totals[static_cast<std::size_t>(t_outer)].flops += flops;
        return;
    }
    {
        std::lock_guard lock(g_mutex);
        g_totals[static_cast<std::size_t>(stage)].flops += flops;
    }
    // Reached by the outermost scope alone, so the depth is 0 or 1 and the destructor undoes it
    // exactly when timing_ is set.
    ++t_depth;
    t_outer = stage;
    timing_ = true;
    start_ = std::chrono::steady_clock::now();
}

Scope::~Scope() {
    if (!timing_) return;
    // The clock is read before locking, so waiting for the mutex is not counted.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    --t_depth;
    std::lock_guard lock(g_mutex);
    g_totals[static_cast<std::size_t>(stage_)].seconds += s;
}

}  // namespace quillo::nembra_embed::profile
