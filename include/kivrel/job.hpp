// A training job as its scheduler tells it, in the environment: which job
// this process belongs to, and which of its processes (ranks) it is.
//
//   kivrel::Run run("mlruns", "llm", kivrel::RunOptions{.run_id = kivrel::job_run_id().value_or("")});
//
// Every rank and every requeue of one job derive the same run id, so they
// all open one run; jobs of two clusters never derive the same one.
#pragma once

#include <optional>
#include <string>

namespace kivrel {

// The variable of ours that names the run id outright, over any scheduler's.
inline constexpr const char* run_id_variable = "KIVREL_RUN_ID";

struct JobIdentity {
    std::string scheduler;       // "kivrel", "slurm", "pbs", "lsf", "torchelastic"
    std::string key;             // what identifies the job, with its cluster
    std::optional<int> attempt;  // 1 for the first, 2 after one requeue; none where the scheduler can't tell
};

// From, in this order: KIVREL_RUN_ID (the run id itself); Slurm (its
// cluster, then the job id, or the array job id and task id, and the step
// from the second srun of a job on (SLURM_STEP_ID above 0); the attempt
// from SLURM_RESTART_COUNT); PBS (PBS_JOBID, which names its server); LSF
// (LSB_JOBID, LSB_JOBINDEX and the submission host); torchrun /
// TorchElastic (TORCHELASTIC_RUN_ID but its default "none", with the
// rendezvous host; the attempt from TORCHELASTIC_RESTART_COUNT). None
// outside a job.
std::optional<JobIdentity> current_job();

// The run id of the current job: KIVREL_RUN_ID as it is, else 32 lower-case
// hexadecimal digits (as MLflow's ids are) of the SHA-256 of the job's key.
// None outside a job.
std::optional<std::string> job_run_id();

struct Ranks {
    int rank = 0;        // global: RANK, PMI_RANK, OMPI_COMM_WORLD_RANK, PMIX_RANK, SLURM_PROCID
    int local_rank = 0;  // on this node: LOCAL_RANK, OMPI_COMM_WORLD_LOCAL_RANK, MPI_LOCALRANKID, SLURM_LOCALID
    int world_size = 1;  // WORLD_SIZE, PMI_SIZE, OMPI_COMM_WORLD_SIZE, SLURM_NTASKS
};

// This process's ranks, from the first of those variables that is set
// (a process of no job is rank 0 of 1).
Ranks ranks_from_environment();

}  // namespace kivrel
