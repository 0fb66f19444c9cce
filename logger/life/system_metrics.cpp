/*
 * Gathers CPU, memory, root disk, network and GPU figures into one list of name and value pairs.
 * The constructor loads the GPU library and takes the first readings of the cumulative CPU and
 * network counters, and sample() then reads everything afresh and reports against them. The CPU
 * reading is replaced at each sample, so its share covers the time since the previous call, while
 * the network reading stays that of construction. Since sample() changes this state without a
 * lock, calls on one sampler must not overlap.
 */
#include "logger/life/system_metrics.hpp"

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivrel {
namespace {

// Cumulative counts since boot, so only the difference of two readings gives a current load.
struct CpuTimes {
    std::uint64_t busy = 0, total = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq
// steal ... ; idle and iowait are the time the CPUs had nothing to run, as
// psutil counts them.
CpuTimes cpu_times() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    CpuTimes times;
    std::uint64_t value = 0;
    // Stops after steal: the guest times that follow are already contained in user and nice, and
    // would count twice. With "100 0 50 800 50 0 0 0" total is 1000 and busy 150. An unreadable
    // file leaves both at 0.
    for (int field = 0; field < 8 && stat >> value; ++field) {
        times.total += value;
        if (field != 3 && field != 4) times.busy += value;
    }
    return times;
}

struct Memory {
    // A field that /proc/meminfo lacks stays 0, which used_memory() takes as missing for
    // available. The cached field is the sum of Cached and SReclaimable.
    double total = 0, free = 0, available = 0, buffers = 0, cached = 0;  // bytes
};

Memory memory() {
    std::ifstream info("/proc/meminfo");
    Memory m;
    std::string name;
    double kib = 0;
    std::string unit;
    while (info >> name >> kib) {
        // Takes the rest of the line, since some entries, such as the HugePages counts, have no
        // unit; reading a unit with >> would swallow the next entry's name.
        std::getline(info, unit);
        const double bytes = kib * 1024;
        if (name == "MemTotal:") m.total = bytes;
        else if (name == "MemFree:") m.free = bytes;
        else if (name == "MemAvailable:") m.available = bytes;
        else if (name == "Buffers:") m.buffers = bytes;
        else if (name == "Cached:" || name == "SReclaimable:") m.cached += bytes;
    }
    return m;
}

// What psutil (7, which MLflow's system metrics read) calls used: total
// less available, as `free` shows it; where MemAvailable is missing (before
// Linux 3.14), zero or past the total (a container's distorted figures),
// the older estimate of free, buffers and cache.
double used_memory(const Memory& m) {
    if (m.available > 0 && m.available <= m.total) return m.total - m.available;
    const double used = m.total - m.free - m.buffers - m.cached;
    // Distorted figures can push the estimate below zero: total 100, free 50, buffers 10 and
    // cached 45 give -5, so 50 is returned instead.
    return used >= 0 ? used : m.total - m.free;
}

// Bytes received and sent over every interface, as /proc/net/dev counts them.
std::pair<std::uint64_t, std::uint64_t> network_bytes() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::uint64_t received = 0, sent = 0;
    while (std::getline(dev, line)) {
        const std::size_t colon = line.find(':');
        // The two heading lines have no colon and are passed over.
        if (colon == std::string::npos) continue;
        // Split at the colon, not at a space, because the first count may follow the name
        // directly, as in "eth0:123".
        std::istringstream fields(line.substr(colon + 1));
        // Eight receive columns come before the first transmit column, so index 0 is bytes
        // received and index 8 bytes sent. Columns that can't be read count as 0.
        std::uint64_t values[9] = {};
        for (std::uint64_t& value : values) fields >> value;
        received += values[0];
        sent += values[8];
    }
    return {received, sent};
}

}  // namespace

// NVML's documented C API, loaded at run time: no link-time dependency on a
// library that machines without an NVIDIA driver don't have.
struct SystemSampler::Gpus {
    using Device = void*;
    // NVML writes through pointers to this struct and MemoryInfo, so the order and types of their
    // fields must match its C declarations.
    struct Utilization {
        unsigned int gpu, memory;
    };
    struct MemoryInfo {
        unsigned long long total, free, used;
    };
    void* library = nullptr;
    // Each pointer stays null where the library or its symbol is missing, so each is checked
    // before a call. NVML returns 0 for success.
    int (*shutdown)() = nullptr;
    int (*utilization)(Device, Utilization*) = nullptr;
    int (*memory_info)(Device, MemoryInfo*) = nullptr;
    int (*power)(Device, unsigned int*) = nullptr;
    int (*power_limit)(Device, unsigned int*) = nullptr;
    std::vector<Device> devices;

