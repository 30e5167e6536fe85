// Dalitz-plot kinematics shared by the two- and three-body amplitudes.
//   s = (p1+p2)^2, t = (p2+p3)^2, u = (p1+p3)^2 for M -> pi1 pi2 pi3; masses in GeV.
#pragma once

// Masses of the process pi[1]+pi[-1]+pi[0] that the programs evaluate, GeV: the
// decaying meson M, the charged pions m1 = m2 and the neutral pion m3.
const double process_M = 0.949;
const double process_m1 = 0.13957;
const double process_m2 = 0.13957;
const double process_m3 = 0.13498;

struct Invariants {
    double s, t, u;
};

// (x, y) -> (s, t, u): y = -1 is the largest s, (M - m3)^2; x shifts weight between t
// and u at fixed t + u (t = u exactly at x = 0).
Invariants dalitz_map(double x, double y, double M, double m1, double m2, double m3);

// Kibble function G(s, t, u): positive inside the decay region, zero on its boundary,
// NaN for NaN input (which fails both G > 0 and G >= 0).
double kibble(double s, double t, double u, double M, double m1, double m2, double m3);

// Whether s = (p1 + p2)^2, t = (p2 + p3)^2 and u = (p1 + p3)^2 each lie between their
// two-pion threshold and (M - m_spectator)^2, up to a rounding allowance of 1e-12 M^2 at
// either end. With the Kibble function G >= 0 this is the decay region; G alone is
// positive again far outside it, where the crossed channels are physical.
bool in_invariant_ranges(const Invariants& v, double M, double m1, double m2, double m3);

// Cosines of the scattering angles in the s, t and u channels (z[0], z[1], z[2]):
// z_s is the cosine between p1 and p3 in the (12) rest frame, z_t and z_u minus the
// cosines between p2, p1 in the (23) and p3, p2 in the (31) rest frame.
// The Legendre polynomials of GSL abort outside [-1, 1], so: a cosine outside only by
// rounding (finite, |z| <= 1 + 1e-6) is clamped to +-1; when a cosine is really outside
// (crossed-channel region) or not finite the function returns false and the point gets
// amplitude 0. Where a Kallen factor of a channel vanishes (the top of the s range,
// y = -1) its cosine is taken as 1: the channel's threshold factor vanishes there, so
// the amplitude is its continuous limit.
// z is written in every case; a cosine that cannot be clamped is left as computed.
bool channel_cosines(double s, double t, double u, double M, double m1, double m2,
                     double m3, double z[3]);
