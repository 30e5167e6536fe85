// Weighted polynomial fits of the tail of G^ (GSL multifit): relative deviations of
// the solved values in the window (sfitmin, sfitmax) are minimised.
#include <gsl/gsl_multifit.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "threebody/fits.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

namespace {

// Number of grid nodes strictly inside the fit window.
int window_nodes(const ThreebodyAmp& amp)
{
    int m = 0;
    for (int k = 1; k <= amp.ngauss; k++) {
        const double sk = svec_struct[k];
        if (amp.sfitmax > sk && sk > amp.sfitmin) m = m + 1;
    }
    return m;
}

}  // namespace

// Fit of part 0 (real) or 1 (imaginary) of component (i, j) of source (I, L) with the
// powers s^0 .. s^(nfit-1) on the global tables (fit_tail). nfit outside 1..10, a part
// other than 0 and 1 or indices beyond the tables write nothing.
void ThreebodyAmp::fitG(int I, int L, int i, int j, int part)
{
    const int N = ngauss;
    const int nterms = nfit;
    if (nterms < 1 || nterms > 10 || N > 4099 || (part != 0 && part != 1)) return;
    if (I < 0 || I > 7 || L < 0 || L > 7 || i < 0 || i > 7 || j < 0 || j > 7) return;
    double* coef = (part == 0) ? grefitparam[I][L][i][j] : gimfitparam[I][L][i][j];
    const double* values = (part == 0) ? GLvecre_struct[I][L][i][j] : GLvecim_struct[I][L][i][j];
    fit_tail(svec_struct, values, N, sfitmin, sfitmax, nterms, coef);
}

void fit_tail(const double* s, const double* values, int N, double sfitmin, double sfitmax,
              int nterms, double* coef)
{
    for (int p = 0; p < nterms; p++) coef[p] = 0.0;

    std::vector<double> xsel;
    std::vector<double> ysel;
    xsel.reserve(N > 0 ? N : 0);
    ysel.reserve(N > 0 ? N : 0);
    for (int k = 1; k <= N; k++) {
        const double sk = s[k];
        if (sfitmax > sk && sk > sfitmin) {
            xsel.push_back(sk);
            ysel.push_back(values[k]);
        }
    }
    const int nwindow = static_cast<int>(xsel.size()) - 2;
    std::vector<double> xfit;
    std::vector<double> yfit;
    std::vector<double> wfit;
    for (int r = 0; r < nwindow; r++) {
        const double y = ysel[r];
        const double weight = 1.0 / ((y * y) * 1e-07);
        if (!std::isfinite(y) || !std::isfinite(weight)) continue;
        xfit.push_back(xsel[r]);
        yfit.push_back(y);
        wfit.push_back(weight);
    }
    const int n = static_cast<int>(xfit.size());
    if (n < nterms) return;

    gsl_matrix* X = gsl_matrix_alloc(n, nterms);
    gsl_vector* yv = gsl_vector_alloc(n);
    gsl_vector* wv = gsl_vector_alloc(n);
    gsl_vector* c = gsl_vector_alloc(nterms);
    gsl_matrix* cov = gsl_matrix_alloc(nterms, nterms);
    for (int r = 0; r < n; r++) {
        for (int p = 0; p < nterms; p++) gsl_matrix_set(X, r, p, std::pow(xfit[r], p));
        gsl_vector_set(yv, r, yfit[r]);
        gsl_vector_set(wv, r, wfit[r]);
    }
    double chisq = 0.0;
    gsl_multifit_linear_workspace* work = gsl_multifit_linear_alloc(n, nterms);
    gsl_multifit_wlinear(X, wv, yv, c, cov, &chisq, work);
    gsl_multifit_linear_free(work);
    for (int p = 0; p < nterms; p++) coef[p] = gsl_vector_get(c, p);
    gsl_matrix_free(X);
    gsl_vector_free(yv);
    gsl_vector_free(wv);
    gsl_vector_free(c);
    gsl_matrix_free(cov);
}

// Fits of every (source, component) pair of the parameter space, real part before
// imaginary part. A window with fewer than nfit + 2 nodes is reported with one message;
// the coefficients are then set to 0 and the amplitude above sfitmin is 0.
void ThreebodyAmp::fitGit(int c1, int c2, int c3, int Imax, int Lmax)
{
    const std::vector<ParamEntry> pairs = fitting_pairs(*this, c1, c2, c3, Imax, Lmax);
    if (pairs.empty()) return;
    if (Imax > 7 || Lmax > 7) return;
    const int m = window_nodes(*this);
    if (m < nfit + 2) {
        std::cout << " Fit window (" << sfitmin << ", " << sfitmax << ") holds " << m
                  << " nodes, fewer than nfit + 2 = " << nfit + 2
                  << "; tail fits of G set to 0." << std::endl;
    }
    for (const ParamEntry& source : pairs) {
        for (const ParamEntry& component : pairs) {
            fitG(source.I, source.L, component.I, component.L, 0);
            fitG(source.I, source.L, component.I, component.L, 1);
        }
    }
}