    Gpus() {
        library = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        const auto symbol = [&](const char* name) { return ::dlsym(library, name); };
        const auto init = reinterpret_cast<int (*)()>(symbol("nvmlInit_v2"));
        const auto count = reinterpret_cast<int (*)(unsigned int*)>(symbol("nvmlDeviceGetCount_v2"));
        const auto handle = reinterpret_cast<int (*)(unsigned int, Device*)>(symbol("nvmlDeviceGetHandleByIndex_v2"));
        shutdown = reinterpret_cast<int (*)()>(symbol("nvmlShutdown"));
        utilization = reinterpret_cast<int (*)(Device, Utilization*)>(symbol("nvmlDeviceGetUtilizationRates"));
        memory_info = reinterpret_cast<int (*)(Device, MemoryInfo*)>(symbol("nvmlDeviceGetMemoryInfo"));
        power = reinterpret_cast<int (*)(Device, unsigned int*)>(symbol("nvmlDeviceGetPowerUsage"));
        power_limit = reinterpret_cast<int (*)(Device, unsigned int*)>(symbol("nvmlDeviceGetEnforcedPowerLimit"));
        unsigned int n = 0;
        if (init == nullptr || count == nullptr || handle == nullptr || init() != 0 || count(&n) != 0) {
            shutdown = nullptr;
            return;
        }
        for (unsigned int i = 0; i < n; ++i) {
            Device device = nullptr;
            // A device without a handle is left out, so the number in a metric's name is the
            // position in this list: if the second of three fails, the third is reported as
            // gpu_1_.
            if (handle(i, &device) == 0) devices.push_back(device);
        }
    }
    ~Gpus() {
        // Must come before dlclose, which may unmap the code this pointer leads to.
        if (shutdown != nullptr) shutdown();
        if (library != nullptr) ::dlclose(library);
    }

    void sample(std::vector<std::pair<std::string, double>>& out) const {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string name = "gpu_" + std::to_string(i) + "_";
            MemoryInfo memory{};
            if (memory_info != nullptr && memory_info(devices[i], &memory) == 0 && memory.total > 0) {
                out.emplace_back(name + "memory_usage_percentage", 100.0 * memory.used / memory.total);
                out.emplace_back(name + "memory_usage_megabytes", memory.used / 1e6);
            }
            Utilization rates{};
            if (utilization != nullptr && utilization(devices[i], &rates) == 0) {
                out.emplace_back(name + "utilization_percentage", rates.gpu);
            }
            unsigned int milliwatts = 0, limit = 0;
            if (power != nullptr && power(devices[i], &milliwatts) == 0) {
                out.emplace_back(name + "power_usage_watts", milliwatts / 1000.0);
                if (power_limit != nullptr && power_limit(devices[i], &limit) == 0 && limit > 0) {
                    // Both figures are in milliwatts, so the unit cancels out: 150000 of 300000
                    // gives 50 percent, next to 150 watts above.
                    out.emplace_back(name + "power_usage_percentage", 100.0 * milliwatts / limit);
                }
            }
        }
    }
};

SystemSampler::SystemSampler() : gpus_(std::make_unique<Gpus>()) {
    const CpuTimes cpu = cpu_times();
    cpu_busy_ = cpu.busy;
    cpu_total_ = cpu.total;
    std::tie(received_at_start_, sent_at_start_) = network_bytes();
}

// Defined here, where Gpus is complete, because unique_ptr can't delete the type that the header
// only declares.
SystemSampler::~SystemSampler() = default;

int SystemSampler::gpus() const { return static_cast<int>(gpus_->devices.size()); }

std::vector<std::pair<std::string, double>> SystemSampler::sample() {
    std::vector<std::pair<std::string, double>> out;
    const CpuTimes cpu = cpu_times();
    // Without a newer total there is no interval to divide by, and the metric is left out. From
    // busy 150 of 1000 to 180 of 1100, the share is 30 percent.
    if (cpu.total > cpu_total_) {
        out.emplace_back("cpu_utilization_percentage",
                         100.0 * static_cast<double>(cpu.busy - cpu_busy_) / static_cast<double>(cpu.total - cpu_total_));
    }
    cpu_busy_ = cpu.busy;
    cpu_total_ = cpu.total;

    const Memory m = memory();
    if (m.total > 0) {
        out.emplace_back("system_memory_usage_megabytes", used_memory(m) / 1e6);
        out.emplace_back("system_memory_usage_percentage", 100.0 * (m.total - m.available) / m.total);
    }

    struct statvfs disk;
    if (::statvfs("/", &disk) == 0) {
        const double block = static_cast<double>(disk.f_frsize);
        const double used = (static_cast<double>(disk.f_blocks) - static_cast<double>(disk.f_bfree)) * block;
        const double available = static_cast<double>(disk.f_bavail) * block;
        // Blocks reserved for root are neither used nor available, so the share is of what
        // ordinary users can fill: of 100 blocks with 20 free and 15 available, 80 / 95 gives
        // about 84 percent.
        if (used + available > 0) out.emplace_back("disk_usage_percentage", 100.0 * used / (used + available));
        out.emplace_back("disk_usage_megabytes", used / 1e6);
        out.emplace_back("disk_available_megabytes", available / 1e6);
    }

    const auto [received, sent] = network_bytes();
    // Counted from the sampler's construction, not from the previous sample, so the value is a
    // running total.
    out.emplace_back("network_receive_megabytes", static_cast<double>(received - received_at_start_) / 1e6);
    out.emplace_back("network_transmit_megabytes", static_cast<double>(sent - sent_at_start_) / 1e6);

    gpus_->sample(out);
    return out;
}

}  // namespace kivrel
