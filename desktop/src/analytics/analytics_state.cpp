/*
 * Keeps the install's funnel record as a JSON file with a cached copy in memory. An operation from
 * the bridge is decoded by read_op through a table, applied to a copy of the record, written to
 * disk, and only then made the cached record. The answer's changed flag comes from the apply
 * rules, most of which accept a value only the first time. The file is loaded on first use and
 * replaced by a rename, so a reader finds either the old text or the new.
 */
#include "analytics/analytics_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/paths.h"

namespace quillo::desktop::analytics_state {

namespace {

using Kind = AnalyticsStateOp::Kind;

// Ties an operation's bridge name to its kind and JSON keys. The first key is read into op.a and
// the second, if present, into op.b, so a row needs one or two keys and their order matters to
// apply.
struct OpRow {
    std::string_view name;
    Kind kind;
    std::vector<std::string_view> fields;
};

const std::vector<OpRow>& op_rows() {
    static const std::vector<OpRow> rows = {
        {"ensureFirstLaunch", Kind::ensure_first_launch, {"at"}},
        {"markOnboardingStarted", Kind::mark_onboarding_started, {"entry", "at"}},
        {"markStep", Kind::mark_step, {"step"}},
        {"setPermissionStatus", Kind::set_permission_status, {"permission", "status"}},
        {"markFirstValue", Kind::mark_first_value, {"valueType", "at"}},
        {"markSetupItem", Kind::mark_setup_item, {"item"}},
        {"markProductionActivated", Kind::mark_production_activated, {"at"}},
        {"rememberArtifact", Kind::remember_artifact, {"id"}},
    };
    return rows;
}

// An unset value is written as an explicit null, so the key is present in the output either way.
nlohmann::ordered_json nullable(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// An array or object key must not be null: only the text keys accept it.
template <class T>
Result<T> present_or_default(const json::Record& r, std::string_view key) {
    // An absent key gives an empty container, so a record without it still loads. A key that is
    // present goes to the decoder whatever its value.
    const json::Value* v = TRY(r.find(key));
    if (!v) return T{};
    return json::Decode<T>::read(*v);
}

// The first value wins: a second call with a later time leaves the field alone and returns false.
bool set_once(std::optional<std::string>& field, const std::string& value) {
    if (field) return false;
    field = value;
    return true;
}

}  // namespace

nlohmann::ordered_json to_json(const AnalyticsState& s) {
    // Created as an object because a default-constructed JSON value is null, which an empty map
    // would otherwise be written as; read_record does not accept null for this key.
    nlohmann::ordered_json days = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.action_days) days[k] = v;
    nlohmann::ordered_json perms = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.permission_statuses) perms[k] = v;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["actionDays"] = std::move(days);
    o["firstLaunchAt"] = nullable(s.first_launch_at);
    o["firstValueAt"] = nullable(s.first_value_at);
    o["firstValueType"] = nullable(s.first_value_type);
    o["onboardingEntriesDone"] = s.onboarding_entries_done;
    o["onboardingStartedAt"] = nullable(s.onboarding_started_at);
    o["permissionStatuses"] = std::move(perms);
    o["productionActivatedAt"] = nullable(s.production_activated_at);
    o["seenArtifactIds"] = s.seen_artifact_ids;
    o["setupItemsDone"] = s.setup_items_done;
    o["stepsDone"] = s.steps_done;
    return o;
}

nlohmann::ordered_json to_json(const AnalyticsStateApplied& a) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["changed"] = a.changed;
    o["state"] = to_json(a.state);
    return o;
}

