#include "logger/life/run_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kivrel/process.hpp"
#include "logger/life/open_runs.hpp"
#include "logger/life/system_metrics.hpp"
#include "logger/metric_line.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"

namespace kivrel {
namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
    RunWatch watch;
    Clock::time_point next_beat;
    Clock::time_point next_sample;
    std::unique_ptr<SystemSampler> sampler;
};

// Never destroyed: the thread, and a signal handler, may still run while
// the program's statics go at exit.
struct Monitor {
    std::mutex lock;
    std::map<const void*, Watched> runs;
    bool thread_running = false;
    int wake_read = -1, wake_write = -1;
};

Monitor& monitor() {
    static Monitor* state = new Monitor;
    return *state;
}

std::atomic<int> signal_fd{-1};  // where the SIGTERM handler writes; -1: act as the default action
std::atomic<bool> handler_installed{false};

void act_as_default(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Async-signal-safe: a write, or the default action.
void on_sigterm(int signal_number) {
    const int saved = errno;
    const int fd = signal_fd.load();
    if (fd < 0 || ::write(fd, "T", 1) != 1) act_as_default(signal_number);
    errno = saved;
}

void install_sigterm_handler() {
    struct sigaction current {};
    if (handler_installed.load() || ::sigaction(SIGTERM, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;  // the program's own
    struct sigaction ours {};
    ours.sa_handler = on_sigterm;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &ours, nullptr) == 0) handler_installed.store(true);
}

// Puts the default action back, where the handler in place is still ours.
void uninstall_sigterm_handler() {
    if (!handler_installed.exchange(false)) return;
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == on_sigterm) {
        ::signal(SIGTERM, SIG_DFL);
    }
}

void end_runs_and_die() {
    end_open_runs(RunStatus::killed);
    uninstall_sigterm_handler();
    ::signal(SIGTERM, SIG_DFL);
    // The first process of a pid namespace (a container's, `docker stop`)
    // ignores a signal it does not handle: it ends as a shell tells a death
    // by SIGTERM instead.
    if (::getpid() == 1) ::_exit(128 + SIGTERM);
    ::kill(::getpid(), SIGTERM);  // delivered to a thread that doesn't block it: the process ends by it
    for (;;) ::pause();
}

// The largest step logged under `key`.
std::int64_t last_step(const std::string& run_dir, const std::string& key) {
    FILE* file = std::fopen((run_dir + "/metrics/" + key).c_str(), "r");
    if (file == nullptr) return -1;
    char line[128];
    std::int64_t step = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char* last_space = std::strrchr(line, ' ');
        if (last_space != nullptr) step = std::max(step, static_cast<std::int64_t>(std::strtoll(last_space + 1, nullptr, 10)));
    }
    std::fclose(file);
    return step;
}

Clock::time_point after(Clock::time_point from, double seconds) {
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void run_thread() {
    Monitor& m = monitor();
    // Signals go to the program's threads, never to this one.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        Clock::time_point next = Clock::now() + std::chrono::hours(1);
        {
            std::unique_lock<std::mutex> held(m.lock);
            if (m.runs.empty()) {
                m.thread_running = false;
                uninstall_sigterm_handler();
                signal_fd.store(-1);
                held.unlock();
                // A SIGTERM written just before the handler went: its default action.
                char byte = 0;
                while (::read(m.wake_read, &byte, 1) == 1) {
                    if (byte == 'T') act_as_default(SIGTERM);
                }
                return;
            }
            const Clock::time_point now = Clock::now();
            for (auto& [key, watched] : m.runs) {
                RunWatch& watch = watched.watch;
                if ((watch.writer || watch.rank) && now >= watched.next_beat) {
                    const std::int64_t wall_ms = clock_milliseconds();
                    // While paused the run is making progress: now.
                    const std::int64_t logged_ms = !watch.activity            ? wall_ms
                                                   : watch.activity->paused() ? wall_ms
                                                                              : watch.activity->last_logged_ms();
                    if (watch.writer) {
                        watch.writer->beat(wall_ms);
                        watch.writer->progress(logged_ms, watch.activity ? watch.activity->longest_gap_ms() : 0);
                    }
                    if (watch.rank) {
                        watch.rank->beat(wall_ms);
                        watch.rank->progress(logged_ms);
                    }
                    watched.next_beat = after(now, watch.heartbeat_seconds);
                }
                if (watched.sampler && now >= watched.next_sample) {
                    try {
                        watch.system.write(watched.sampler->sample(), clock_milliseconds());
                    } catch (...) {  // NOLINT(bugprone-empty-catch): a sample that can't be written is passed over
                    }
                    watched.next_sample = after(now, watch.system.seconds);
                }
                if (watch.writer || watch.rank) next = std::min(next, watched.next_beat);
                if (watched.sampler) next = std::min(next, watched.next_sample);
            }
        }
        // Rounded up: a wait cut to 0 ms would spin through the last
        // millisecond before each beat.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd woken{m.wake_read, POLLIN, 0};
        if (::poll(&woken, 1, static_cast<int>(std::clamp<long long>(wait, 0, 3'600'000))) > 0) {
            char byte = 0;
            while (::read(m.wake_read, &byte, 1) == 1) {
                if (byte == 'T') end_runs_and_die();
            }
        }
    }
}

