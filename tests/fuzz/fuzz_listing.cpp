// libFuzzer target: get_experiments over store trees that the input
// describes: experiment directories with any meta.yaml, directories without
// one, plain files, links (to entries, nowhere, themselves), and a meta.yaml
// that is a directory. The listing may throw the file-system error, nothing
// else; every id it lists names a directory entry.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kivrel/experiments.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "kivrel-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return root;
}

std::string entry_name(FuzzedDataProvider& input) {
    std::string name = input.ConsumeRandomLengthString(24);
    for (char& ch : name) {
        if (ch == '/' || ch == '\0') ch = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "e";
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const fs::path store = scratch() / "store";
    fs::remove_all(store);
    fs::create_directory(store);

    std::set<std::string> entries;
    const int count = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        const std::string name = entry_name(input);
        if (!entries.insert(name).second) continue;
        const fs::path path = store / name;
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1: {
                fs::create_directory(path);
                std::ofstream(path / "meta.yaml", std::ios::binary) << input.ConsumeRandomLengthString(400);
                break;
            }
            case 2: fs::create_directory(path); break;
            case 3: std::ofstream(path, std::ios::binary) << input.ConsumeRandomLengthString(40); break;
            case 4: {
                const int target = input.ConsumeIntegralInRange(0, 2);
                const fs::path to = target == 0 ? path : target == 1 ? store / "nowhere" : store / *entries.begin();
                std::error_code ignored;
                fs::create_symlink(to, path, ignored);
                break;
            }
            case 5: fs::create_directories(path / "meta.yaml"); break;
        }
    }

    try {
        for (const auto& [id, name] : kivrel::get_experiments(store.string())) {
            if (entries.count(id) == 0) std::abort();
        }
    } catch (const fs::filesystem_error&) {
        // a link loop: the file-system error is the listing's answer
    }
    return 0;
}
