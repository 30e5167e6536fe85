/*
 * Evaluates the decay amplitude at one Dalitz point by adding up the source channels of the
 * converged solution, each weighted with its coefficient from the table.
 */
#include "threebody/amplitude_converged.h"

#include "threebody/amplitude_terms.h"
#include "twobody/dalitz.h"

std::complex<double> converged_amp_xy(const ThreebodyAmp& amp, const ConvergedGhat& g,
                                      double x, double y, int Imax, int Lmax, double M,
                                      double m1, double m2, double m3, const param3b_space& a)
{
    using complex = std::complex<double>;
    const Invariants v = dalitz_map(x, y, M, m1, m2, m3);
    // Written as a negated comparison so that NaN also gives zero.
    if (!(kibble(v.s, v.t, v.u, M, m1, m2, m3) >= 0)) return complex(0.0, 0.0);
    complex A(0.0, 0.0);
    const int n = g.channel_count();
    for (int k = 0; k < n; ++k) {
        const ParamEntry& src = g.channels()[k];
        // Such a source counts as zero instead of indexing the table.
        if (src.I > 9 || src.L > 9) continue;
        auto that3b = [&](double s, int i, int j) {
            const int target = g.channel_index(i, j);
            if (target < 0) return complex(0.0, 0.0);
            const complex G = g.ghat(s, k, target);
            // The product would vanish, so thatIL is not evaluated.
            if (G == complex(0.0, 0.0)) return G;
            return amp.thatIL(s, i, j) * G;
        };
        A = A + a.a[src.I][src.L] *
                    channel_sum_3b(amp, v.s, v.t, 1, -1, 0, Imax, Lmax, M, m1, m2, m3, that3b);
    }
    return A;
}