Result<AnalyticsState> read_record(const json::Value& v) {
    auto r = TRY(v.object("struct AnalyticsState"));
    AnalyticsState s;
    // The extra parentheses keep the comma in the map's type from splitting the macro argument. No
    // operation in apply changes these counts; they are carried through to the next write.
    s.action_days = TRY((present_or_default<std::map<std::string, std::uint32_t>>(r, "actionDays")));
    s.first_launch_at = TRY(r.optional<std::string>("firstLaunchAt"));
    s.first_value_at = TRY(r.optional<std::string>("firstValueAt"));
    s.first_value_type = TRY(r.optional<std::string>("firstValueType"));
    s.onboarding_entries_done = TRY(present_or_default<std::vector<std::string>>(r, "onboardingEntriesDone"));
    s.onboarding_started_at = TRY(r.optional<std::string>("onboardingStartedAt"));
    s.permission_statuses = TRY((present_or_default<std::map<std::string, std::string>>(r, "permissionStatuses")));
    s.production_activated_at = TRY(r.optional<std::string>("productionActivatedAt"));
    s.seen_artifact_ids = TRY(present_or_default<std::vector<std::string>>(r, "seenArtifactIds"));
    s.setup_items_done = TRY(present_or_default<std::vector<std::string>>(r, "setupItemsDone"));
    s.steps_done = TRY(present_or_default<std::vector<std::string>>(r, "stepsDone"));
    return s;
}

Result<AnalyticsStateOp> read_op(const json::Value& v) {
    auto r = TRY(v.object("internally tagged enum AnalyticsStateOp"));
    const auto& rows = op_rows();
    std::vector<std::string_view> names;
    for (const auto& row : rows) names.push_back(row.name);
    const json::Value* tag = TRY(r.find("op"));
    if (!tag) return std::unexpected(r.missing("op"));
    // names was built in row order, so the tag's index also selects the row.
    auto index = TRY(tag->tag_index(std::span<const std::string_view>(names)));
    const OpRow& row = rows[index];
    AnalyticsStateOp op;
    op.kind = row.kind;
    op.a = TRY(r.required<std::string>(row.fields[0]));
    if (row.fields.size() > 1) op.b = TRY(r.required<std::string>(row.fields[1]));
    return op;
}

DataDir default_data_dir() {
    return [] { return paths::app_support_dir(); };
}

Result<AnalyticsState> load_from_disk(const DataDir& data_dir) {
    const auto path = TRY(data_dir()) / kFileName;
    struct stat st {};
    // With no file there yet, the record starts empty. A file that is found but cannot be read or
    // parsed is an error instead, which stops apply before it could overwrite the contents.
    if (::stat(path.c_str(), &st) != 0) return AnalyticsState{};
    auto text = files::read_file(path, 64u << 20);
    if (!text) return fail("Could not read analytics state at {}: {}", path.string(), text.error().message);
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    auto parsed = json::parse(*text, options);
    if (!parsed) return fail("Analytics state at {} is invalid: {}", path.string(), parsed.error().message);
    auto record = read_record(*parsed);
    if (!record) return fail("Analytics state at {} is invalid: {}", path.string(), record.error().message);
    return record;
}

Status write_to_disk(const DataDir& data_dir, const AnalyticsState& record) {
    const auto path = TRY(data_dir()) / kFileName;
    const auto folder = path.parent_path();
    if (folder.empty()) return fail("Analytics state path has no parent directory.");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("Could not create analytics state directory {}: {}", folder.string(), ec.message());
    auto text = json::write_pretty(to_json(record), json::NonFinite::refuse);
    if (!text) return fail("Could not encode analytics state: {}", text.error().message);
    // The temporary file sits in the same folder because rename replaces a file atomically only
    // within one file system. Its name is fixed, so two writers must not run at once; O_TRUNC
    // discards what an earlier failed write left.
    const auto temp = folder / kTempName;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail("Could not create analytics state file {}: {}", temp.string(), errno_text(errno));
    if (auto w = write_all(fd.get(), *text); !w) {
        return fail("Could not write analytics state at {}: {}", temp.string(), w.error().message);
    }
    // Flushed before the rename, since otherwise a crash could leave the final name pointing at
    // data that never reached the disk.
    if (::fsync(fd.get()) != 0) {
        return fail("Could not write analytics state at {}: {}", temp.string(), errno_text(errno));
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail("Could not replace analytics state at {}: {}", path.string(), errno_text(errno));
    }
    return {};
}

