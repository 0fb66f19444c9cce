// kivrel: records ML experiments and runs as files in MLflow's local
// file-store layout. One header for C++ users:
//
//   kivrel::LocalLogger logger("mlruns", "my-experiment", "run-1", "train.cpp");
//   logger.log_param("lr", "0.1");
//   logger.log_metric("loss", 0.25, 10);
//
// Errors are standard exceptions: std::runtime_error with a message that
// names the path (kivrel::FileError, with the std::error_code that says why,
// where a file could not be opened, made or written), and
// std::filesystem::filesystem_error from the file system.
#pragma once

#include "errors.hpp"
#include "experiments.hpp"
#include "job.hpp"
#include "liveness.hpp"
#include "local_logger.hpp"
#include "process.hpp"
#include "rewind.hpp"
#include "run.hpp"
#include "run_status.hpp"
#include "run_view.hpp"
#include "run_id.hpp"
#include "runs.hpp"
#include "uuid.hpp"
// For readers of a store (kivrel-sync is one): its files opened without
// following links, a run's files as they stand, its metric files read back,
// a file copied whole.
#include "file_copy.hpp"
#include "file_descriptor.hpp"
#include "metric_samples.hpp"
#include "open_beneath.hpp"
#include "run_scan.hpp"
#include "temporary_name.hpp"
