// The per-install product-funnel record (analytics-state.json in the data folder). The pages
// send one operation at a time and send their once-per-install event only when the answer says
// the record changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::analytics_state {

inline constexpr std::string_view kFileName = "analytics-state.json";
inline constexpr std::string_view kTempName = "analytics-state.json.tmp";
inline constexpr std::string_view kUnavailable = "Analytics state is unavailable.";
inline constexpr std::size_t kSeenArtifactLimit = 200;

struct AnalyticsState {
    std::map<std::string, std::uint32_t> action_days;
    std::optional<std::string> first_launch_at;
    std::optional<std::string> first_value_at;
    std::optional<std::string> first_value_type;
    std::vector<std::string> onboarding_entries_done;
    std::optional<std::string> onboarding_started_at;
    std::map<std::string, std::string> permission_statuses;
    std::optional<std::string> production_activated_at;
    std::vector<std::string> seen_artifact_ids;
    std::vector<std::string> setup_items_done;
    std::vector<std::string> steps_done;
    bool operator==(const AnalyticsState&) const = default;
};

// One update, tagged by `op` on the bridge.
struct AnalyticsStateOp {
    enum class Kind {
        ensure_first_launch,
        mark_onboarding_started,
        mark_step,
        set_permission_status,
        mark_first_value,
        mark_setup_item,
        mark_production_activated,
        remember_artifact,
    };
    Kind kind = Kind::ensure_first_launch;
    // The operation's fields in their order: at | entry, at | step | permission, status |
    // valueType, at | item | at | id.
    std::string a;
    std::string b;
};

struct AnalyticsStateApplied {
    bool changed = false;
    AnalyticsState state;
};

// The record in its key order (the bridge's compact form and the file's pretty form).
nlohmann::ordered_json to_json(const AnalyticsState& s);
nlohmann::ordered_json to_json(const AnalyticsStateApplied& a);
Result<AnalyticsState> read_record(const json::Value& v);
Result<AnalyticsStateOp> read_op(const json::Value& v);

// Where the data folder is; tests point it at a temporary HOME.
using DataDir = std::function<Result<std::filesystem::path>()>;
DataDir default_data_dir();

Result<AnalyticsState> load_from_disk(const DataDir& data_dir);
Status write_to_disk(const DataDir& data_dir, const AnalyticsState& record);
// Appends text unless an element equals it; whether it appended.
bool push_once(std::vector<std::string>& list, const std::string& text);
// Applies op to record; whether it changed.
bool apply(AnalyticsState& record, const AnalyticsStateOp& op);

// The shared state: the cached record, filled by the first successful load and the authority
// from then on.
class AnalyticsStateStore {
public:
    AnalyticsStateStore();
    explicit AnalyticsStateStore(DataDir data_dir);

    Result<AnalyticsState> read();
    Result<AnalyticsStateApplied> apply(const AnalyticsStateOp& op);

    void poison_for_test() { cache_.poison_for_test(); }

private:
    DataDir data_dir_;
    Guarded<std::optional<AnalyticsState>> cache_;
};

}  // namespace quillo::desktop::analytics_state

template <>
struct quillo::json::Decode<quillo::desktop::analytics_state::AnalyticsStateOp> {
    static quillo::Result<quillo::desktop::analytics_state::AnalyticsStateOp> read(const quillo::json::Value& v) {
        return quillo::desktop::analytics_state::read_op(v);
    }
};
