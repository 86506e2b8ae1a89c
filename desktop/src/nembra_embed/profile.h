// Time and arithmetic of one embedding by stage, for the benchmarks. Off unless enabled; scopes
// are opened only on the calling thread of a forward pass, never inside the kernel threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quillo::nembra_embed::profile {

enum class Stage : std::size_t {
    PatchEmbedding,
    AttentionProjections,
    AttentionScores,  // scores and values, softmax included
    Mlp,
    Merger,
    Decoder,
    Count
};

std::string_view stage_name(Stage s);

struct Totals {
    double seconds = 0;
    double flops = 0;  // multiply and add counted apart
};

void set_enabled(bool on);
void reset();
Totals totals(Stage s);

// Times its lifetime into a stage and adds flops to it. A scope opened inside another adds its
// flops to the outer stage and no time of its own.
class Scope {
public:
    Scope(Stage stage, double flops);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool timing_ = false;
    Stage stage_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace quillo::nembra_embed::profile
