// Memory check of the dense solve: what it counts, and that it refuses what the
// process cannot map (an absurd size, or a size beyond an address-space limit) while it
// accepts what fits.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "threebody/solve_memory.h"

namespace {

// Address space of this process in bytes (VmSize of /proc/self/status).
std::size_t address_space_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

bool sanitized()
{
    const char* flag = std::getenv("PIPIDECAY_SANITIZED");
    return flag != nullptr && flag[0] == '1';
}

const std::size_t MiB = std::size_t(1) << 20;

}  // namespace

// The matrix, the right-hand sides and every BLAS buffer and thread stack are in the
// count; each grows it by at least its own size.
TEST(SolveMemory, CountsMatrixBuffersAndStacks)
{
    const int D = 3005;
    const std::size_t base = solve_memory_bytes(D, 5, 0, 0);
    EXPECT_GE(base, 16.0 * D * D + 16.0 * D * 5);
    EXPECT_LE(base, 16.0 * D * D + 16.0 * D * 16 + 32 * MiB);
    EXPECT_EQ(solve_memory_bytes(D, 5, 3, 0) - base, 3 * blas_buffer_bytes);
    EXPECT_GE(solve_memory_bytes(D, 5, 0, 4) - base, 4 * 64 * 1024u);
    EXPECT_GT(solve_memory_bytes(2 * D, 5, 0, 0), 4 * (base - 32 * MiB));
}

TEST(SolveMemory, RefusesWhatCannotBeMapped)
{
    EXPECT_EQ(solve_memory_shortfall(601, 1, 1, 2), "");
    // 2e6 x 2e6 complex numbers, 64 TB: more than any machine maps.
    const std::string why = solve_memory_shortfall(2000000, 5, 1, 2);
    EXPECT_EQ(why.rfind("Not enough memory", 0), 0u) << why;
    EXPECT_NE(why.find("dimension 2000000"), std::string::npos) << why;
}

// Under an address-space limit 400 MB above what the process holds: the five-channel
// solve with one BLAS buffer (about 280 MB) fits, the same with two more buffers (about
// 540 MB) does not, nor does a doubled grid (about 1.2 GB).
TEST(SolveMemory, FollowsAnAddressSpaceLimit)
{
    if (sanitized()) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    EXPECT_EXIT(
        {
            struct rlimit limit;
            limit.rlim_cur = address_space_bytes() + 400 * MiB;
            limit.rlim_max = limit.rlim_cur;
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
            if (!solve_memory_shortfall(3005, 5, 1, 0).empty()) _exit(11);
            if (solve_memory_shortfall(3005, 5, 3, 0).empty()) _exit(12);
            if (solve_memory_shortfall(6010, 5, 1, 0).empty()) _exit(13);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}
