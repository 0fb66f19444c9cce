// kivrel: records ML experiments and runs as files in MLflow's local
// file-store layout. One header for C++ users.
#pragma once

#include "logger/local_logger.hpp"
#include "store/experiments.hpp"
#include "store/identifiers.hpp"
#include "store/runs.hpp"
