// A run rewound to a resume step (include/kivrel/rewind.hpp). Each metric
// file is read whole, its samples above the step written to the attempt's
// superseded copy and its other lines put in its place (a temporary file
// and a rename: a reader sees the file as it was or as it is now); lines a
// rank appended meanwhile, to the file as it was, are carried over. The
// record of the rewind comes last, listing every metric file, so that a
// rewind cut short is made whole by the next one.
#include "logger/life/rewind.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kivrel/errors.hpp"
#include "kivrel/file_descriptor.hpp"
#include "kivrel/metric_samples.hpp"
#include "kivrel/temporary_name.hpp"
#include "logger/run_files.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"
#include "store/retry.hpp"

namespace kivrel {
namespace {

// Both users of the record hold to this bound of 16 MiB: rewind_run drops a longer record and
// starts a new one with its own rewind, and read_rewinds takes it for no rewinds at all.
constexpr std::size_t record_limit = 16 << 20;

std::string rewinds_path(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "rewinds"}); }
// One folder per attempt keeps the samples each attempt took apart; read_superseded walks the same
// layout and turns the folder's name back into the attempt's number.
std::string rewound_folder(const std::string& run_dir, int attempt) {
    return join_path({run_dir, ".kivrel", "rewound", std::to_string(attempt), "metrics"});
}

// Every regular file below `folder` (no link followed), by its path below it.
void files_below(const std::string& folder, const std::string& prefix, std::vector<std::string>& found) {
    // A folder that is missing, unreadable or a link adds no keys and raises no error, so a run
    // without metrics is rewound as one with no files.
    const FileDescriptor fd = open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return;
    // closedir() closes the descriptor the listing was made from, so the listing gets a duplicate
    // and `fd` stays open for fstatat().
    DIR* listing = ::fdopendir(::dup(fd.get()));
    if (listing == nullptr) return;
    // Entries are gathered first and the listing closed before going down, so each level of the
    // recursion holds one descriptor open, not two.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || is_temporary_name(name)) continue;
        struct stat status;
        if (::fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) entries.emplace_back(name, true);
        else if (S_ISREG(status.st_mode)) entries.emplace_back(name, false);
    }
    ::closedir(listing);
    for (const auto& [name, is_folder] : entries) {
        // The prefix grows with each level: file "loss" in folder "train" gives the key
        // "train/loss".
        if (is_folder) files_below(join_path(folder, name), prefix + name + "/", found);
        else found.push_back(prefix + name);
    }
}

