// Dalitz-plot kinematics shared by the two- and three-body amplitudes.
#pragma once

struct Invariants {
    double s, t, u;
};

// (x, y) -> (s, t, u) for M -> pi1 pi2 pi3; s = (p1+p2)^2, t = (p2+p3)^2, u = (p1+p3)^2.
Invariants dalitz_map(double x, double y, double M, double m1, double m2, double m3);

// Kibble function G(s, t, u): positive inside the decay region.
double kibble(double s, double t, double u, double M, double m1, double m2, double m3);

// Cosines of the scattering angles in the s, t and u channels (z[0], z[1], z[2]).
// Values outside [-1, 1] by rounding only are clamped; returns false when a cosine
// is really outside [-1, 1] or not finite (crossed-channel or degenerate point).
bool channel_cosines(double s, double t, double u, double M, double m1, double m2,
                     double m3, double z[3]);
