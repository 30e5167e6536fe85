// Memory of the dense solve for G^, checked before the first LAPACK call: OpenBLAS
// reserves a work buffer per thread on its first call and, when that reservation
// fails, retries it for ever instead of reporting it; so the solve must know that
// everything it will take can be had before it starts.
#pragma once

#include <cstddef>
#include <string>

// Work buffer OpenBLAS maps per thread that runs a level-3 kernel (its BUFFER_SIZE on
// x86-64, 128 MiB), taken on the thread's first call.
const std::size_t blas_buffer_bytes = std::size_t(128) << 20;

// Address space the solve of a D x D complex system with nrhs right-hand sides takes:
// the matrix (16 D^2 bytes), the right-hand sides (16 D nrhs), the pivots, the buffers
// of the matrix assembly, blas_threads work buffers of OpenBLAS, and for each of
// omp_threads assembly threads its stack and a malloc arena.
std::size_t solve_memory_bytes(int D, int nrhs, int blas_threads, int omp_threads);

// Empty when solve_memory_bytes(D, nrhs, blas_threads, omp_threads) can be had now (a
// reservation of that size succeeds and is given back at once); otherwise the reason,
// one line beginning "Not enough memory".
std::string solve_memory_shortfall(int D, int nrhs, int blas_threads, int omp_threads);