// Reads by offset up to the end of the file and adds to `text`. `from` lets rewind_file fetch just
// the bytes that came after its first read. On false, errno tells the cause and `text` may hold a
// part.
bool read_whole(int fd, std::string& text, std::size_t from = 0) {
    char chunk[1 << 16];
    for (off_t at = static_cast<off_t>(from);;) {
        const ssize_t got = retry_on_eintr([&] { return ::pread(fd, chunk, sizeof chunk, at); });
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

bool append_all(int fd, std::string_view content) {
    while (!content.empty()) {
        // write() may take fewer bytes than it is given; the loop goes on with the rest.
        const ssize_t written = retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
        if (written < 0) return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes the folders above `path`, not its last part: "/r/a/b" makes "/r" and "/r/a". A mkdir()
// that fails, as it does for a folder already there, is passed over.
void make_path(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    }
}

// A key's resume step: its longest prefix's, else the run's.
std::optional<std::int64_t> step_of(const std::string& key, std::optional<std::int64_t> step,
                                    const std::map<std::string, std::int64_t>& by_prefix) {
    std::size_t longest = 0;
    for (const auto& [prefix, prefix_step] : by_prefix) {
        // Prefixes are compared as plain text, so "train" also takes "training/loss". With "" at
        // 10 and "train/" at 50, "train/loss" gets 50 and "val/loss" gets 10, whatever the run's
        // own step; `>=` is what lets the empty prefix match.
        if (prefix.size() >= longest && key.compare(0, prefix.size(), prefix) == 0) {
            longest = prefix.size();
            step = prefix_step;
        }
    }
    return step;
}

bool is_system_metric(const std::string& key) { return key.compare(0, 7, "system/") == 0; }

RewoundFile rewind_file(const std::string& run_dir, const std::string& key, int attempt, std::int64_t step) {
    const std::string path = join_path({run_dir, "metrics", key});
    // Kept open to the end of the function: after the rename this descriptor still reads the old
    // file, which is where lines appended meanwhile are found.
    const FileDescriptor live = open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string text;
    if (!live || !read_whole(live.get(), text)) {
        throw FileError("Failed to read file: " + path, std::error_code(errno, std::generic_category()), path);
    }
    std::string kept, superseded;
    bool prefix = true;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        const std::string_view line = std::string_view(text).substr(start, feed + 1 - start);
        // A line that doesn't parse as a sample is kept, as is a sample at the resume step itself.
        // With step 2, samples at 1, 2, 3 and 4 leave 1 and 2 in the file.
        const std::optional<MetricSample> sample = parse_metric_sample(line.substr(0, line.size() - 1), std::nullopt);
        if (sample && sample->step > step) {
            superseded.append(line);
        } else {
            // A whole line kept after a taken one means the kept bytes are no longer the old
            // file's start. For step 3, the steps 1, 2, 5 keep a prefix; 1, 5, 2 don't.
            if (!superseded.empty()) prefix = false;
            kept.append(line);
        }
    }
    kept.append(text, start, std::string::npos);  // a last line without its line feed: being written
    // Nothing to take: the file isn't touched, but it still gets its entry in the record, with its
    // full size.
    if (superseded.empty()) return RewoundFile{key, step, text.size(), true};

    // The taken samples first, added to what earlier rewinds of this attempt took.
    const std::string copy = join_path(rewound_folder(run_dir, attempt), key);
    // The copy is written before the live file is replaced, so that a stop between the two leaves
    // the samples in both places and not in neither.
    make_path(copy);
    std::string earlier;
    if (const FileDescriptor fd = open_file(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) read_whole(fd.get(), earlier);
    replace_file(copy, earlier + superseded, run_dir, "Failed to create file: ");
    // Then the live file, in its place.
    replace_file(path, kept, run_dir, "Failed to create file: ");
    // Lines a rank appended to the file as it was, since it was read, go on after what was kept.
    std::string later;
    // Starts at the byte where the first read stopped, so the rest of a line that was half written
    // then follows the half already kept. These bytes are added as they are, whatever their steps.
    if (read_whole(live.get(), later, text.size()) && !later.empty()) {
        const FileDescriptor now = open_file(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (!now || !append_all(now.get(), later)) {
            throw FileError("Failed to write file: " + path, std::error_code(errno, std::generic_category()), path);
        }
    }
    // The size counts what was kept from the first read, without the lines carried over after it.
    return RewoundFile{key, step, kept.size(), prefix};
}

}  // namespace

void rewind_run(const std::string& run_dir, int attempt, std::optional<std::int64_t> step,
                const std::map<std::string, std::int64_t>& by_prefix) {
    std::vector<std::string> keys;
    files_below(join_path(run_dir, "metrics"), "", keys);
    std::optional<std::int64_t> least = step;
    // The rewind as a whole is recorded at the smallest step given: a run step of 100 with
    // prefixes at 40 and 200 gives 40. Without a run step, the first prefix's step starts the
    // comparison.
    for (const auto& [prefix, prefix_step] : by_prefix) least = std::min(least.value_or(prefix_step), prefix_step);
    if (!least) return;
    Rewind rewind{attempt, *least, {}};
    for (const std::string& key : keys) {
        const std::optional<std::int64_t> key_step = step_of(key, step, by_prefix);
        // System samples are numbered by a counter of their own, which watch_run carries on from
        // the last one logged, so a training step says nothing about them.
        if (key_step && !is_system_metric(key)) rewind.files.push_back(rewind_file(run_dir, key, attempt, *key_step));
    }

    std::string record;
    // The earlier record is read back and written again with this rewind at its end, so the
    // rewinds stay in the order they were made.
    read_file_prefix(rewinds_path(run_dir), record, [](std::string_view read) { return read.size() > record_limit; });
    if (record.size() > record_limit) record.clear();
    // One header and then one line per file, such as "rewind 2 500 1" followed by "8192 1 500
    // train/loss". The count in the header is what tells read_rewinds where the next rewind
    // starts.
    record += "rewind " + std::to_string(attempt) + " " + std::to_string(rewind.step) + " " +
              std::to_string(rewind.files.size()) + "\n";
    for (const RewoundFile& file : rewind.files) {
        record += std::to_string(file.kept_bytes) + (file.kept_prefix ? " 1 " : " 0 ") + std::to_string(file.step) +
                  " " + file.key + "\n";
    }
    ::mkdir(join_path(run_dir, ".kivrel").c_str(), 0777);
    replace_file(rewinds_path(run_dir), record, join_path(run_dir, ".kivrel"), "Failed to create file: ");
}

// All or nothing: a line that doesn't fit the format gives an empty list, not the rewinds read
// before it.
std::vector<Rewind> read_rewinds(const std::string& run_dir) {
    std::string text;
    if (!read_file_prefix(rewinds_path(run_dir), text, [](std::string_view read) { return read.size() > record_limit; }) ||
        text.size() > record_limit) {
        return {};
    }
    std::vector<Rewind> rewinds;
    std::size_t start = 0, left = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        const std::string line = text.substr(start, feed - start);
        // `left` is the number of file lines the last header still announces; at 0 the next line
        // must be a header.
        if (left > 0) {
            // "<bytes kept> <1: they are its start, else 0> <step> <key>"
            unsigned long long kept = 0;
            char prefix = 0;
            long long file_step = 0;
            int key_at = 0;
            // %n isn't counted in sscanf's result, hence 3 and the separate check of `key_at`. The
            // key is the rest of the line, so it may hold spaces but not be empty.
            if (std::sscanf(line.c_str(), "%llu %c %lld %n", &kept, &prefix, &file_step, &key_at) != 3 || key_at == 0 ||
                static_cast<std::size_t>(key_at) >= line.size()) {
                return {};
            }
            rewinds.back().files.push_back(
                {line.substr(static_cast<std::size_t>(key_at)), static_cast<std::int64_t>(file_step), kept, prefix == '1'});
            --left;
            continue;
        }
        int attempt = 0;
        long long step = 0;
        unsigned long count = 0;
        if (std::sscanf(line.c_str(), "rewind %d %lld %lu", &attempt, &step, &count) != 3 || count > (1u << 24)) return {};
        rewinds.push_back({attempt, static_cast<std::int64_t>(step), {}});
        left = count;
    }
    // A record that ends before its last header's files are all listed is refused too.
    return left == 0 ? rewinds : std::vector<Rewind>{};
}

std::map<int, std::map<std::string, std::vector<MetricSample>>> read_superseded(const std::string& run_dir) {
    std::map<int, std::map<std::string, std::vector<MetricSample>>> found;
    std::vector<std::string> attempts;
    const std::string folder = join_path({run_dir, ".kivrel", "rewound"});
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            // Names starting with a dot are passed over, "." and ".." among them.
            if (entry->d_name[0] != '.') attempts.push_back(entry->d_name);
        }
        ::closedir(listing);
    }
    for (const std::string& attempt : attempts) {
        std::vector<std::string> keys;
        const std::string metrics = join_path({folder, attempt, "metrics"});
        files_below(metrics, "", keys);
        for (const std::string& key : keys) {
            std::string text;
            const FileDescriptor fd = open_file(join_path(metrics, key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (!fd || !read_whole(fd.get(), text)) continue;
            // Reached after a successful read, so a copy that can't be read leaves no entry, while
            // one without a valid sample leaves an empty series.
            std::vector<MetricSample>& samples = found[std::atoi(attempt.c_str())][key];
            std::size_t start = 0;
            for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
                if (const auto sample = parse_metric_sample(std::string_view(text).substr(start, feed - start),
                                                            std::nullopt)) {
                    // Samples keep the order of the copy, where those of earlier rewinds come
                    // first, so steps may go back down within a series.
                    samples.push_back(*sample);
                }
            }
        }
    }
    return found;
}

}  // namespace kivrel
