// Fast solution of the integral equation for G^, writing the same tables as one
// GhatLinv call per channel (to within rounding): the system matrix, which does not
// depend on the source channel, is built once (in parallel, kernel pieces shared
// between channel pairs), factored once with LAPACK zgetrf and solved for all source
// channels at once with zgetrs. Memory: one D x D complex matrix (16 D^2 bytes,
// D = channels x nodes) plus buffers of O(D) and O(channels^2 N).
//
// Typical use, after the grid (ngauss, xgauss, wgauss), ssub, the pi-pi constants and
// the parameter space of amp are set:
//     if (GhatSolveAll(amp, Imax, Lmax, 0.949) != 0) { /* 1: out of memory, 2: refused */ }
#pragma once

#include <complex>
#include <functional>
#include <vector>

#include "numerics/interrupt.h"

class ThreebodyAmp;

// Solves for every channel of (Imax, Lmax) (the enumeration of parameterspace3b with
// the charges 1, -1, 0) as source and writes svec_struct and the blocks [I][L] of
// GLvecre_struct / GLvecim_struct; rows of non-channels are not touched. Returns 0
// (also for an empty channel list: nothing to solve), 1 when the memory of the solve
// cannot be had (solve_memory_shortfall, checked before anything is allocated) or the
// system matrix cannot be allocated, 2 when the case is refused: Imax or Lmax above 7, ngauss outside
// 1..4099, more than 9 channels. After 1 or 2 the tables are untouched.
int GhatSolveAll(const ThreebodyAmp& amp, int Imax, int Lmax, double M);

// The same solve for the n channels (Ilist[1..n], Llist[1..n]) on the grid of amp, into a
// caller-owned buffer instead of the tables: solutions[c D + (k-1) N + (i-1)] is G^ of
// component k at node i for the source channel c + 1 (c = 0..n-1), D = n N. Returns 0 (an
// empty list or grid gives no solutions) or 1 when the system matrix cannot be allocated.
// progress, when set, is told the fraction of the work done (by the usual proportions of
// assembly and factorisation) and the stage that starts. stop, when set, is asked within
// the assembly and before the factorisation (which cannot be stopped once it runs);
// when it says so, ComputationInterrupted is thrown.
using SolveProgress = std::function<void(double fraction, const char* stage)>;
int solve_ghat(const ThreebodyAmp& amp, int n, const int* Ilist, const int* Llist, double M,
               std::vector<std::complex<double>>& solutions,
               const SolveProgress& progress = SolveProgress(),
               const StopCheck& stop = StopCheck());

// Threads of the matrix assembly (OpenMP) and of the factorisation (OpenBLAS): threads
// of each, at most the CPUs of the affinity mask; threads <= 0 sets the defaults of
// numerics/threads.h (CPUs of the affinity mask and cgroup quota, OMP_NUM_THREADS and
// OPENBLAS_NUM_THREADS honoured but capped, the LU on the idle CPUs, at most 8). G^
// does not depend on it beyond rounding.
void set_solver_threads(int threads);

// Threads the factorisation will use (OpenBLAS's current setting; 1 with another LAPACK).
int solver_blas_threads();

// Work buffers OpenBLAS still has to map for a factorisation on solver_blas_threads()
// threads: the calling thread's, and one per thread beyond its running pool (whose
// threads mapped theirs when they started); solver_blas_threads() with another LAPACK.
int blas_buffers_to_map();

// --- building blocks, also used by the reference path and the tests ---

// Element delta - 2 w c dK of the system matrix: 2 w formed as w + w, the product
// c dK a full complex product.
inline std::complex<double> system_element(double delta, double w, std::complex<double> c,
                                           std::complex<double> dK)
{
    const double w2 = w + w;
    const std::complex<double> p = c * dK;
    return std::complex<double>(delta - w2 * p.real(), -(w2 * p.imag()));
}

// Fills a (row-major, D x D with D = n ngauss, element (r, q) at r D + q) with the
// system matrix of the n channels (Ilist[1..n], Llist[1..n]); element for element the
// same numbers as ThreebodyAmp::mat.
// stop, when set, is asked once per row block; when it says so the remaining rows are
// skipped and ComputationInterrupted is thrown.
void assemble_system_matrix(const ThreebodyAmp& amp, int n, const int* Ilist,
                            const int* Llist, double M, std::complex<double>* a,
                            const StopCheck& stop = StopCheck());

// Solves A X = B in place: a is A row-major (overwritten by the LU factors of its
// transpose), b holds the nrhs right-hand sides column after column (D each) and is
// overwritten by the solutions. Returns the LAPACK info of the factorisation (> 0: an
// exactly zero pivot; the solutions then hold infinities or NaN, as the inverse would).
int solve_row_major(int D, std::complex<double>* a, int nrhs, std::complex<double>* b);

// Writes the solution for the source (I, L): svec_struct[1..N] = xgauss and, for each
// channel k = 1..n, G^_k(s_i) = G[(k-1) N + (i-1)] into GLvec{re,im}_struct
// [I][L][Ilist[k]][Llist[k]][i], i = 1..N. Element 0 of every row is not written.
void store_ghat(const ThreebodyAmp& amp, int I, int L, int n, const int* Ilist,
                const int* Llist, const std::complex<double>* G);
