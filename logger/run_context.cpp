/*
 * Collects a run's user name, program and git commit with plain system calls and file reads, and
 * answers what it can't find with a fallback name, an empty string or nullopt. git_commit turns
 * its path into a directory, walks up from there to a repository and reads HEAD, then either takes
 * the object name in it or has the ref it names resolved from loose files and packed-refs.
 */
#include "logger/run_context.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "store/file_io.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

std::optional<std::string> read_small_file(const fs::path& path) {
    std::string content;
    if (!read_file_prefix(path.native(), content, [](std::string_view) { return false; })) return std::nullopt;
    return content;
}

// The result points into the caller's text, which has to outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

// SHA-1 or SHA-256 object names, as git writes them.
bool is_object_name(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

struct Repository {
    fs::path git_dir;     // HEAD lives here (per work tree)
    fs::path common_dir;  // refs and packed-refs live here (shared by linked work trees)
};

// The repository of the work tree that holds `start`: the nearest ".git"
// directory above it, or the directory a ".git" file names.
std::optional<Repository> find_repository(fs::path start) {
    // A path that can't be examined counts as neither directory nor file, so the walk goes on to
    // the parent.
    std::error_code ignored;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        const fs::path dot_git = dir / ".git";
        const fs::file_status status = fs::status(dot_git, ignored);
        fs::path git_dir;
        if (fs::is_directory(status)) {
            git_dir = dot_git;
        } else if (fs::is_regular_file(status)) {
            const std::optional<std::string> content = read_small_file(dot_git);
            constexpr std::string_view prefix = "gitdir: ";
            // A .git file of another form ends the search here instead of letting it go on to an
            // outer repository.
            if (!content || content->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
            git_dir = fs::path(std::string(trimmed(std::string_view(*content).substr(prefix.size()))));
            if (git_dir.is_relative()) git_dir = dir / git_dir;
        }
        if (!git_dir.empty()) {
            Repository repository{git_dir, git_dir};
            // In a linked work tree, git_dir /r/.git/worktrees/w with a commondir of ../.. gives
            // /r/.git/worktrees/w/../.., which is /r/.git. Without that file both paths stay the
            // same.
            if (const std::optional<std::string> common = read_small_file(git_dir / "commondir")) {
                fs::path common_dir(std::string(trimmed(*common)));
                repository.common_dir = common_dir.is_relative() ? git_dir / common_dir : common_dir;
            }
            return repository;
        }
        // The root is its own parent, so the loop would never end without this.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_ref(const Repository& repository, std::string_view ref) {
    // Loose files come before packed-refs, since git leaves the old packed line in place when a
    // ref moves.
    for (const fs::path& dir : {repository.git_dir, repository.common_dir}) {
        if (const std::optional<std::string> loose = read_small_file(dir / std::string(ref))) {
            const std::string_view name = trimmed(*loose);
            if (is_object_name(name)) return std::string(name);
        }
    }
    // "<object name> <ref>" lines; "#" starts the header, "^" a peeled tag.
    const std::optional<std::string> packed = read_small_file(repository.common_dir / "packed-refs");
    if (!packed) return std::nullopt;
    std::string_view rest(*packed);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // After a last line without a newline, eol + 1 would wrap to 0 and the same line would be
        // read for ever.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const std::size_t space = line.find(' ');
        // A peeled line has no space and is dropped here; the header's first word, "#", fails
        // is_object_name below.
        if (space == std::string_view::npos) continue;
        if (trimmed(line.substr(space + 1)) == ref && is_object_name(line.substr(0, space))) {
            return std::string(line.substr(0, space));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string current_user() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        // pw_name points into buffer, so it is copied into the returned string before buffer goes.
        return found->pw_name;
    }
    return "unknown";
}

std::string program_path() {
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).native();
}

std::optional<std::string> git_commit(const std::string& path) {
    std::error_code failed;
    fs::path start = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), failed);
    if (failed) return std::nullopt;
    if (!fs::is_directory(start, failed)) start = start.parent_path();
    // Normalized first because parent_path works on the text alone: from /a/b/../c the walk would
    // otherwise visit /a/b/.. and /a/b.
    const std::optional<Repository> repository = find_repository(start.lexically_normal());
    if (!repository) return std::nullopt;
    const std::optional<std::string> head = read_small_file(repository->git_dir / "HEAD");
    if (!head) return std::nullopt;
    const std::string_view text = trimmed(*head);
    constexpr std::string_view symbolic = "ref: ";
    if (text.compare(0, symbolic.size(), symbolic) == 0) return resolve_ref(*repository, text.substr(symbolic.size()));
    if (is_object_name(text)) return std::string(text);  // a detached HEAD
    return std::nullopt;
}

}  // namespace kivrel
