// Fast path of the G^ solver: one assembly (OpenMP), one LU factorisation (LAPACK
// zgetrf, OpenBLAS threads), one multi-right-hand-side solve (zgetrs).
#include "threebody/solver_fast.h"

#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "numerics/threads.h"
#include "threebody/kernel_fast.h"
#include "threebody/solve_memory.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

using complex = std::complex<double>;

extern "C" {
void zgetrf_(const int* m, const int* n, complex* a, const int* lda, int* ipiv, int* info);
void zgetrs_(const char* trans, const int* n, const int* nrhs, const complex* a,
             const int* lda, const int* ipiv, complex* b, const int* ldb, int* info,
             std::size_t trans_len);
// OpenBLAS's thread control; absent (null) with another LAPACK.
void openblas_set_num_threads(int threads) __attribute__((weak));
int openblas_get_num_threads() __attribute__((weak));
// Threads of OpenBLAS's pool, the caller included (each has mapped its work buffer).
extern int blas_num_threads __attribute__((weak));
}

void set_solver_threads(int threads)
{
    ThreadPlan plan = default_threads();
    if (threads > 0) {
        const int cap = affinity_cpu_count();
        plan.omp = threads < cap ? threads : cap;
        plan.blas = plan.omp;
    }
    omp_set_num_threads(plan.omp);
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(plan.blas);
}

int solver_blas_threads()
{
    if (openblas_get_num_threads == nullptr) return 1;
    const int n = openblas_get_num_threads();
    return n > 0 ? n : 1;
}

int blas_buffers_to_map()
{
    const int threads = solver_blas_threads();
    if (&blas_num_threads == nullptr) return threads;
    const int pool_workers = blas_num_threads > 1 ? blas_num_threads - 1 : 0;
    const int new_workers = threads - 1 > pool_workers ? threads - 1 - pool_workers : 0;
    return 1 + new_workers;
}

namespace {

// Subtracted kernels of one (s, t) pair for the three row isospins, from the nine
// NewDeltaL1L2 values (one Delta00) and the S-wave values at (sA0, t), (sA2, t).
struct RowKernels {
    KernelL1L2 iso[3];
};

RowKernels row_kernels(const ThreebodyAmp& amp, const bool* need_iso, const KernelS& ks,
                       const KernelT& kt, const KernelL1L2& at_sA0, const KernelL1L2& at_sA2)
{
    RowKernels k;
    const KernelL1L2 nd = new_delta_l1l2(amp, ks, kt);
    for (int I = 0; I <= 2; I++) {
        if (need_iso[I]) k.iso[I] = adler_zero_l1l2(amp, ks.s, I, nd, I == 2 ? at_sA2 : at_sA0);
    }
    return k;
}

// Releases the malloc'd system matrix.
struct FreeDeleter {
    void operator()(complex* p) const { std::free(p); }
};

// K(x, t) of the row channel (I, L1) against partial wave L2; pairs beyond the
// D-wave through the member function (its value, 0, with the same signed zeros).
complex pick_kernel(const ThreebodyAmp& amp, const RowKernels& k, int I, int L1, int L2,
                    double x, double t, double M)
{
    if (L1 > 2 || L2 > 2 || I < 0 || I > 2) return amp.AdlerZeroDeltaL1L2(L1, L2, x, t, M, I);
    return k.iso[I].v[L1][L2];
}

}  // namespace

