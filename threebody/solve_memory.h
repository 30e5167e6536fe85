// Memory of the dense solve for G^, checked before the first LAPACK call: OpenBLAS
// reserves a work buffer per thread on its first call and, when that reservation
// fails, retries it for ever instead of reporting it; so the solve must know that
// everything it will take can be had before it starts.
#pragma once

#include <cstddef>
#include <string>

// Work buffer OpenBLAS maps per thread that runs its kernels (BUFFER_SIZE on x86-64,
// 128 MiB). The threads of its pool map theirs when they start; the calling thread maps
// its own on its first call. The pool starts when the library is loaded, before main,
// with OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS, or the core count) threads: a limit
// below what that pool maps stalls the library before any check here can run, so under
// a tight limit set OPENBLAS_NUM_THREADS=1.
const std::size_t blas_buffer_bytes = std::size_t(128) << 20;

// Address space the solve of a D x D complex system with nrhs right-hand sides still
// has to take: the matrix (16 D^2 bytes), the right-hand sides (16 D nrhs), the pivots,
// the buffers of the matrix assembly (16 D (2 nrhs + 1)), blas_buffers work buffers of
// OpenBLAS, a stack for each of omp_threads assembly threads, and 16 MiB for the small
// tables and the libraries' own allocations.
std::size_t solve_memory_bytes(int D, int nrhs, int blas_buffers, int omp_threads);

// Empty when solve_memory_bytes(D, nrhs, blas_buffers, omp_threads) can be had now (a
// reservation of that size succeeds and is given back at once); otherwise the reason,
// one line beginning "Not enough memory".
std::string solve_memory_shortfall(int D, int nrhs, int blas_buffers, int omp_threads);

// Whether bytes of address space can be had now (a reservation of that size succeeds and
// is given back at once).
bool address_space_available(std::size_t bytes);

// Address space the converged solver's solve of a system of D = n N unknowns takes beyond
// solve_memory_bytes(D, n, blas_buffers, threads): the coarse system of Dc unknowns of
// the two-grid iteration with its product A E (D x Dc), its iteration vectors, and per
// assembly thread a row block of n^2 N values and N kernel entries of kernel_bytes each.
std::size_t converged_extra_bytes(int D, int Dc, int n, int N, int threads,
                                  std::size_t kernel_bytes);
