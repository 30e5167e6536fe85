// Stopping a long precomputation from outside: a check its stages and loops ask now and
// then, and the exception that ends it.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

// Thrown by a precomputation whose stop check said so.
class ComputationInterrupted : public std::runtime_error {
public:
    ComputationInterrupted() : std::runtime_error("the precomputation was interrupted") {}
};

// Whether to stop. Called from any thread of the computation, so it must be thread-safe
// and cheap (an atomic load, say). Empty: never.
using StopCheck = std::function<bool()>;

// Throws ComputationInterrupted when check says to stop (between stages).
inline void stop_if_asked(const StopCheck& check)
{
    if (check && check()) throw ComputationInterrupted();
}

// The check as the threads of one parallel loop see it: once a thread has seen it true,
// hit() is true for all, and the remaining iterations are skipped (the loop itself cannot
// be left early under OpenMP); the exception is thrown after the loop.
class StopFlag {
public:
    explicit StopFlag(const StopCheck* check) : check_(check) {}
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;
    // True once the check has said to stop (asks it when it has not yet).
    bool poll()
    {
        if (hit_.load(std::memory_order_relaxed)) return true;
        if (check_ != nullptr && *check_ && (*check_)()) {
            hit_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    bool hit() const { return hit_.load(std::memory_order_relaxed); }
    // Throws ComputationInterrupted when the check said to stop during the loop.
    void rethrow() const
    {
        if (hit()) throw ComputationInterrupted();
    }

private:
    const StopCheck* check_;
    std::atomic<bool> hit_{false};
};
