// kivrel::Run's logging calls: metrics, params, tags and artifacts, held to
// MLflow's rules, written only where this process writes the run.
#include <system_error>

#include "kivrel/errors.hpp"
#include "kivrel/run.hpp"
#include "logger/artifact_references.hpp"
#include "logger/artifacts.hpp"
#include "logger/kept_series.hpp"
#include "logger/metric_line.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"

namespace kivrel {

namespace {

// A write that failed because a key "a" and a key "a/b" would both be there
// is told so; any other failure goes on as it is.
template <class Write>
auto keeping_keys_apart(const std::string& run_dir, KeyKind kind, const std::string& key, Write write) {
    try {
        return write();
    } catch (const FileError& error) {
        // ENOTDIR comes from writing "a/b" where "a" is a file, EISDIR from writing "a" where "a"
        // is a folder.
        if (error.code() != std::errc::not_a_directory && error.code() != std::errc::is_a_directory) throw;
        const char* folder = kind == KeyKind::metric ? "metrics" : kind == KeyKind::param ? "params" : "tags";
        const std::string other = key_in_the_way(run_dir, folder, key);
        // No stored key explains the error, so the caller gets the original FileError with its
        // code and path.
        if (other.empty()) throw;
        // One key is a path prefix of the other, so length alone orders them: with "loss" stored
        // and "loss/train" being logged, 4 < 10 makes "loss" the shorter.
        const std::string& shorter = other.size() < key.size() ? other : key;
        const std::string& longer = other.size() < key.size() ? key : other;
        throw InvalidValue("Invalid " + std::string(kind_name(kind)) + " key '" + shown_key(key) + "': a key '" +
                           shown_key(shorter) + "' and a key '" + shown_key(longer) +
                           "' can't both exist in the file layout (MLflow's file store has the same limit)");
    }
}

// A value in a message: whole when short, else its start and its length.
std::string shown_value(std::string_view value) {
    // The threshold counts bytes, while the length told at the end counts code points.
    if (value.size() <= 200) return "'" + shown_key(value) + "'";
    return "'" + shown_key(value.substr(0, 200)) + "...' (" + std::to_string(character_count(value)) +
           " characters)";
}

}  // namespace

// With rank_series on rank 3 the prefix is "rank_3/", so "loss" is stored as "rank_3/loss".
std::string Run::metric_key(const std::string& key) const {
    return metric_prefix_.empty() ? key : metric_prefix_ + key;
}

void Run::log_metric(const std::string& key, double value, std::int64_t step) {
    if (!writes_) return;  // a rank that writes nothing: nothing to check either
    require_mlflow_key(KeyKind::metric, key);
    char line[max_metric_line];
    const std::int64_t now = clock_milliseconds();
    const std::size_t length = format_metric_line_ms(line, now, value, step);
    // One arm is an lvalue and the other a temporary, so the conditional yields a temporary;
    // binding it to a const reference keeps it alive until the function returns.
    const std::string& name = metric_prefix_.empty() ? key : metric_key(key);
    keeping_keys_apart(run_dir_, KeyKind::metric, name, [&] { append_sample(name, std::string_view(line, length)); });
    // Reached only when the append did not throw, so a failed first sample leaves the flag as it
    // was.
    logged_metrics_.store(true, std::memory_order_relaxed);
    noted(now);
}

// Takes the full name, prefix included. kept_series_ exists only for a run opened with
// keep_series_open; otherwise append_metric_line makes the key's missing folders and tries once
// more.
void Run::append_sample(const std::string& name, std::string_view line) {
    if (kept_series_) {
        kept_series_->append(run_dir_, name, line);
    } else {
        append_metric_line(run_dir_, name, line, KeyFolders::made);
    }
}

void Run::log_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step) {
    if (!writes_) return;
    write_metrics(metrics, step, metric_prefix_);
}

void Run::log_metric_at(const std::string& key, double value, std::int64_t step, std::int64_t timestamp_ms) {
    if (!writes_) return;
    write_metrics({{key, value}}, step, metric_prefix_, timestamp_ms);
}

void Run::log_metrics_at(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step,
                         std::int64_t timestamp_ms) {
    if (!writes_) return;
    write_metrics(metrics, step, metric_prefix_, timestamp_ms);
}

void Run::write_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step,
                        const std::string& prefix, std::optional<std::int64_t> timestamp_ms) {
    // Every key is checked before the first append, so one bad key keeps the whole batch out. A
    // write that fails midway still leaves the earlier samples in their files.
    for (const auto& metric : metrics) require_mlflow_key(KeyKind::metric, metric.first);
    // Read once, so all samples of a batch carry the same timestamp.
    const std::int64_t now = timestamp_ms.value_or(clock_milliseconds());
    char line[max_metric_line];
    for (const auto& [key, value] : metrics) {
        const std::size_t length = format_metric_line_ms(line, now, value, step);
        const std::string name = prefix + key;
        keeping_keys_apart(run_dir_, KeyKind::metric, name, [&] { append_sample(name, std::string_view(line, length)); });
        // Set inside the loop, so it holds even when a later metric of the batch throws.
        logged_metrics_.store(true, std::memory_order_relaxed);
    }
    noted(timestamp_ms ? clock_milliseconds() : now);  // the run's rhythm is when it logs
}

