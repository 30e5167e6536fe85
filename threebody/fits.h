// Weighted polynomial fit of the tail of one row of G^, on caller-owned arrays.
#pragma once

// Fit of values[k] at the nodes s[k], k = 1..N (1-based, ascending), by the powers
// s^0 .. s^(nterms-1), weight 1/(y^2 1e-7), on the nodes strictly inside (sfitmin,
// sfitmax) less the two highest; a node whose weight is not finite (y = 0, y^2
// underflowing, y not finite) is left out. Writes coef[0..nterms-1]; with fewer usable
// nodes than coefficients they are 0. nterms must lie in 1..10.
void fit_tail(const double* s, const double* values, int N, double sfitmin, double sfitmax,
              int nterms, double* coef);
