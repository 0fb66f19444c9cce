#include "kivrel/job.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "kivrel/run_id.hpp"
#include "store/sha256.hpp"

namespace kivrel {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::optional<int> number(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The first of the variables that holds a number.
std::optional<int> first_number(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const auto value = number(variable(name))) return value;
    }
    return std::nullopt;
}

std::optional<int> attempt_from(const char* restart_count) {
    const auto restarts = number(variable(restart_count));
    return restarts ? std::optional<int>(*restarts + 1) : std::optional<int>(1);
}

// Fields joined by NUL, which no variable's value holds: "a", "b\0c" and
// "a\0b", "c" can't give one key.
std::string joined(std::initializer_list<std::string> fields) {
    std::string key;
    for (const std::string& field : fields) {
        if (!key.empty()) key += '\0';
        key += field;
    }
    return key;
}

}  // namespace

std::optional<JobIdentity> current_job() {
    if (const std::string id = variable(run_id_variable); !id.empty()) return JobIdentity{"kivrel", id, std::nullopt};
    if (const std::string job = variable("SLURM_JOB_ID"); !job.empty()) {
        const std::string array_job = variable("SLURM_ARRAY_JOB_ID");
        const std::string task = variable("SLURM_ARRAY_TASK_ID");
        const std::string which = array_job.empty() ? job : array_job + "_" + task;
        // Each srun of a job is a step of its own, whose ranks share a run;
        // the first keeps the job's run (as a job of one step has it).
        const std::optional<int> step = number(variable("SLURM_STEP_ID"));
        if (step && *step > 0) {
            return JobIdentity{"slurm", joined({"slurm", variable("SLURM_CLUSTER_NAME"), which, "step", std::to_string(*step)}),
                               attempt_from("SLURM_RESTART_COUNT")};
        }
        return JobIdentity{"slurm", joined({"slurm", variable("SLURM_CLUSTER_NAME"), which}),
                           attempt_from("SLURM_RESTART_COUNT")};
    }
    if (const std::string job = variable("PBS_JOBID"); !job.empty()) {
        return JobIdentity{"pbs", joined({"pbs", job}), std::nullopt};
    }
    if (const std::string job = variable("LSB_JOBID"); !job.empty()) {
        return JobIdentity{"lsf", joined({"lsf", variable("LSB_SUB_HOST"), job, variable("LSB_JOBINDEX")}),
                           std::nullopt};
    }
    // torchrun's own default id is "none", the same for every job that
    // names none: no id at all.
    if (const std::string id = variable("TORCHELASTIC_RUN_ID"); !id.empty() && id != "none") {
        return JobIdentity{"torchelastic", joined({"torchelastic", variable("MASTER_ADDR"), id}),
                           attempt_from("TORCHELASTIC_RESTART_COUNT")};
    }
    return std::nullopt;
}

std::optional<std::string> job_run_id() {
    const auto job = current_job();
    if (!job) return std::nullopt;
    if (job->scheduler == "kivrel") return job->key;
    return as_text_run_id(sha256_hex(std::string("kivrel job run", 14) + '\0' + job->key, 16));
}

Ranks ranks_from_environment() {
    Ranks ranks;
    ranks.rank = first_number({"RANK", "PMI_RANK", "OMPI_COMM_WORLD_RANK", "PMIX_RANK", "SLURM_PROCID"}).value_or(0);
    ranks.local_rank =
        first_number({"LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID"}).value_or(0);
    ranks.world_size = first_number({"WORLD_SIZE", "PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "SLURM_NTASKS"}).value_or(1);
    return ranks;
}

}  // namespace kivrel
