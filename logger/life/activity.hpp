// What a run's logging tells of its rhythm, shared between the run (which
// notes each value it logs, at the cost of a few atomic operations) and the
// library's thread (which turns it into the run's progress file at each
// heartbeat): when the run last logged, the longest gap between values
// outside pauses, and whether it is paused (validation, a checkpoint, an
// evaluation), when no gap counts and the run is making progress.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivrel {

class RunActivity {
public:
    explicit RunActivity(std::int64_t opened_ms) : last_ms_(opened_ms) {}

    void logged(std::int64_t now_ms) {
        const std::int64_t before = last_ms_.exchange(now_ms, std::memory_order_relaxed);
        if (pauses_.load(std::memory_order_relaxed) != 0) return;
        const std::int64_t gap = now_ms - before;
        if (gap > longest_gap_ms_.load(std::memory_order_relaxed)) longest_gap_ms_.store(gap, std::memory_order_relaxed);
    }
    // Pauses nest (an evaluation inside a checkpoint's save); the gap
    // after the last one ends starts from its end.
    void pause() { pauses_.fetch_add(1, std::memory_order_relaxed); }
    // A resume without its pause (a framework's hook that fires alone)
    // changes nothing: a count below zero would read as paused for good.
    void resume(std::int64_t now_ms) {
        int pauses = pauses_.load(std::memory_order_relaxed);
        while (pauses > 0 && !pauses_.compare_exchange_weak(pauses, pauses - 1, std::memory_order_relaxed)) {
        }
        if (pauses == 1) last_ms_.store(now_ms, std::memory_order_relaxed);
    }

    bool paused() const { return pauses_.load(std::memory_order_relaxed) != 0; }
    std::int64_t last_logged_ms() const { return last_ms_.load(std::memory_order_relaxed); }
    std::int64_t longest_gap_ms() const { return longest_gap_ms_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> last_ms_;
    std::atomic<std::int64_t> longest_gap_ms_{0};
    std::atomic<int> pauses_{0};
};

}  // namespace kivrel
