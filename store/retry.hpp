// A system call retried while a signal interrupts it: a Python program's
// signal handlers (SIGINT, timers) must never turn into a failed write.
#pragma once

#include <cerrno>

namespace kivrel {

// Calls `call` until it returns something other than -1 with errno EINTR,
// and returns that.
template <class Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

}  // namespace kivrel