// The pieces of t alone are evaluated once per node, those of s alone once per node and
// once at ssub, the S-wave values at sA0 and sA2 once per node t; each (s_i, t_j) pair
// costs one Delta00 shared by every channel pair. Elements are independent, so the
// matrix does not depend on the number of threads.
void assemble_system_matrix(const ThreebodyAmp& amp, int n, const int* Ilist,
                            const int* Llist, double M, complex* a, const StopCheck& stop)
{
    StopFlag stopped(&stop);
    const int N = amp.ngauss;
    const size_t D = static_cast<size_t>(n) * static_cast<size_t>(N);
    const double* s = amp.xgauss;
    const double* w = amp.wgauss;
    bool need_iso[3] = {false, false, false};
    for (int k = 1; k <= n; k++) {
        if (Ilist[k] >= 0 && Ilist[k] <= 2) need_iso[Ilist[k]] = true;
    }

    // Couplings c_kk'(s_j) = beta[I_k][I_k'] t^_{I_k' L_k'}(s_j) / 4^L_k: thatIL once
    // per (channel, node).
    std::vector<complex> that(static_cast<size_t>(n) * N);
    for (int kp = 1; kp <= n; kp++) {
        for (int j = 1; j <= N; j++) {
            that[(kp - 1) * static_cast<size_t>(N) + (j - 1)] = amp.thatIL(s[j], Ilist[kp], Llist[kp]);
        }
    }
    std::vector<complex> coupling(static_cast<size_t>(n) * n * N);
    for (int k = 1; k <= n; k++) {
        for (int kp = 1; kp <= n; kp++) {
            for (int j = 1; j <= N; j++) {
                coupling[((k - 1) * static_cast<size_t>(n) + (kp - 1)) * N + (j - 1)] =
                    Isobeta[Ilist[k]][Ilist[kp]] * that[(kp - 1) * static_cast<size_t>(N) + (j - 1)]
                    / std::pow(4.0, Llist[k]);
            }
        }
    }

    std::vector<KernelT> kt(static_cast<size_t>(N) + 1);
    std::vector<KernelS> ks(static_cast<size_t>(N) + 1);
    std::vector<KernelL1L2> at_sA0(static_cast<size_t>(N) + 1);
    std::vector<KernelL1L2> at_sA2(static_cast<size_t>(N) + 1);
    const KernelS ks_sA0 = kernel_s(amp, amp.sA0, M);
    const KernelS ks_sA2 = kernel_s(amp, amp.sA2, M);
    const KernelS ks_sub = kernel_s(amp, amp.ssub, M);
#pragma omp parallel for schedule(dynamic, 8) if (parallel_runtime_usable())
    for (int j = 1; j <= N; j++) {
        kt[j] = kernel_t(amp, s[j], M);
        ks[j] = kernel_s(amp, s[j], M);
        at_sA0[j] = new_delta_l1l2(amp, ks_sA0, kt[j]);
        at_sA2[j] = new_delta_l1l2(amp, ks_sA2, kt[j]);
    }
    // Kernel at the subtraction point, once per (channel pair, node).
    std::vector<complex> ksub(static_cast<size_t>(n) * n * N);
#pragma omp parallel for schedule(dynamic, 8) if (parallel_runtime_usable())
    for (int j = 1; j <= N; j++) {
        const RowKernels k = row_kernels(amp, need_iso, ks_sub, kt[j], at_sA0[j], at_sA2[j]);
        for (int r = 1; r <= n; r++) {
            for (int c = 1; c <= n; c++) {
                ksub[((r - 1) * static_cast<size_t>(n) + (c - 1)) * N + (j - 1)] =
                    pick_kernel(amp, k, Ilist[r], Llist[r], Llist[c], amp.ssub, s[j], M);
            }
        }
    }

#pragma omp parallel for schedule(dynamic, 2) if (parallel_runtime_usable())
    for (int i = 1; i <= N; i++) {
        if (stopped.poll()) continue;
        for (int j = 1; j <= N; j++) {
            const RowKernels k = row_kernels(amp, need_iso, ks[i], kt[j], at_sA0[j], at_sA2[j]);
            for (int r = 1; r <= n; r++) {
                const size_t row = static_cast<size_t>(r - 1) * N + (i - 1);
                for (int c = 1; c <= n; c++) {
                    const size_t pair = ((r - 1) * static_cast<size_t>(n) + (c - 1)) * N + (j - 1);
                    const complex dK =
                        pick_kernel(amp, k, Ilist[r], Llist[r], Llist[c], s[i], s[j], M) - ksub[pair];
                    const double delta = (r == c && i == j) ? 1.0 : 0.0;
                    a[row * D + static_cast<size_t>(c - 1) * N + (j - 1)] =
                        system_element(delta, w[j], coupling[pair], dK);
                }
            }
        }
    }
    stopped.rethrow();
}

