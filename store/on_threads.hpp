// Work on many run folders at once: a read of a folder waits on system
// calls (on NFS, a round trip each), and several in flight finish sooner.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace kivrel {

// Calls work(i) for each i below `count`, on up to `threads` threads (the
// caller's among them), no fewer than 16 items a thread: a thread started
// for less costs more than it saves.
template <typename Work>
void on_threads(std::size_t count, unsigned threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    const auto take = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    };
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count / 16)));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(take);
    take();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace kivrel
