// The two kernel dispatchers and the Adler-zero correction of the S-wave row.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_test_env.h"

namespace {

using namespace kt_env;

// Checks the kernel entry points of the amplitude against one another, with no stored reference
// numbers. The first group ties NewDeltaL1L2 to Delta00, DeltaL1L2 and the D-wave functions; the
// second then takes NewDeltaL1L2 as the reference for AdlerZeroDeltaL1L2, so a failure in the
// first group can explain one in the second. Most tests walk the product of the two lists below, 7
// values of s times 9 of t, which includes t = 0 and a negative t. Identities that should hold
// without rounding use exact equality, the others a tolerance.
const double kS[] = {0.005, 0.0255, 0.1, 0.3, 0.6, 0.9, 1.5};
const double kT[] = {-0.2, 0.0, 0.02, 0.1, 0.149, 0.3, 0.6, A(), 0.8};

TEST(KernelDispatch, SwaveEntryIsDelta00InBoth)
{
    const ThreebodyAmp& a = amp();
    for (double s : kS)
        for (double t : kT) {
            const complex d00 = a.Delta00(s, t, M);
            // The t^L2 factor is 1 for L2 = 0, so both dispatchers must return the same number
            // here, with no tolerance.
            EXPECT_EQ(a.NewDeltaL1L2(0, 0, s, t, M), d00) << "s = " << s << ", t = " << t;
            EXPECT_EQ(a.DeltaL1L2(0, 0, s, t, M), d00) << "s = " << s << ", t = " << t;
        }
}

// The subtracted kernel carries the factor t^L2 in the S-wave row.
TEST(KernelDispatch, SwaveRowIsTPowerL2TimesEarlierKernel)
{
    const ThreebodyAmp& a = amp();
    for (double s : kS)
        for (double t : kT)
            for (int L2 = 1; L2 < 3; ++L2) {
                // The integer exponent keeps the sign of a negative t: t = -0.2 gives -0.2 for L2
                // = 1 and 0.04 for L2 = 2.
                const complex ref = std::pow(t, L2) * a.DeltaL1L2(0, L2, s, t, M);
                const complex v = a.NewDeltaL1L2(0, L2, s, t, M);
                // At t = 0 a finite kernel gives ref = 0 and so a bound of 0: v must then vanish
                // exactly, and a strict less-than could not pass.
                EXPECT_LE(std::abs(v - ref), 1e-14 * std::abs(ref))
                    << "L2 = " << L2 << ", s = " << s << ", t = " << t;
            }
}

TEST(KernelDispatch, DwaveFunctionsAreTheEntries)
{
    const ThreebodyAmp& a = amp();
    for (double s : kS)
        for (double t : kT) {
            EXPECT_EQ(a.NewDelta21(s, t, M), a.NewDeltaL1L2(2, 1, s, t, M)) << s << ", " << t;
            EXPECT_EQ(a.NewDelta22(s, t, M), a.NewDeltaL1L2(2, 2, s, t, M)) << s << ", " << t;
            EXPECT_EQ(a.NewDelta20(s, t, M), a.NewDeltaL1L2(2, 0, s, t, M)) << s << ", " << t;
        }
}

// Partial waves above 2 or negative couple to nothing.
TEST(KernelDispatch, OtherPartialWavesGiveZero)
{
    const ThreebodyAmp& a = amp();
    const int bad[] = {-1, 3, 4, 7};
    for (double s : {0.0255, 0.3})
        for (double t : {0.1, 0.4})
            for (int w : bad)
                for (int other = -1; other < 5; ++other) {
                    for (int I = 0; I < 3; ++I) {
                        EXPECT_EQ(a.AdlerZeroDeltaL1L2(w, other, s, t, M, I), complex(0, 0));
                        EXPECT_EQ(a.AdlerZeroDeltaL1L2(other, w, s, t, M, I), complex(0, 0));
                    }
                    EXPECT_EQ(a.NewDeltaL1L2(w, other, s, t, M), complex(0, 0));
                    EXPECT_EQ(a.NewDeltaL1L2(other, w, s, t, M), complex(0, 0));
                    EXPECT_EQ(a.DeltaL1L2(w, other, s, t, M), complex(0, 0));
                    EXPECT_EQ(a.DeltaL1L2(other, w, s, t, M), complex(0, 0));
                }
}

// The isospin has no influence on these rows: even I = 5 must return the plain entry, whereas the
// S-wave row gives zero for such a value.
TEST(KernelAdlerZero, HigherRowsAreTheSubtractedKernel)
{
    const ThreebodyAmp& a = amp();
    for (double s : kS)
        for (double t : kT)
            for (int L1 = 1; L1 < 3; ++L1)
                for (int L2 = 0; L2 < 3; ++L2)
                    for (int I : {0, 1, 2, 5})
                        EXPECT_EQ(a.AdlerZeroDeltaL1L2(L1, L2, s, t, M, I),
                                  a.NewDeltaL1L2(L1, L2, s, t, M))
                            << L1 << L2 << " I = " << I << ", s = " << s << ", t = " << t;
}

TEST(KernelAdlerZero, SwaveRowOnlyForIsospinZeroAndTwo)
{
    const ThreebodyAmp& a = amp();
    for (double s : kS)
        for (double t : kT)
            for (int L2 = 0; L2 < 3; ++L2)
                for (int I : {1, 3, -1})
                    EXPECT_EQ(a.AdlerZeroDeltaL1L2(0, L2, s, t, M, I), complex(0, 0))
                        << "L2 = " << L2 << ", I = " << I << ", s = " << s << ", t = " << t;
}

// The two points of the correction for one isospin: the reference form divides by s - sA, and its
// factor on Delta(s) vanishes at sZ.
struct AdlerPair {
    int I;
    double sA, sZ;
};

AdlerPair pair_of(int I)
{
    const ThreebodyAmp& a = amp();
    return I == 0 ? AdlerPair{0, a.sA0, a.sZ0} : AdlerPair{2, a.sA2, a.sZ2};
}

// Equivalent form: Delta(s)(s - sZ)/(s - sA) - Delta(sA)(sA - sZ)/(s - sA).
TEST(KernelAdlerZero, EquivalentForm)
{
    const ThreebodyAmp& a = amp();
    for (int I : {0, 2}) {
        const AdlerPair p = pair_of(I);
        for (double s : kS)
            for (double t : kT)
                for (int L2 = 0; L2 < 3; ++L2) {
                    const complex ds = a.NewDeltaL1L2(0, L2, s, t, M);
                    const complex dA = a.NewDeltaL1L2(0, L2, p.sA, t, M);
                    // Both terms grow as 1/(s - sA) and cancel near sA, so this form needs s
                    // different from sA.
                    const complex ref = ds * ((s - p.sZ) / (s - p.sA)) - dA * ((p.sA - p.sZ) / (s - p.sA));
                    const complex v = a.AdlerZeroDeltaL1L2(0, L2, s, t, M, I);
                    // The bound is absolute for small values and relative for large ones: 1e-12
                    // for |ref| = 0.01, 5e-11 for |ref| = 50.
                    EXPECT_LE(std::abs(v - ref), 1e-12 * std::fmax(1.0, std::abs(ref)))
                        << "I = " << I << ", L2 = " << L2 << ", s = " << s << ", t = " << t;
                }
    }
}

// At s = sZ the corrected kernel takes the value of the uncorrected one at sA, and it
// is continuous through s = sA (a difference quotient there).
TEST(KernelAdlerZero, ValuesAtTheZeros)
{
    const ThreebodyAmp& a = amp();
    for (int I : {0, 2}) {
        const AdlerPair p = pair_of(I);
        for (double t : {0.02, 0.1, 0.3, 0.6})
            for (int L2 = 0; L2 < 3; ++L2) {
                // With s = sZ the first term of the equivalent form drops out and the second
                // becomes -Delta(sA)(sA - sZ)/(sZ - sA) = Delta(sA).
                const complex at_sZ = a.AdlerZeroDeltaL1L2(0, L2, p.sZ, t, M, I);
                EXPECT_LT(rel_diff(at_sZ, a.NewDeltaL1L2(0, L2, p.sA, t, M)), 1e-12)
                    << "I = " << I << ", L2 = " << L2 << ", t = " << t;
                // Stepping 1e-6 to each side avoids the zero denominator at sA itself. An
                // uncancelled pole would change sign between the two points, while a finite limit
                // leaves them nearly equal.
                const complex below = a.AdlerZeroDeltaL1L2(0, L2, p.sA - 1e-6, t, M, I);
                const complex above = a.AdlerZeroDeltaL1L2(0, L2, p.sA + 1e-6, t, M, I);
                EXPECT_LT(rel_diff(below, above), 1e-4)
                    << "I = " << I << ", L2 = " << L2 << ", t = " << t;
            }
    }
}

}  // namespace