bool Run::log_param(const std::string& key, const std::string& value) {
    if (!primary_writes()) return false;
    require_mlflow_key(KeyKind::param, key);
    bool cut = false;
    // A view into `value`, not a copy: it stays valid only while the argument does.
    const std::string_view kept = mlflow_value(KeyKind::param, key, value, max_param_value, cut);
    // Empty when this call created the file; otherwise the text that was already there, which is
    // left untouched.
    const std::optional<std::string> logged = keeping_keys_apart(run_dir_, KeyKind::param, key, [&] {
        return write_value_file_once(run_dir_, "params", key, kept, KeyFolders::made);
    });
    noted(clock_milliseconds());
    // Compared with the cut text, not the full argument: logging the same 7,000-character value
    // twice matches the 6,000 characters stored and passes. Logging an equal value again is
    // therefore no error.
    if (logged && *logged != kept) {
        throw InvalidValue("The param '" + shown_key(key) + "' was logged already with the value " + shown_value(*logged) +
                           ", and a param can't change (MLflow keeps its first value): " + shown_value(value) +
                           " was not logged");
    }
    return cut;
}

std::vector<std::string> Run::log_params(const std::vector<std::pair<std::string, std::string>>& params) {
    if (!primary_writes()) return {};
    // A first pass that writes nothing, so an invalid key or value anywhere in the list is refused
    // before any param is stored. A conflict with a stored value shows only in the second pass,
    // after earlier params are written; so does a key listed twice with different values.
    for (const auto& [key, value] : params) {
        require_mlflow_key(KeyKind::param, key);
        bool cut = false;
        // Called only for what it throws; log_param works out the kept text again.
        mlflow_value(KeyKind::param, key, value, max_param_value, cut);
    }
    std::vector<std::string> cut_keys;
    for (const auto& [key, value] : params) {
        if (log_param(key, value)) cut_keys.push_back(key);
    }
    return cut_keys;
}

bool Run::set_tag(const std::string& key, const std::string& value) {
    if (!primary_writes()) return false;
    require_mlflow_key(KeyKind::tag, key);
    bool cut = false;
    const std::string_view kept = mlflow_value(KeyKind::tag, key, value, max_tag_value, cut);
    // Replaces the file whole, so unlike a param a tag can change, and the last value set wins.
    keeping_keys_apart(run_dir_, KeyKind::tag, key,
                       [&] { write_value_file(run_dir_, "tags", key, kept, KeyFolders::made); });
    noted(clock_milliseconds());
    return cut;
}

std::vector<std::string> Run::set_tags(const std::vector<std::pair<std::string, std::string>>& tags) {
    if (!primary_writes()) return {};
    // Checks the whole list before the first write, as log_params does. A key listed twice is no
    // conflict here: the later value replaces the earlier one.
    for (const auto& [key, value] : tags) {
        require_mlflow_key(KeyKind::tag, key);
        bool cut = false;
        mlflow_value(KeyKind::tag, key, value, max_tag_value, cut);
    }
    std::vector<std::string> cut_keys;
    for (const auto& [key, value] : tags) {
        // Collects the keys whose values were shortened, in the order given, so the caller can
        // tell the user about them.
        if (set_tag(key, value)) cut_keys.push_back(key);
    }
    return cut_keys;
}

std::uint64_t Run::log_artifact(const std::string& local_path, const std::string& artifact_path, ArtifactMode mode) {
    // Zero is also the answer of a process that doesn't write, where the local path is not even
    // looked at.
    if (!primary_writes()) return 0;
    if (mode == ArtifactMode::reference) return reference_artifact(run_dir_, local_path, artifact_path);
    return copy_artifact(run_dir_, local_path, artifact_path);
}

std::uint64_t Run::log_artifacts(const std::string& local_dir, const std::string& artifact_path, ArtifactMode mode) {
    if (!primary_writes()) return 0;
    if (mode == ArtifactMode::reference) return reference_artifact_tree(run_dir_, local_dir, artifact_path);
    return copy_artifact_tree(run_dir_, local_dir, artifact_path);
}

void Run::log_text(std::string_view text, const std::string& artifact_file) {
    if (primary_writes()) write_artifact(run_dir_, text, artifact_file);
}

// The qualification is needed: inside the class, a plain artifact_dir would name this member,
// which takes no argument, and hide the namespace's function.
std::string Run::artifact_dir() const { return kivrel::artifact_dir(run_dir_); }

}  // namespace kivrel
