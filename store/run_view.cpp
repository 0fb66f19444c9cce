// A store's runs read as MLflow's client shows them (include/kivrel/run_view.hpp).
#include "kivrel/run_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "kivrel/file_descriptor.hpp"
#include "kivrel/open_beneath.hpp"
#include "kivrel/temporary_name.hpp"
#include "store/paths.hpp"
#include "store/retry.hpp"
#include "store/run_record.hpp"

namespace kivrel {
namespace {

// A value file larger than any MLflow writes (a tag's 8,000 characters,
// each up to 4 bytes) is no value.
constexpr std::size_t value_limit = 64 * 1024;

struct Entry {
    std::string name;
    bool folder = false;
};

// The folder's entries that are folders or regular files, no link among
// them, none with a temporary name.
std::vector<Entry> entries_of(int folder_fd) {
    // Failures give an empty or shorter list, not an error, so callers can't tell an unreadable
    // folder from an empty one.
    std::vector<Entry> found;
    // closedir() closes the descriptor it was given, so the listing takes a duplicate and
    // folder_fd stays open for fstatat() here and for the caller's opens. The two share one read
    // position: after this the caller's descriptor stands at the end, and listing it a second time
    // would find nothing.
    const int listing_fd = ::dup(folder_fd);
    if (listing_fd < 0) return found;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return found;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || is_temporary_name(name)) continue;
        struct stat status;
        // The type comes from fstatat() without following links, so a link is neither folder nor
        // regular file and falls through both tests. An entry gone since the listing is passed
        // over.
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) found.push_back({name, true});
        else if (S_ISREG(status.st_mode)) found.push_back({name, false});
    }
    ::closedir(listing);
    return found;
}

// The whole of a regular file opened at `fd`, when it is no longer than `limit`.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so memory use stays within one chunk of the limit whatever the
        // file's size. A file of exactly `limit` bytes is still returned.
        if (text.size() > limit) return std::nullopt;
    }
}