void wake() {
    const Monitor& m = monitor();
    if (m.wake_write >= 0) {
        const ssize_t ignored = ::write(m.wake_write, "w", 1);
        (void)ignored;
    }
}

// A forked child has no thread and must not write to its parent's pipe.
void forget_in_child() {
    Monitor& m = monitor();
    new (&m.lock) std::mutex;  // the parent's thread may have held it at the fork
    m.runs.clear();
    m.thread_running = false;
    if (m.wake_read >= 0) ::close(m.wake_read);
    if (m.wake_write >= 0) ::close(m.wake_write);
    m.wake_read = m.wake_write = -1;
    signal_fd.store(-1);
    uninstall_sigterm_handler();
}

}  // namespace

void SystemMetricsSink::write(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t now_ms) {
    char line[max_metric_line];
    const std::int64_t step = next_step++;
    for (const auto& [name, value] : metrics) {
        const std::size_t length = format_metric_line_ms(line, now_ms, value, step);
        append_metric_line(run_dir, prefix + name, std::string_view(line, length), KeyFolders::made);
    }
}

void watch_run(const void* key, RunWatch watch) {
    Monitor& m = monitor();
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, forget_in_child); });
    const std::lock_guard<std::mutex> held(m.lock);
    if (m.wake_read < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no thread: no heartbeat, the default SIGTERM
        m.wake_read = fds[0];
        m.wake_write = fds[1];
    }
    Watched watched;
    const Clock::time_point now = Clock::now();
    watched.next_beat = after(now, watch.heartbeat_seconds);
    if (watch.system.seconds > 0) {
        watched.sampler = std::make_unique<SystemSampler>();
        // A run opened again goes on after the steps its earlier attempts logged.
        watch.system.next_step = std::max(
            watch.system.next_step,
            last_step(watch.system.run_dir, watch.system.prefix + "cpu_utilization_percentage") + 1);
        watched.next_sample = after(now, watch.system.seconds);
    }
    watched.watch = std::move(watch);
    m.runs[key] = std::move(watched);
    signal_fd.store(m.wake_write);
    install_sigterm_handler();
    if (!m.thread_running) {
        m.thread_running = true;
        // Made with every signal blocked, so that none reaches it before it
        // blocks them itself.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread(run_thread).detach();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    } else {
        wake();
    }
}

void unwatch_run(const void* key) {
    Monitor& m = monitor();
    // The watch (the writer's descriptors) goes after the lock is let go.
    std::optional<Watched> gone;
    {
        const std::lock_guard<std::mutex> held(m.lock);
        const auto found = m.runs.find(key);
        if (found == m.runs.end()) return;
        gone = std::move(found->second);
        m.runs.erase(found);
        wake();
    }
}

bool sigterm_handler_installed() { return handler_installed.load(); }

}  // namespace kivrel
