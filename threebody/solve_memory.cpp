/*
 * Adds up the bytes a solve will take and tests the total with a trial reservation. The sums go
 * through add_product, which stays at the largest size_t instead of wrapping, so an overflowing
 * total fails the trial rather than passing as a small one. solve_memory_shortfall joins both
 * steps, while converged_extra_bytes covers only the addition, which its caller adds to
 * solve_memory_bytes.
 */
#include "threebody/solve_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <limits>
#include <sstream>

namespace {

const std::size_t MiB = std::size_t(1) << 20;

// Assembly tables of O(nodes) kernel pieces and libraries' small allocations.
const std::size_t fixed_margin = 16 * MiB;

// Stack of a new thread: the soft stack limit, as glibc takes it (8 MiB when unlimited).
std::size_t thread_stack_bytes()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 8 * MiB;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// a * b + c without overflow (saturating).
std::size_t add_product(std::size_t c, std::size_t a, std::size_t b)
{
    const std::size_t top = std::numeric_limits<std::size_t>::max();
    // Dividing avoids forming a * b, which could wrap. If top were 255, then c = 250, a = 2, b = 3
    // gives 5 / 2 = 2 < 3, so top is returned.
    if (a != 0 && b > (top - c) / a) return top;
    return c + a * b;
}

}  // namespace

std::size_t solve_memory_bytes(int D, int nrhs, int blas_buffers, int omp_threads)
{
    const std::size_t d = D > 0 ? static_cast<std::size_t>(D) : 0;
    const std::size_t r = nrhs > 0 ? static_cast<std::size_t>(nrhs) : 0;
    const std::size_t blas = blas_buffers > 0 ? static_cast<std::size_t>(blas_buffers) : 0;
    const std::size_t omp = omp_threads > 0 ? static_cast<std::size_t>(omp_threads) : 0;
    std::size_t bytes = fixed_margin;
    bytes = add_product(bytes, 16 * d, d);             // system matrix
    bytes = add_product(bytes, 16 * d, r);             // right-hand sides / solutions
    bytes = add_product(bytes, 4, d);                  // pivots
    bytes = add_product(bytes, 16 * d, 2 * r + 1);     // couplings, kernel at ssub, t^
    bytes = add_product(bytes, blas_buffer_bytes, blas);
    bytes = add_product(bytes, thread_stack_bytes(), omp);
    return bytes;
}

bool address_space_available(std::size_t bytes)
{
    // The pages are never touched, so this tests address space and not free RAM, and the answer
    // holds only for the moment of the call. A request of zero bytes makes mmap fail and yields
    // false.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, bytes);
    return true;
}

std::size_t converged_extra_bytes(int D, int Dc, int n, int N, int threads,
                                  std::size_t kernel_bytes)
{
    const std::size_t d = D > 0 ? static_cast<std::size_t>(D) : 0;
    const std::size_t dc = Dc > 0 ? static_cast<std::size_t>(Dc) : 0;
    const std::size_t ch = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t nodes = N > 0 ? static_cast<std::size_t>(N) : 0;
    const std::size_t t = threads > 0 ? static_cast<std::size_t>(threads) : 0;
    std::size_t bytes = 0;
    bytes = add_product(bytes, 16 * d, dc);                  // A E
    bytes = add_product(bytes, 16 * dc, dc);                 // coarse LU
    bytes = add_product(bytes, 16 * 4 * ch, d + dc);         // iteration vectors
    // For n = 2, N = 100 and entries of 144 bytes: 6400 + 14400 = 20800 bytes per thread.
    const std::size_t per_thread = add_product(add_product(0, 16 * ch * ch, nodes), kernel_bytes, nodes);
    bytes = add_product(bytes, per_thread, t);
    return bytes;
}

std::string solve_memory_shortfall(int D, int nrhs, int blas_buffers, int omp_threads)
{
    const std::size_t bytes = solve_memory_bytes(D, nrhs, blas_buffers, omp_threads);
    if (address_space_available(bytes)) return std::string();
    std::ostringstream why;
    // The total is rounded up to whole MiB; 16.0 makes the matrix size a double product, so D * D
    // cannot overflow int.
    why << "Not enough memory for the solve of dimension " << D << " with " << nrhs
        << " right-hand sides: it needs " << (bytes + MiB - 1) / MiB << " MB (matrix "
        << (16.0 * D * D / MiB) << " MB, " << blas_buffers << " BLAS work buffers of "
        << blas_buffer_bytes / MiB << " MB)";
    return why.str();
}
