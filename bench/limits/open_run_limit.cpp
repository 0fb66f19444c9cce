// The floor for opening a run: list the store, read each experiment's
// meta.yaml up to its name line, pick the first matching id, then make the
// run directory, its four subdirectories, its meta.yaml (written to a
// temporary file and renamed into place, so that no reader or crash ever
// meets half of it) and five tag files.
// Raw POSIX calls, no checks beyond what the job needs. Prints the
// nanoseconds per opening over COUNT openings.
//   open_run_limit STORE EXPERIMENT_NAME COUNT
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string run_id() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) std::abort();
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[bytes[i] >> 4];
        id += hex[bytes[i] & 15];
    }
    return id;
}

bool name_matches(const std::string& meta_path, const std::string& wanted) {
    const int fd = open(meta_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) return false;
    const std::string text(buffer, static_cast<std::size_t>(got));
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t eol = text.find('\n', start);
        const std::string line = text.substr(start, eol - start);
        if (line.compare(0, 6, "name: ") == 0) return line.compare(6, std::string::npos, wanted) == 0;
        if (eol == std::string::npos) break;
        start = eol + 1;
    }
    return false;
}

void write_file(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || close(fd) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void write_file_whole(const std::string& path, const std::string& content) {
    const std::string temporary = path.substr(0, path.rfind('/')) + "/.tmp-" + run_id();
    write_file(temporary, content);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void open_run(const std::string& store, const std::string& wanted) {
    std::string experiment;
    DIR* dir = opendir(store.c_str());
    if (dir == nullptr) std::exit(1);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
        // Every meta.yaml is read, as a listing must; the first id in byte order wins.
        const std::string id = entry->d_name;
        if (name_matches(store + "/" + id + "/meta.yaml", wanted) && (experiment.empty() || id < experiment)) {
            experiment = id;
        }
    }
    closedir(dir);
    if (experiment.empty()) std::exit(1);  // the benchmark's stores hold the experiment

    const std::string id = run_id();
    const std::string run = store + "/" + experiment + "/" + id;
    for (const std::string& sub : {std::string(), std::string("/artifacts"), std::string("/metrics"),
                                   std::string("/tags"), std::string("/params")}) {
        if (mkdir((run + sub).c_str(), 0777) != 0) std::exit(1);
    }
    const std::string t = std::to_string(time(nullptr)) + "000";
    write_file_whole(run + "/meta.yaml",
               "artifact_uri: mlflow-artifacts:/" + experiment + "/" + id + "/artifacts\nend_time: " + t +
                   "\nentry_point_name: ''\nexperiment_id: '" + experiment + "'\nlifecycle_stage: active\nrun_id: " +
                   id + "\nrun_name: run\nrun_uuid: " + id + "\nsource_name: ''\nsource_type: 4\nsource_version: ''\n"
                   "start_time: " + t + "\nstatus: 3\ntags: []\nuser_id: cpp\n");
    write_file(run + "/tags/mlflow.runName", "run");
    write_file(run + "/tags/mlflow.source.git.commit", "unknown");
    write_file(run + "/tags/mlflow.source.name", "bench");
    write_file(run + "/tags/mlflow.source.type", "LOCAL");
    write_file(run + "/tags/mlflow.user", "cpp");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STORE EXPERIMENT_NAME COUNT\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) open_run(argv[1], argv[2]);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", elapsed.count() / static_cast<double>(count));
    return 0;
}
