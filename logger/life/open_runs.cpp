#include "logger/life/open_runs.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace kivrel {
namespace {

// Recursive: ending a run takes it out of the list, with the lock held, so
// that no other thread destroys a run while it is being ended.
std::recursive_mutex lock;
std::vector<Run*>& runs() {
    static std::vector<Run*>* open = new std::vector<Run*>;  // never destroyed: a handler may run at exit
    return *open;
}
std::terminate_handler program_handler = nullptr;

// A forked child holds its parent's runs in memory, not their ends.
void forget_in_child() { runs().clear(); }

void end_then_terminate() {
    end_open_runs(RunStatus::failed);
    (program_handler != nullptr ? program_handler : std::abort)();
    std::abort();  // a terminate handler must not return
}

// std::exit, and a return from main: the runs the program left open end as
// its status says. (Python's own exit has ended its runs by then.)
void end_at_exit(int status, void*) { end_open_runs(status == 0 ? RunStatus::finished : RunStatus::failed); }

}  // namespace

void add_open_run(Run* run) {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(nullptr, nullptr, forget_in_child);
        ::on_exit(end_at_exit, nullptr);
    });
    const std::lock_guard<std::recursive_mutex> held(lock);
    // In front of whichever handler the program has now, also one it set
    // after an earlier run opened: that one then runs after ours.
    if (std::get_terminate() != end_then_terminate) program_handler = std::set_terminate(end_then_terminate);
    runs().push_back(run);
}

void remove_open_run(Run* run) {
    const std::lock_guard<std::recursive_mutex> held(lock);
    auto& open = runs();
    open.erase(std::remove(open.begin(), open.end(), run), open.end());
}

void end_open_runs(RunStatus status) noexcept {
    const std::lock_guard<std::recursive_mutex> held(lock);
    // Ending a run takes it out of the list: work on a copy.
    const std::vector<Run*> open = runs();
    for (Run* run : open) {
        try {
            run->end(status);
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more can be recorded of that run
        }
    }
}

}  // namespace kivrel
