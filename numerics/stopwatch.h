// Wall-clock seconds since a point in time (steady clock), for timings and benchmarks.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}