int solve_row_major(int D, complex* a, int nrhs, complex* b)
{
    if (D < 1 || nrhs < 1) return 0;
    std::vector<int> ipiv(D);
    int info = 0;
    zgetrf_(&D, &D, a, &D, ipiv.data(), &info);
    const int factor_info = info;
    // The array is A row-major, i.e. A^T column-major: solve A X = B as (A^T)^T X = B.
    const char trans = 'T';
    zgetrs_(&trans, &D, &nrhs, a, &D, ipiv.data(), b, &D, &info, 1);
    return factor_info;
}

void store_ghat(const ThreebodyAmp& amp, int I, int L, int n, const int* Ilist,
                const int* Llist, const complex* G)
{
    const int N = amp.ngauss;
    for (int i = 1; i <= N; i++) svec_struct[i] = amp.xgauss[i];
    for (int k = 1; k <= n; k++) {
        double* re = GLvecre_struct[I][L][Ilist[k]][Llist[k]];
        double* im = GLvecim_struct[I][L][Ilist[k]][Llist[k]];
        for (int i = 1; i <= N; i++) {
            const complex g = G[static_cast<size_t>(k - 1) * N + (i - 1)];
            re[i] = g.real();
            im[i] = g.imag();
        }
    }
}

int solve_ghat(const ThreebodyAmp& amp, int n, const int* Ilist, const int* Llist, double M,
               std::vector<complex>& solutions, const SolveProgress& progress,
               const StopCheck& stop)
{
    const int N = amp.ngauss;
    if (n < 1 || N < 1) {
        solutions.clear();
        return 0;
    }
    if (!solve_memory_shortfall(n * N, n, blas_buffers_to_map(), omp_get_max_threads() - 1).empty()) return 1;
    const int D = n * N;
    const size_t elements = static_cast<size_t>(D) * static_cast<size_t>(D);
    // Every element is written by the assembly: no zero fill, and the pages are first
    // touched by the threads that fill them. Freed also when a buffer below cannot be
    // allocated (std::bad_alloc).
    const std::unique_ptr<complex, FreeDeleter> matrix(
        static_cast<complex*>(std::malloc(elements * sizeof(complex))));
    if (matrix == nullptr) return 1;
    complex* a = matrix.get();
    std::vector<complex> x(static_cast<size_t>(D) * n, complex(0.0, 0.0));
    for (int c = 1; c <= n; c++) {
        for (int j = 0; j < N; j++) {
            x[static_cast<size_t>(c - 1) * D + static_cast<size_t>(c - 1) * N + j] = complex(1.0, 0.0);
        }
    }
    if (progress) progress(0.0, "building the system matrix");
    assemble_system_matrix(amp, n, Ilist, Llist, M, a, stop);
    stop_if_asked(stop);
    if (progress) progress(0.3, "factorising the system matrix");
    solve_row_major(D, a, n, x.data());
    solutions.swap(x);
    return 0;
}

int GhatSolveAll(const ThreebodyAmp& amp, int Imax, int Lmax, double M)
{
    const int N = amp.ngauss;
    if (Imax > 7 || Lmax > 7 || N < 1 || N > 4099) return 2;
    const std::vector<ParamEntry> channels = fitting_pairs(amp, 1, -1, 0, Imax, Lmax);
    const int n = static_cast<int>(channels.size());
    if (n > max_parameter_entries) return 2;
    if (n < 1) return 0;
    int Ilist[20] = {};
    int Llist[20] = {};
    for (int k = 1; k <= n; k++) {
        Ilist[k] = channels[k - 1].I;
        Llist[k] = channels[k - 1].L;
    }
    std::vector<complex> x;
    const int status = solve_ghat(amp, n, Ilist, Llist, M, x);
    if (status != 0) return status;
    const size_t D = static_cast<size_t>(n) * N;
    for (int c = 1; c <= n; c++) {
        store_ghat(amp, Ilist[c], Llist[c], n, Ilist, Llist, x.data() + static_cast<size_t>(c - 1) * D);
    }
    return 0;
}