// Keeps insertion order, which the trimming in remember_artifact relies on to find the oldest ids.
bool push_once(std::vector<std::string>& list, const std::string& text) {
    for (const auto& e : list) {
        if (e == text) return false;
    }
    list.push_back(text);
    return true;
}

bool apply(AnalyticsState& s, const AnalyticsStateOp& op) {
    switch (op.kind) {
        case Kind::ensure_first_launch: return set_once(s.first_launch_at, op.a);
        case Kind::mark_onboarding_started:
            // push_once runs first, so "reopened" is also listed the first time. Any other entry
            // sets the start time once: "welcome" at T1 sets T1, "welcome" again at T2 changes
            // nothing, and "reopened" at T3 or later moves it each time.
            if (push_once(s.onboarding_entries_done, op.a) || op.a == "reopened") {
                s.onboarding_started_at = op.b;
                return true;
            }
            return false;
        case Kind::mark_step: return push_once(s.steps_done, op.a);
        case Kind::set_permission_status: {
            auto it = s.permission_statuses.find(op.a);
            // Repeating the current status is no change, but going from "denied" to "granted" and
            // back counts as two.
            if (it != s.permission_statuses.end() && it->second == op.b) return false;
            s.permission_statuses[op.a] = op.b;
            return true;
        }
        case Kind::mark_first_value:
            // The time guards both fields, so time and type come from the same operation. Here
            // op.a is the type and op.b the time.
            if (s.first_value_at) return false;
            s.first_value_at = op.b;
            s.first_value_type = op.a;
            return true;
        case Kind::mark_setup_item: return push_once(s.setup_items_done, op.a);
        case Kind::mark_production_activated: return set_once(s.production_activated_at, op.a);
        case Kind::remember_artifact:
            if (!push_once(s.seen_artifact_ids, op.a)) return false;
            // Drops the oldest ids beyond the limit: with 200 stored, a new one makes 201, extra
            // is 1 and the front id goes. A dropped id counts as new if it appears again.
            if (s.seen_artifact_ids.size() > kSeenArtifactLimit) {
                auto extra = static_cast<std::ptrdiff_t>(s.seen_artifact_ids.size() - kSeenArtifactLimit);
                s.seen_artifact_ids.erase(s.seen_artifact_ids.begin(), s.seen_artifact_ids.begin() + extra);
            }
            return true;
    }
    return false;
}

AnalyticsStateStore::AnalyticsStateStore() : AnalyticsStateStore(default_data_dir()) {}
AnalyticsStateStore::AnalyticsStateStore(DataDir data_dir)
    : data_dir_(std::move(data_dir)), cache_(std::string(kUnavailable)) {}

Result<AnalyticsState> AnalyticsStateStore::read() {
    return cache_.with([&](std::optional<AnalyticsState>& cache) -> Result<AnalyticsState> {
        // TRY returns before the assignment when loading fails, so the cache stays empty and the
        // next call tries the disk again.
        if (!cache) cache = TRY(load_from_disk(data_dir_));
        return *cache;
    });
}

Result<AnalyticsStateApplied> AnalyticsStateStore::apply(const AnalyticsStateOp& op) {
    return cache_.with([&](std::optional<AnalyticsState>& cache) -> Result<AnalyticsStateApplied> {
        if (!cache) cache = TRY(load_from_disk(data_dir_));
        AnalyticsState copy = *cache;
        // The qualifier is needed because the member apply hides the free function. An operation
        // that changes nothing returns here without a disk write.
        if (!analytics_state::apply(copy, op)) return AnalyticsStateApplied{false, std::move(copy)};
        // The cache is updated only after the write succeeds. If the write fails, the cached
        // record still lacks the change, so sending the same operation again can still report
        // changed.
        TRY(write_to_disk(data_dir_, copy));
        *cache = copy;
        return AnalyticsStateApplied{true, std::move(copy)};
    });
}

}  // namespace quillo::desktop::analytics_state
