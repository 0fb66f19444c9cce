#include "logger/life/rank_marks.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "logger/life/liveness.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {
namespace {

std::string ranks_folder(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "ranks"}); }

std::string mark_name(int attempt, int rank) { return std::to_string(attempt) + "." + std::to_string(rank); }

bool read_small(const std::string& path, std::string& text) {
    return read_file_prefix(path, text, [](std::string_view read) { return read.size() > 4096; }) &&
           text.size() <= 4096;
}

int number_in(const std::string& path) {
    std::string text;
    if (!read_small(path, text)) return 0;
    return std::atoi(text.c_str());
}

// /proc/<pid>/stat's 22nd field, or none when there is no such process.
std::optional<std::uint64_t> start_of(long pid) {
    std::string stat;
    if (!read_small("/proc/" + std::to_string(pid) + "/stat", stat)) return std::nullopt;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

}  // namespace

void write_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self) {
    const std::string folder = ranks_folder(run_dir);
    ::mkdir(join_path(run_dir, ".kivrel").c_str(), 0777);
    ::mkdir(folder.c_str(), 0777);
    replace_file(join_path(folder, mark_name(attempt, rank)), writer_text(self), join_path(run_dir, ".kivrel"),
                 "Failed to create file: ");
}

void remove_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self) {
    const std::string path = join_path(ranks_folder(run_dir), mark_name(attempt, rank));
    std::string text;
    if (read_small(path, text) && text == writer_text(self)) ::unlink(path.c_str());
    ::rmdir(ranks_folder(run_dir).c_str());  // the last rank's end leaves no folder behind
}

std::optional<bool> process_gone(const WriterIdentity& writer, const ReaderView& here) {
    if (writer.pid_namespace.empty() || here.boot_id.empty() || writer.host != here.host ||
        writer.boot_id != here.boot_id || writer.pid_namespace != here.pid_namespace) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> start = start_of(writer.pid);
    return !start || *start != writer.process_start;
}

std::optional<int> rank_gone_without_end(const std::string& run_dir, int attempt, int rank, const ReaderView& here) {
    DIR* folder = ::opendir(ranks_folder(run_dir).c_str());
    if (folder == nullptr) return std::nullopt;
    std::optional<int> lowest;
    const std::string prefix = std::to_string(attempt) + ".";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        const int other = std::atoi(std::string(name.substr(prefix.size())).c_str());
        if (other == rank || (lowest && other >= *lowest)) continue;
        std::string text;
        if (!read_small(join_path(ranks_folder(run_dir), std::string(name)), text)) continue;
        const std::optional<WriterIdentity> writer = parse_writer(text);
        if (writer && process_gone(*writer, here).value_or(false)) lowest = other;
    }
    ::closedir(folder);
    return lowest;
}

std::string opened_mark(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "opened"}); }

int attempt_opened(const std::string& run_dir) { return number_in(opened_mark(run_dir)); }

int current_attempt(const std::string& run_dir) {
    const int tagged = number_in(join_path({run_dir, "tags", "kivrel.attempt"}));
    const int opened = attempt_opened(run_dir);
    return tagged > opened ? tagged : opened;
}

}  // namespace kivrel