// The entry may have been replaced since it was listed: O_NOFOLLOW refuses a link put in its
// place, and O_NONBLOCK keeps the open from waiting for a writer if it is now a FIFO.
FileDescriptor open_in(int folder_fd, const std::string& name, int flags) {
    return open_beneath(folder_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Every value file below `folder_fd`, by its key ("a/b" below a/).
void read_values(int folder_fd, const std::string& prefix, std::map<std::string, std::string>& values, int depth) {
    // The top folder is depth 0, so folders up to 32 levels below it are read and deeper ones are
    // left out without an error. The bound also limits how many descriptors are held open, as each
    // level keeps its own during the recursion.
    if (depth > 32) return;
    for (const Entry& entry : entries_of(folder_fd)) {
        const FileDescriptor fd = open_in(folder_fd, entry.name, entry.folder ? O_RDONLY | O_DIRECTORY : O_RDONLY);
        if (!fd) continue;
        if (entry.folder) {
            // The prefix carries the slash: file "b" in folder "a" gets the prefix "a/" and so the
            // key "a/b".
            read_values(fd.get(), prefix + entry.name + "/", values, depth + 1);
        } else if (const std::optional<std::string> value = read_all(fd.get(), value_limit)) {
            values.emplace(prefix + entry.name, *value);
        }
    }
}

// Orders by step, then timestamp, then value: step 5 at time 100 is later than step 4 at time 900.
// Two equal samples are not later than each other, so the one already held stays.
bool later(const MetricSample& sample, const MetricSample& than) {
    if (sample.step != than.step) return sample.step > than.step;
    if (sample.timestamp != than.timestamp) return sample.timestamp > than.timestamp;
    return sample.value > than.value;
}

// Walks like read_values, but carries the folder's path beside its descriptor, because
// read_metric_samples opens by path. Both must name the same folder, so each recursion extends the
// path and the key prefix together.
void read_latest(int folder_fd, const std::string& folder_path, const std::string& prefix,
                 std::map<std::string, MetricSample>& latest, int depth) {
    if (depth > 32) return;
    for (const Entry& entry : entries_of(folder_fd)) {
        const std::string key = prefix + entry.name;
        if (entry.folder) {
            const FileDescriptor fd = open_in(folder_fd, entry.name, O_RDONLY | O_DIRECTORY);
            if (fd) read_latest(fd.get(), join_path(folder_path, entry.name), key + "/", latest, depth + 1);
            continue;
        }
        // The file's path is below the run's folder, which was opened
        // without a link: no link below it is followed either.
        const std::string path = join_path(folder_path, entry.name);
        const MetricRead read =
            read_metric_samples(path, folder_path.size(), 0, UINT64_MAX, std::nullopt, SIZE_MAX);
        // A metric that can't be read or has no samples gets no key at all, rather than a default
        // sample that would look like a logged value.
        if (read.error != 0 || read.not_regular || read.samples.empty()) continue;
        MetricSample best = read.samples.front();
        // The whole file is compared, since its last line need not hold the highest step: steps 1,
        // 3, 2 give the sample of step 3.
        for (const MetricSample& sample : read.samples) {
            if (later(sample, best)) best = sample;
        }
        latest[key] = best;
    }
}

// Also covers "." and "..", which matters where the name comes from a caller and not from a
// listing.
bool hidden(const std::string& name) { return name.empty() || name[0] == '.'; }

}  // namespace

// Needs a meta.yaml that parses; without it there is no view. The params, tags and metrics folders
// are optional, and one that can't be opened just leaves its map empty.
std::optional<RunView> read_run_view(const std::string& run_dir, std::size_t trusted) {
    const FileDescriptor run = open_below(run_dir, trusted, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!run) return std::nullopt;
    const FileDescriptor meta = open_in(run.get(), "meta.yaml", O_RDONLY);
    if (!meta) return std::nullopt;
    // Read once and kept, so that the record and the deleted flag below come from the same text
    // even if meta.yaml is replaced meanwhile.
    const std::optional<std::string> text = read_all(meta.get(), run_meta_limit);
    if (!text) return std::nullopt;
    const std::optional<RunRecord> record = parse_run_meta(*text);
    if (!record) return std::nullopt;
    RunView view;
    view.run_dir = run_dir;
    view.run_id = record->run_id;
    view.run_name = record->run_name;
    view.experiment_id = record->experiment_id;
    view.user = record->user;
    view.status = record->status;
    view.start_time_ms = record->start_time_ms;
    view.end_time_ms = record->end_time_ms;
    // RunRecord has no field for the lifecycle stage, so it is looked up in the text. The newline
    // in front ties the match to the start of a line, so a run named "lifecycle_stage: deleted"
    // doesn't count; the second test covers the file's first line, which has no newline before it.
    view.deleted = text->find("\nlifecycle_stage: deleted") != std::string::npos ||
                   text->rfind("lifecycle_stage: deleted", 0) == 0;
    if (const FileDescriptor params = open_in(run.get(), "params", O_RDONLY | O_DIRECTORY)) {
        read_values(params.get(), "", view.params, 0);
    }
    if (const FileDescriptor tags = open_in(run.get(), "tags", O_RDONLY | O_DIRECTORY)) {
        read_values(tags.get(), "", view.tags, 0);
    }
    if (const FileDescriptor metrics = open_in(run.get(), "metrics", O_RDONLY | O_DIRECTORY)) {
        read_latest(metrics.get(), join_path(run_dir, "metrics"), "", view.metrics, 0);
    }
    return view;
}

// Lists run folders without opening them, so one with no usable meta.yaml is listed too, and
// read_run_view then gives none for it. A store that can't be opened gives an empty list.
std::vector<StoreRun> store_runs(const std::string& logging_dir, const std::optional<std::string>& experiment_id) {
    std::vector<StoreRun> found;
    const FileDescriptor root = open_below(logging_dir, logging_dir.size(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!root) return found;
    std::vector<Entry> experiments = entries_of(root.get());
    // readdir() promises no order; sorting here and again for the runs makes the result the same
    // from call to call, by experiment and then by run, in byte order.
    std::sort(experiments.begin(), experiments.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& experiment : experiments) {
        if (!experiment.folder || hidden(experiment.name)) continue;
        if (experiment_id && experiment.name != *experiment_id) continue;
        const FileDescriptor folder = open_in(root.get(), experiment.name, O_RDONLY | O_DIRECTORY);
        if (!folder) continue;
        std::vector<Entry> runs = entries_of(folder.get());
        std::sort(runs.begin(), runs.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const Entry& run : runs) {
            if (run.folder && !hidden(run.name)) {
                found.push_back({experiment.name, join_path({logging_dir, experiment.name, run.name})});
            }
        }
    }
    return found;
}

std::optional<std::string> find_run_dir(const std::string& logging_dir, const std::string& run_id) {
    // The id becomes one component of a path below, so a slash or a name such as ".." is turned
    // away before anything is opened.
    if (run_id.empty() || run_id.find('/') != std::string::npos || hidden(run_id)) return std::nullopt;
    const FileDescriptor root = open_below(logging_dir, logging_dir.size(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!root) return std::nullopt;
    std::vector<Entry> experiments = entries_of(root.get());
    std::sort(experiments.begin(), experiments.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& experiment : experiments) {
        if (!experiment.folder || hidden(experiment.name)) continue;
        const std::string relative = experiment.name + "/" + run_id + "/meta.yaml";
        // Being able to open meta.yaml is the whole test; its content isn't parsed. If two
        // experiments hold the same run id, the first by name wins.
        if (open_beneath(root.get(), relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
            return join_path({logging_dir, experiment.name, run_id});
        }
    }
    return std::nullopt;
}

}  // namespace kivrel
