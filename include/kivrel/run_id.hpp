// The ids of the runs that kivrel::Run makes.
#pragma once

#include <string>
#include <string_view>

namespace kivrel {

// A new run id: 32 lower-case hex digits, the layout of MLflow's own run ids,
// so that a database target keeps it (its run-id columns hold 32 characters)
// and MLflow's calls find the run there by the id the training printed.
// The digits follow RFC 9562's version 7: 48 bits of Unix milliseconds, then
// 74 random bits from the kernel. Runs made later sort later, which puts a
// sync's new rows at the right edge of the target's run-id indexes instead of
// all over them. Throws std::system_error where no entropy can be read.
std::string draw_run_id();

// `hex` (lower-case hex digits) as a run id that every reader of meta.yaml
// takes for text: one of digits alone would be read back as a number by a
// YAML reader, so its first digit becomes a letter.
std::string as_text_run_id(std::string hex);

}  // namespace kivrel
