// The machine's state as MLflow's system metrics tell it, under its names
// (what mlflow.system_metrics logs with psutil and NVML), read here from
// /proc, statvfs and NVML:
//   cpu_utilization_percentage        busy share of all CPUs since the last sample
//   system_memory_usage_megabytes     total - available (psutil 7's used), in 10^6 bytes
//   system_memory_usage_percentage    (total - available) / total
//   disk_usage_percentage, disk_usage_megabytes, disk_available_megabytes   of "/"
//   network_receive_megabytes, network_transmit_megabytes   since the first sample, all interfaces
//   gpu_<i>_memory_usage_percentage, gpu_<i>_memory_usage_megabytes,
//   gpu_<i>_utilization_percentage, gpu_<i>_power_usage_watts,
//   gpu_<i>_power_usage_percentage    for each NVIDIA GPU
// NVML (libnvidia-ml.so.1) is loaded when the sampler is made, where it is
// there; where it is not, there are no gpu_ metrics. The GPU code follows
// NVML's documented API; the machines this is tested on have no GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivrel {

class SystemSampler {
public:
    SystemSampler();
    ~SystemSampler();
    SystemSampler(const SystemSampler&) = delete;
    SystemSampler& operator=(const SystemSampler&) = delete;

    // The metrics now, by MLflow's names (without "system/").
    std::vector<std::pair<std::string, double>> sample();

    // How many GPUs NVML tells (0 without NVML).
    int gpus() const;

private:
    struct Gpus;
    std::uint64_t cpu_busy_ = 0, cpu_total_ = 0;
    std::uint64_t received_at_start_ = 0, sent_at_start_ = 0;
    std::unique_ptr<Gpus> gpus_;
};

}  // namespace kivrel
