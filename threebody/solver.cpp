// Nystrom discretisation of the integral equation for G^ on the Gauss-Legendre grid
// and its solution through the explicit inverse of the dense system matrix (LINPACK
// zgeco + zgedi). This is the reference procedure; trivex runs the equivalent fast
// path of solver_fast.cpp.
#include <cmath>
#include <vector>

#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

// Kernel term of the equation for the explicit pairs (I1, L1) (row) and (I2, L2)
// (under the integral) at nodes i, j: 2 w_j beta[I1][I2] t^_{I2 L2}(s_j) / 4^L1 times
// the kernel at s_i minus the kernel at the subtraction point.
ThreebodyAmp::complex ThreebodyAmp::mat_I_L_ij(int I1, int L1, int I2, int L2, int i, int j,
                                               double M) const
{
    const double sj = xgauss[j];
    const double w2 = wgauss[j] + wgauss[j];
    const complex dK = AdlerZeroDeltaL1L2(L1, L2, xgauss[i], sj, M, I1)
                       - AdlerZeroDeltaL1L2(L1, L2, ssub, sj, M, I1);
    return w2 * Isobeta[I1][I2] * thatIL(sj, I2, L2) / std::pow(4.0, L1) * dK;
}

// Element A[(r,i),(c,j)] = delta - 2 w_j c_rc(s_j) (K(s_i, s_j) - K(ssub, s_j)) of the
// system matrix, channels r, c (1-based in Ilist, Llist), nodes i, j (1-based).
ThreebodyAmp::complex ThreebodyAmp::mat(int r, int i, int c, int j, int* Ilist, int* Llist,
                                        double M) const
{
    const int Ir = Ilist[r];
    const int Lr = Llist[r];
    const int Ic = Ilist[c];
    const int Lc = Llist[c];
    const double sj = xgauss[j];
    const complex coupling = Isobeta[Ir][Ic] * thatIL(sj, Ic, Lc) / std::pow(4.0, Lr);
    const complex dK = AdlerZeroDeltaL1L2(Lr, Lc, xgauss[i], sj, M, Ir)
                       - AdlerZeroDeltaL1L2(Lr, Lc, ssub, sj, M, Ir);
    const double delta = (r == c && i == j) ? 1.0 : 0.0;
    return system_element(delta, wgauss[j], coupling, dK);
}

// Fills a (row-major, D = n N) with the system matrix of the n channels and replaces it
// by its inverse: LINPACK sees the transpose, and the inverse of the transpose is the
// transpose of the inverse, so a ends up holding A^-1 row-major. Singular A is not
// detected (the condition estimate is discarded).
void ThreebodyAmp::invertmatrix(int n, int* Ilist, int* Llist, int D, complex* a,
                                double M) const
{
    const int N = ngauss;
    if (n > 0) {
        for (int k = 1; k <= n; k++) {
            for (int i = 1; i <= N; i++) {
                const size_t row = static_cast<size_t>((k - 1) * N + (i - 1));
                for (int kp = 1; kp <= n; kp++) {
                    for (int j = 1; j <= N; j++) {
                        a[row * D + (kp - 1) * N + (j - 1)] = mat(k, i, kp, j, Ilist, Llist, M);
                    }
                }
            }
        }
    }
    if (D < 1) return;
    std::vector<int> pivots(D);
    complex det[2] = {complex(0.0, 0.0), complex(0.0, 0.0)};
    zgeco(a, D, D, pivots.data());
    zgedi(a, D, D, pivots.data(), det, 1);
}

// G^ of every channel for the source channel (I, L): builds and inverts the system
// matrix, sums the source block of each row of A^-1 (the driving term is 1 in the
// source channel, 0 elsewhere) and writes block [I][L] of the tables. A source that is
// not a channel of (Imax, Lmax), bounds beyond the tables, or a member list npar that
// does not match the channel list leave the tables untouched.
void ThreebodyAmp::GhatLinv(int Imax, int Lmax, int I, int L, double M) const
{
    const int N = ngauss;
    if (Imax > 7 || Lmax > 7 || N < 1 || N > 4099) return;
    const std::vector<ParamEntry> channels = fitting_pairs(*this, 1, -1, 0, Imax, Lmax);
    const int nlist = static_cast<int>(channels.size());
    if (nlist != npar || nlist < 1 || nlist > 19) return;
    int Ilist[20] = {};
    int Llist[20] = {};
    for (int k = 1; k <= nlist; k++) {
        Ilist[k] = channels[k - 1].I;
        Llist[k] = channels[k - 1].L;
    }
    int source = 0;
    for (int k = 1; k <= npar; k++) {
        if (Ilist[k] == I && Llist[k] == L) source = k;
    }
    if (source == 0) return;

    const int D = npar * N;
    std::vector<complex> a(static_cast<size_t>(D + 1) * static_cast<size_t>(D + 1));
    invertmatrix(npar, Ilist, Llist, D, a.data(), M);

    // G = A^-1 b with b = 1 on the nodes of the source channel: over k' outside and j
    // inside, real and imaginary parts accumulated separately.
    std::vector<complex> ghat(static_cast<size_t>(D));
    for (int k = 1; k <= nlist; k++) {
        for (int i = 1; i <= N; i++) {
            const size_t row = static_cast<size_t>((k - 1) * N + (i - 1));
            double sum_re = 0.0;
            double sum_im = 0.0;
            for (int kp = 1; kp <= nlist; kp++) {
                const double b = (kp == source) ? 1.0 : 0.0;
                for (int j = 1; j <= N; j++) {
                    const complex inv = a[row * D + (kp - 1) * N + (j - 1)];
                    sum_re = sum_re + b * inv.real();
                    sum_im = sum_im + b * inv.imag();
                }
            }
            ghat[row] = complex(sum_re, sum_im);
        }
    }
    store_ghat(*this, I, L, nlist, Ilist, Llist, ghat.data());
}
