// Reduced amplitudes: the stated values, the zeros at sA0 and sA2, the threshold
// factors removed, the (isospin, L) order of the arguments, unsupported pairs.
#include "tests/pipi/pipi_fixture.h"

#include <vector>

namespace {

struct Pair {
    int I;
    int L;
};

const Pair kSupported[] = {{0, 0}, {1, 1}, {0, 2}, {2, 0}, {2, 2}};

}  // namespace

using ReducedAmpTest = PipiTest;

TEST_F(ReducedAmpTest, StatedValues)
{
    const double th = threshold();
    struct Row {
        const char* name;
        double s;
        int I;
        int L;
        complex expected;
        double tol;
    } rows[] = {
        {"(0,0) at 0.3", 0.3, 0, 0, {0.54546, 0.62396}, 5e-6},
        {"(2,0) at 0.3", 0.3, 2, 0, {-0.20091, 0.03807}, 5e-6},
        {"(1,1) below threshold", th * (1.0 - 1e-6), 1, 1, {1.91276, 0.0}, 5e-6},
        {"(1,1) above threshold", th * (1.0 + 1e-6), 1, 1, {1.91276, 0.0}, 5e-6},
        {"(0,2) below threshold", th * (1.0 - 1e-6), 0, 2, {5.06367, 0.0}, 5e-6},
        {"(0,2) above threshold", th * (1.0 + 1e-6), 0, 2, {5.06367, 0.0}, 5e-6},
        {"(2,2) below threshold", th * (1.0 - 1e-6), 2, 2, {0.69964, 0.0}, 5e-6},
        {"(2,2) above threshold", th * (1.0 + 1e-6), 2, 2, {0.69964, 0.0}, 5e-6},
        // At threshold itself the limit is returned.
        {"(1,1) at threshold", th, 1, 1, {1.91276, 0.0}, 5e-6},
        {"(0,2) at threshold", th, 0, 2, {5.06367, 0.0}, 5e-6},
        {"(2,2) at threshold", th, 2, 2, {0.69964, 0.0}, 5e-6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex t = amp.thatIL(row.s, row.I, row.L);
        EXPECT_NEAR(t.real(), row.expected.real(), row.tol);
        EXPECT_NEAR(t.imag(), row.expected.imag(), row.tol);
    }
}

TEST_F(ReducedAmpTest, ExactZerosAtSA0AndSA2BelowThreshold)
{
    ASSERT_LT(amp.sA0, threshold());
    ASSERT_LT(amp.sA2, threshold());
    const complex z0 = amp.thatIL(amp.sA0, 0, 0);
    const complex z2 = amp.thatIL(amp.sA2, 2, 0);
    EXPECT_EQ(z0.real(), 0.0);
    EXPECT_EQ(z0.imag(), 0.0);
    EXPECT_EQ(z2.real(), 0.0);
    EXPECT_EQ(z2.imag(), 0.0);
    // The zero is a simple one: the sign changes across it.
    EXPECT_LT(amp.thatIL(amp.sA0 * 0.99, 0, 0).real() * amp.thatIL(amp.sA0 * 1.01, 0, 0).real(),
              0.0);
    EXPECT_LT(amp.thatIL(amp.sA2 * 0.99, 2, 0).real() * amp.thatIL(amp.sA2 * 1.01, 2, 0).real(),
              0.0);
}

TEST_F(ReducedAmpTest, UnsupportedPairsGiveTheSmallConstant)
{
    const Pair unsupported[] = {{1, 0}, {0, 1}, {1, 2}, {3, 0}, {-1, 0}, {0, 3},
                                {2, 1}, {1, 3}, {4, 4}, {0, -2}};
    const double svalues[] = {-1.0, 0.0, 0.02, threshold(), 0.3, 1.0, 2.0164, 3.0};
    for (const Pair& p : unsupported) {
        for (double s : svalues) {
            SCOPED_TRACE(::testing::Message() << "(" << p.I << "," << p.L << ") s = " << s);
            const complex t = amp.thatIL(s, p.I, p.L);
            EXPECT_EQ(t.real(), 1e-16);
            EXPECT_EQ(t.imag(), 1e-16);
        }
    }
}

TEST_F(ReducedAmpTest, ZeroAbove142)
{
    for (const Pair& p : kSupported) {
        for (double s : {1.42 * 1.42 * (1.0 + 1e-12), 2.5, 10.0}) {
            SCOPED_TRACE(::testing::Message() << "(" << p.I << "," << p.L << ") s = " << s);
            const complex t = amp.thatIL(s, p.I, p.L);
            EXPECT_EQ(t.real(), 0.0);
            EXPECT_EQ(t.imag(), 0.0);
        }
        EXPECT_NE(amp.thatIL(1.42 * 1.42, p.I, p.L), complex(0.0, 0.0));
    }
}

TEST_F(ReducedAmpTest, IsospinComesFirstInThePair)
{
    // (I, L) = (0, 2) is the D-wave t20 over q^4, (2, 0) the S-wave t02 with its zero
    // moved from 2 mpi^2 to sA2; (0, 0) has its zero moved from mpi^2/2 to sA0.
    const double m2 = amp.mpi * amp.mpi;
    for (double s : {-0.4, 0.03, 0.2, 0.5, 1.2, 1.9}) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        const double q2 = (s - 4.0 * m2) / 4.0;
        const struct {
            complex reduced;
            complex t;
            double factor;
        } rows[] = {
            {amp.thatIL(s, 0, 0), amp.t00(s), (s - amp.sA0) / (s - m2 / 2.0)},
            {amp.thatIL(s, 1, 1), amp.t11(s), 1.0 / q2},
            {amp.thatIL(s, 0, 2), amp.t20(s), 1.0 / (q2 * q2)},
            {amp.thatIL(s, 2, 0), amp.t02(s), (s - amp.sA2) / (s - 2.0 * m2)},
            {amp.thatIL(s, 2, 2), amp.t22(s), 1.0 / (q2 * q2)},
        };
        for (const auto& row : rows) {
            const complex expected = row.t * row.factor;
            EXPECT_NEAR(std::abs(row.reduced - expected), 0.0, 1e-13 * std::abs(expected));
        }
    }
}

TEST_F(ReducedAmpTest, FiniteAndContinuousWhereTheDivisorVanishes)
{
    // At threshold (L >= 1) and at the zeros mpi^2/2, 2 mpi^2 of the S-wave cot(delta)
    // formulas, t and its divisor vanish together; the value is the limit.
    const double th = threshold();
    struct Row {
        const char* name;
        double s;
        int I;
        int L;
    } rows[] = {
        {"(1,1) threshold", th, 1, 1},
        {"(0,2) threshold", th, 0, 2},
        {"(2,2) threshold", th, 2, 2},
        {"(0,0) threshold", th, 0, 0},
        {"(2,0) threshold", th, 2, 0},
        {"(0,0) mpi^2/2", amp.mpi * amp.mpi / 2.0, 0, 0},
        {"(2,0) 2 mpi^2", 2.0 * amp.mpi * amp.mpi, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex at = amp.thatIL(row.s, row.I, row.L);
        ASSERT_TRUE(is_finite(at));
        EXPECT_NE(at.real(), 0.0);
        const complex lo = amp.thatIL(row.s * (1.0 - 1e-9), row.I, row.L);
        const complex hi = amp.thatIL(row.s * (1.0 + 1e-9), row.I, row.L);
        EXPECT_LT(std::abs(lo - at), 1e-5 * std::abs(at));
        EXPECT_LT(std::abs(hi - at), 1e-5 * std::abs(at));
    }
}

TEST_F(ReducedAmpTest, FiniteOnTheWholeAxis)
{
    for (int i = 0; i <= 20000; ++i) {
        const double s = -3.0 + 6.0 * i / 20000.0;
        for (const Pair& p : kSupported) {
            SCOPED_TRACE(::testing::Message() << "(" << p.I << "," << p.L << ") s = " << s);
            EXPECT_TRUE(is_finite(amp.thatIL(s, p.I, p.L)));
        }
    }
}

// Several waves at one s share the roots of s: every value equals thatIL's bit for bit,
// on every branch (below threshold, at it, on the low-energy branches and across their
// end at sqrt(s) = 0.85, above the K Kbar threshold, above 1.42 GeV), at the points
// where a divisor vanishes, and for lists with a pair that is not a wave or one wave only.
TEST_F(ReducedAmpTest, ManyWavesAtOnceEqualOneByOne)
{
    const double th = threshold();
    std::vector<double> s = {-0.3, 0.0, 1e-9, amp.sA0, amp.sA2, amp.mpi * amp.mpi / 2,
                             2 * amp.mpi * amp.mpi, th, std::nextafter(th, 1.0),
                             std::nextafter(th, 0.0), 0.7225, std::nextafter(0.7225, 0.0),
                             std::nextafter(0.7225, 1.0), 0.984, 1.1025, 2.0164, 2.1};
    for (int k = 0; k < 2000; ++k) s.push_back(-0.1 + 0.8 * (k + 0.5) / 2000);
    const std::vector<std::vector<Pair>> lists = {
        {{0, 0}, {1, 1}, {0, 2}, {2, 0}, {2, 2}},
        {{2, 2}, {0, 0}, {3, 1}, {1, 1}},
        {{1, 1}},
        {{2, 0}, {0, 2}},
    };
    for (const std::vector<Pair>& list : lists) {
        std::vector<int> I, L;
        for (const Pair& p : list) {
            I.push_back(p.I);
            L.push_back(p.L);
        }
        std::vector<std::complex<double>> out(list.size());
        for (double x : s) {
            amp.thatIL_many(x, I.data(), L.data(), static_cast<int>(list.size()), out.data());
            for (std::size_t k = 0; k < list.size(); ++k) {
                const std::complex<double> one = amp.thatIL(x, I[k], L[k]);
                ASSERT_EQ(std::memcmp(&one, &out[k], sizeof one), 0)
                    << "(" << I[k] << "," << L[k] << ") s = " << x << ": " << out[k] << " vs " << one;
            }
        }
    }
}
