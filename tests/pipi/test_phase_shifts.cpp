// Phase shifts and inelasticities: branch matching, threshold values, exact 90 degree
// points, signs, onsets of inelasticity, the ranges and the values outside them.
#include <vector>

#include "tests/pipi/pipi_fixture.h"

namespace {

using Method = double (PipiAmp::*)(double) const;

// Pairs a label with a pointer to a PipiAmp method, so one loop can call (amp.*m.f)(s) on many
// methods and SCOPED_TRACE can still name the one that failed.
struct NamedMethod {
    const char* name;
    Method f;
};

const NamedMethod kPhases[] = {
    {"delta00_low", &PipiAmp::delta00_low}, {"delta00_upp", &PipiAmp::delta00_upp},
    {"delta00", &PipiAmp::delta00},         {"delta11_low", &PipiAmp::delta11_low},
    {"delta11_upp", &PipiAmp::delta11_upp}, {"delta11", &PipiAmp::delta11},
    {"delta20_low", &PipiAmp::delta20_low}, {"delta20_upp", &PipiAmp::delta20_upp},
    {"delta20", &PipiAmp::delta20},         {"delta02_low", &PipiAmp::delta02_low},
    {"delta02_upp", &PipiAmp::delta02_upp}, {"delta02", &PipiAmp::delta02},
    {"delta22", &PipiAmp::delta22},
};

const NamedMethod kInelasticities[] = {
    {"eta00", &PipiAmp::eta00}, {"eta11", &PipiAmp::eta11}, {"eta20", &PipiAmp::eta20},
    {"eta02", &PipiAmp::eta02}, {"eta22", &PipiAmp::eta22},
};

// Matching point of the S-wave branches: the double nearest to 0.85^2.
const double kSM = 0.7224999999999999;

// Points sqrt(s) = e on (emin, emax], n of them, as s values.
std::vector<double> energy_grid(double emin, double emax, int n)
{
    std::vector<double> s;
    // Starting at i = 1 leaves emin out. energy_grid(0.85, 1.42, 400) begins at 0.85 + 0.57/400 =
    // 0.851425, so a grid that starts on a branch boundary has no point on the boundary itself,
    // which belongs to the lower branch.
    for (int i = 1; i <= n; ++i) {
        const double e = emin + (emax - emin) * i / n;
        s.push_back(e * e);
    }
    return s;
}

// Second-order one-sided derivatives from the left and from the right of s0,
// with the value at s0 supplied separately.
template <class F>
double left_slope(F f, double f0, double s0, double h)
{
    // The weights 3, -4, 1 cancel the h^2 term of the expansion. For f = s^2, s0 = 1, h = 0.1 this
    // gives (3 - 3.24 + 0.64)/0.2 = 2, the exact slope. No sample lies to the right of s0, so the
    // other branch never enters.
    return (3.0 * f0 - 4.0 * f(s0 - h) + f(s0 - 2.0 * h)) / (2.0 * h);
}
template <class F>
double right_slope(F f, double f0, double s0, double h)
{
    // f0 has to come from the caller because an upper branch returns 0 at the matching point
    // itself; evaluating f(s0) here would put a jump into the difference and ruin the slope.
    return (-3.0 * f0 + 4.0 * f(s0 + h) - f(s0 + 2.0 * h)) / (2.0 * h);
}

}  // namespace

// Inherits the save and restore of the parameter table, so a test here may leave table entries
// shifted when it ends.
class PhaseShiftTest : public PipiTest {
protected:
    // Outside every formula's range: each phase 0, each inelasticity 1.
    void expect_outside_values(double s) const
    {
        for (const NamedMethod& m : kPhases) {
            SCOPED_TRACE(::testing::Message() << m.name << " s = " << s);
            // Exact comparison is intended: outside the range a method returns the constant, not a
            // computed value, and a NaN from a formula evaluated there fails as well.
            EXPECT_EQ((amp.*m.f)(s), 0.0);
        }
        for (const NamedMethod& m : kInelasticities) {
            SCOPED_TRACE(::testing::Message() << m.name << " s = " << s);
            EXPECT_EQ((amp.*m.f)(s), 1.0);
        }
    }
};

// ------------------------------------------------------------ I=0 S-wave

TEST_F(PhaseShiftTest, Delta00UppReaches227AtKKbarThresholdFromBothSides)
{
    const double sK = sKK();
    // The ranges are stated in sqrt(s), so the boundary tests rest on this root rounding to
    // exactly 0.992. If it came out above, sK would fall into the next branch.
    ASSERT_EQ(std::sqrt(sK), 0.992);
    EXPECT_EQ(amp.delta00_upp(sK), 227.1);  // x = 0 exactly
    // Above: 227.1 + 94 x^2 + ..., x^2 = (s - sK)/(4 mK^2).
    EXPECT_NEAR(amp.delta00_upp(sK + 1e-10), 227.1, 1e-8);
    // Below the approach is linear in k2 = sqrt(sK - s)/2: each factor 100 in sK - s
    // shrinks the distance to 227.1 by a factor 10.
    const double d6 = std::fabs(amp.delta00_upp(sK - 1e-6) - 227.1);
    const double d8 = std::fabs(amp.delta00_upp(sK - 1e-8) - 227.1);
    const double d10 = std::fabs(amp.delta00_upp(sK - 1e-10) - 227.1);
    EXPECT_LT(d10, 0.01);
    // The term quadratic in k2 spoils the pure factor 10 slightly, and more so further from sK: k2
    // is 5e-4 at a distance of 1e-6 but 5e-6 at 1e-10. Hence the wider tolerance for the outer
    // pair.
    EXPECT_NEAR(d6 / d8, 10.0, 0.1);
    EXPECT_NEAR(d8 / d10, 10.0, 0.01);
}

TEST_F(PhaseShiftTest, Delta00BranchesMeetWithEqualValueAndSlopeAt085)
{
    const double low = amp.delta00_low(kSM);
    // Rules out a match between two out-of-range zeros, which would satisfy the comparison of
    // values below without testing the join.
    ASSERT_GT(low, 0.0);
    EXPECT_NEAR(amp.delta00_upp(kSM + 1e-10), low, 1e-6);
    auto lowf = [this](double s) { return amp.delta00_low(s); };
    auto uppf = [this](double s) { return amp.delta00_upp(s); };
    const double h = 1e-4;
    const double slope_low = left_slope(lowf, low, kSM, h);
    // low serves as the value at kSM for the upper branch too, since delta00_upp(kSM) is 0.
    const double slope_upp = right_slope(uppf, low, kSM, h);
    EXPECT_GT(slope_low, 50.0);
    EXPECT_NEAR(slope_upp, slope_low, 1e-4 * slope_low);
}

TEST_F(PhaseShiftTest, Delta00UppFollowsTheTableThroughTheMatching)
{
    // After a shift of b0 the upper branch still joins the (shifted) low branch.
    amp.setarraypipi(0, 0.5);
    // Must be read after the table change; the value from before the shift is no longer the one
    // the upper branch is matched to. The fixture puts the table back afterwards.
    const double low = amp.delta00_low(kSM);
    EXPECT_NEAR(amp.delta00_upp(kSM + 1e-10), low, 1e-6);
}

TEST_F(PhaseShiftTest, Delta00UppPasses180Near0988)
{
    EXPECT_LT(amp.delta00_upp(0.985 * 0.985), 180.0);
    EXPECT_GT(amp.delta00_upp(0.99 * 0.99), 180.0);
}

TEST_F(PhaseShiftTest, EtaEtaTermSwitchesOnAbove109502)
{
    // Both differences keep their two points on one side of seta, so neither straddles the switch.
    // The term is zero at seta because 4 * 0.54751^2 = 1.09502^2: the phase stays continuous and
    // only its slope jumps, by about -72.5 degrees per unit of s.
    const double seta = 1.09502 * 1.09502;
    const double h = 1e-7;
    // delta00_upp: -86.9 (s - seta) / (4 * 0.54751^2) adds a kink of known size.
    const double below = (amp.delta00_upp(seta - h) - amp.delta00_upp(seta - 2.0 * h)) / h;
    const double above = (amp.delta00_upp(seta + 2.0 * h) - amp.delta00_upp(seta + h)) / h;
    EXPECT_NEAR(above - below, -86.9 / (4.0 * 0.54751 * 0.54751), 1e-3);
    // eta00: the square-root term makes the slope of log(eta) singular at the opening.
    const double hl = 1e-10;
    const double logslope_below =
        (std::log(amp.eta00(seta - hl)) - std::log(amp.eta00(seta - 2.0 * hl))) / hl;
    const double logslope_above =
        (std::log(amp.eta00(seta + 2.0 * hl)) - std::log(amp.eta00(seta + hl))) / hl;
    EXPECT_LT(std::fabs(logslope_below), 50.0);
    // The term -0.19 sqrt(s - seta)/sqrt(s) gives a difference quotient of about -0.1735 *
    // (1.414e-5 - 1e-5)/1e-10 = -7190 here, far past the limit. A term linear in s - seta would
    // stay of order one.
    EXPECT_LT(logslope_above, -1000.0);
}

// ----------------------------------------------------------------- P-wave

TEST_F(PhaseShiftTest, Delta11UpperBranchStartsAtLowerThresholdValue)
{
    const double sK = sKK();
    const double atK = amp.delta11_low(sK);
    // The phase has already risen through 90 degrees below 2 mK. This value is the additive start
    // of the upper branch, so an atan that folded it to a negative angle would shift that whole
    // branch.
    ASSERT_GT(atK, 90.0);
    EXPECT_NEAR(amp.delta11_upp(sK * (1.0 + 1e-12)), atK, 1e-8);
    for (double s : energy_grid(0.992, 1.42, 50)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_EQ(amp.delta11(s), amp.delta11_upp(s));
    }
}

TEST_F(PhaseShiftTest, Delta20BranchesJoinAtKKbarThresholdWithDefaults)
{
    const double sK = sKK();
    // Unlike the P-wave, this upper branch does not read the low one; it is built from fixed
    // numbers. The join therefore holds for the default table entries only.
    EXPECT_NEAR(amp.delta20_upp(sK * (1.0 + 1e-12)), amp.delta20_low(sK), 1e-8);
}

// ---------------------------------------------------------------- I=2 S-wave

TEST_F(PhaseShiftTest, Delta02BranchesMeetWithEqualValueAndSlopeAt085)
{
    const double low = amp.delta02_low(kSM);
    ASSERT_LT(low, 0.0);
    EXPECT_NEAR(amp.delta02_upp(kSM + 1e-10), low, 1e-7);
    auto lowf = [this](double s) { return amp.delta02_low(s); };
    auto uppf = [this](double s) { return amp.delta02_upp(s); };
    const double h = 1e-4;
    const double slope_low = left_slope(lowf, low, kSM, h);
    const double slope_upp = right_slope(uppf, low, kSM, h);
    EXPECT_LT(slope_low, -10.0);
    EXPECT_NEAR(slope_upp, slope_low, 1e-5 * std::fabs(slope_low));
    // delta02 dispatches to the same formulas.
    EXPECT_EQ(amp.delta02(kSM), low);
    EXPECT_EQ(amp.delta02(kSM + 1e-10), amp.delta02_upp(kSM + 1e-10));
}

// ------------------------------------------------------------ branch dispatch

TEST_F(PhaseShiftTest, BoundaryBelongsToTheLowerBranch)
{
    const double sK = sKK();
    // The branch choice compares sqrt(s) with 0.85, so the matching point must not round above it;
    // otherwise the lower-branch checks below would test the wrong side.
    ASSERT_LE(std::sqrt(kSM), 0.85);
    EXPECT_EQ(amp.delta00(kSM), amp.delta00_low(kSM));
    EXPECT_EQ(amp.delta00_upp(kSM), 0.0);
    EXPECT_EQ(amp.delta02_upp(kSM), 0.0);
    EXPECT_EQ(amp.delta11(sK), amp.delta11_low(sK));
    EXPECT_EQ(amp.delta11_upp(sK), 0.0);
    EXPECT_EQ(amp.delta20(sK), amp.delta20_low(sK));
    EXPECT_EQ(amp.delta20_upp(sK), 0.0);
    // A relative step of 1e-12 in s moves sqrt(s) by about 5e-13, still thousands of times the
    // spacing of doubles, so the point lies reliably above the boundary.
    EXPECT_EQ(amp.delta20_low(sK * (1.0 + 1e-12)), 0.0);
    EXPECT_EQ(amp.delta11_low(sK * (1.0 + 1e-12)), 0.0);
    EXPECT_EQ(amp.delta00_low(kSM + 1e-10), 0.0);
    EXPECT_EQ(amp.delta02_low(kSM + 1e-10), 0.0);
}

// ------------------------------------------------------------ 90 degrees

TEST_F(PhaseShiftTest, NinetyDegreesExactlyWhereCotVanishes)
{
    // Forming s as the same product that appears in the formula makes mrho^2 - s exactly zero, so
    // cot is zero and the phase can be compared with 90.0 without a tolerance.
    const double srho = amp.mrho * amp.mrho;
    const double sf2 = amp.mf2 * amp.mf2;
    struct Row {
        const char* name;
        Method f;
        double s;
    } rows[] = {
        {"delta11_low", &PipiAmp::delta11_low, srho},
        {"delta11", &PipiAmp::delta11, srho},
        {"delta20_upp", &PipiAmp::delta20_upp, sf2},
        {"delta20", &PipiAmp::delta20, sf2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ((amp.*row.f)(row.s), 90.0);
        // The phase rises through 90 degrees there.
        EXPECT_LT((amp.*row.f)(row.s * (1.0 - 1e-6)), 90.0);
        // cot turns negative past the resonance. The angle must continue into the range 90 to 180
        // degrees; atan(1/cot) would drop to just above -90 and fail here.
        EXPECT_GT((amp.*row.f)(row.s * (1.0 + 1e-6)), 90.0);
    }
}

// ----------------------------------------------------------------- signs

TEST_F(PhaseShiftTest, SignsInThePhysicalRegion)
{
    const double e_th = 2.0 * amp.mpi;
    const double Delta = amp.getarraypipi(13);
    // delta22 contains the factor sD - s in the denominator of cot. At sD cot goes through
    // infinity, so the phase passes through zero and changes sign, near sqrt(s) = 0.479.
    const double sD = 4.0 * (amp.mpi * amp.mpi + Delta * Delta);
    EXPECT_NEAR(sD, 0.2299, 1e-4);
    for (double s : energy_grid(e_th, 0.85, 400)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_LT(amp.delta02_low(s), 0.0);
        EXPECT_GE(amp.delta00_low(s), 0.0);
    }
    for (double s : energy_grid(0.85, 1.42, 400)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_LT(amp.delta02_upp(s), 0.0);
    }
    for (double s : energy_grid(e_th, 0.992, 400)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_GE(amp.delta11_low(s), 0.0);
        EXPECT_GE(amp.delta20_low(s), 0.0);
    }
    for (double s : energy_grid(0.992, 1.42, 400)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_GE(amp.delta20_upp(s), 0.0);
    }
    for (double s : energy_grid(e_th, 1.42, 800)) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        // Points within 1e-9 of sD are skipped, because there rounding of the difference sD - s
        // could decide the sign.
        if (s < sD * (1.0 - 1e-9)) {
            EXPECT_GT(amp.delta22(s), 0.0);
        } else if (s > sD * (1.0 + 1e-9)) {
            EXPECT_LT(amp.delta22(s), 0.0);
        }
    }
}

// --------------------------------------------------------- inelasticities

TEST_F(PhaseShiftTest, InelasticityOnsets)
{
    const double sK = sKK();
    struct Row {
        const char* name;
        Method f;
        double onset;  // sqrt(s) at and below which eta is exactly 1
    } rows[] = {
        {"eta00", &PipiAmp::eta00, 0.992}, {"eta11", &PipiAmp::eta11, 0.992},
        {"eta20", &PipiAmp::eta20, 0.992}, {"eta02", &PipiAmp::eta02, 1.05},
        {"eta22", &PipiAmp::eta22, 1.05},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (double s : energy_grid(0.0, row.onset, 200)) EXPECT_EQ((amp.*row.f)(s), 1.0);
        // Takes the K-Kbar onset from the amplitude's own mK, so that s is the very boundary value
        // the ranges were checked with.
        const double s_onset = row.onset == 0.992 ? sK : 1.05 * 1.05;
        ASSERT_LE(std::sqrt(s_onset), row.onset);
        EXPECT_EQ((amp.*row.f)(s_onset), 1.0);
        // Strictly inelastic above the onset, and never below zero.
        const double e_above = row.onset + 1e-3;
        // One MeV is enough even for the slowest onset: at 1.051, eta22 is below 1 by 0.2 *
        // 0.0019^3, about 1.4e-9, which a double resolves easily.
        EXPECT_LT((amp.*row.f)(e_above * e_above), 1.0);
        for (double s : energy_grid(row.onset, 1.42, 200)) {
            EXPECT_LT((amp.*row.f)(s), 1.0);
            EXPECT_GT((amp.*row.f)(s), 0.0);
        }
    }
}

// ----------------------------------------------------- ranges and outside

TEST_F(PhaseShiftTest, OutsideValuesAbove142)
{
    const double s142 = 1.42 * 1.42;
    ASSERT_EQ(std::sqrt(s142), 1.42);
    // The first point lies just outside the upper end and the others well beyond it, so both the
    // edge and the far region are covered.
    const double above[] = {s142 * (1.0 + 1e-12), 2.1, 4.0, 100.0};
    for (double s : above) expect_outside_values(s);
    // sqrt(s) = 1.42 is still inside every formula that reaches it.
    const NamedMethod at142[] = {
        {"delta00_upp", &PipiAmp::delta00_upp}, {"delta00", &PipiAmp::delta00},
        {"delta11_upp", &PipiAmp::delta11_upp}, {"delta11", &PipiAmp::delta11},
        {"delta20_upp", &PipiAmp::delta20_upp}, {"delta20", &PipiAmp::delta20},
        {"delta02_upp", &PipiAmp::delta02_upp}, {"delta02", &PipiAmp::delta02},
        {"delta22", &PipiAmp::delta22},
    };
    for (const NamedMethod& m : at142) {
        SCOPED_TRACE(m.name);
        // A nonzero phase shows that the upper end is inclusive. The low branches are absent from
        // this list because they stop earlier and give 0 here.
        EXPECT_NE((amp.*m.f)(s142), 0.0);
    }
    for (const NamedMethod& m : kInelasticities) {
        SCOPED_TRACE(m.name);
        EXPECT_LT((amp.*m.f)(s142), 1.0);
    }
}

TEST_F(PhaseShiftTest, ZeroAtAndBelowThresholdTendingToZeroFromAbove)
{
    const double th = threshold();
    // Covers the places where the formulas break down: 1 - 4 mpi^2/s is negative between 0 and
    // threshold, and s = 0 divides by zero. The methods must return their constants before
    // evaluating anything.
    const double below[] = {th, th * (1.0 - 1e-12), 0.5 * th, 1e-3, 0.0, -0.0, -0.1, -5.0};
    for (double s : below) expect_outside_values(s);
    // Every phase vanishes at threshold (delta ~ k^(2L+1)), so 0 is its limit there.
    const NamedMethod lows[] = {
        {"delta00_low", &PipiAmp::delta00_low}, {"delta11_low", &PipiAmp::delta11_low},
        {"delta20_low", &PipiAmp::delta20_low}, {"delta02_low", &PipiAmp::delta02_low},
        {"delta22", &PipiAmp::delta22},
    };
    for (const NamedMethod& m : lows) {
        SCOPED_TRACE(m.name);
        // For an S-wave delta is about sigma * t in radians. With sigma = 1e-5 and t00 = 0.217
        // that is 2.2e-6 rad, or 1.2e-4 degrees, inside the limit.
        EXPECT_LT(std::fabs((amp.*m.f)(th * (1.0 + 1e-10))), 1e-3);
        EXPECT_NE((amp.*m.f)(th * (1.0 + 1e-10)), 0.0);
    }
}

// ------------------------------------------- fixed numbers vs table entries

TEST_F(PhaseShiftTest, UpperBranchesWithFixedNumbersIgnoreTheTable)
{
    struct Row {
        const char* name;
        Method f;
        int entry;
        double s;
        bool follows;
    } rows[] = {
        {"delta20_low", &PipiAmp::delta20_low, 8, 0.6, true},
        {"delta20_low", &PipiAmp::delta20_low, 8, 0.98, true},
        {"delta20_upp", &PipiAmp::delta20_upp, 8, 1.2, false},
        {"delta20_upp", &PipiAmp::delta20_upp, 9, 1.6, false},
        {"delta02_low", &PipiAmp::delta02_low, 6, 0.4, true},
        {"delta02_upp", &PipiAmp::delta02_upp, 6, 1.0, false},
        {"delta02_upp", &PipiAmp::delta02_upp, 7, 1.5, false},
        {"delta00_low", &PipiAmp::delta00_low, 3, 0.4, true},
        {"delta00_upp", &PipiAmp::delta00_upp, 0, 0.8, true},
        {"delta11_low", &PipiAmp::delta11_low, 5, 0.5, true},
        {"delta11_upp", &PipiAmp::delta11_upp, 4, 1.2, true},
        {"delta22", &PipiAmp::delta22, 13, 0.5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.name << " entry " << row.entry);
        const double before = (amp.*row.f)(row.s);
        amp.setarraypipi(row.entry);
        const double after = (amp.*row.f)(row.s);
        // Resets before the next row, so that each row changes one entry of the default table. The
        // last comparison in the loop confirms that the reset brings back the identical result.
        amp.setarraypipidefault();
        if (row.follows)
            EXPECT_NE(after, before);
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ((amp.*row.f)(row.s), before);
    }
    // With b8 moved, the D-wave branches no longer join at the K-Kbar threshold.
    amp.setarraypipi(8);
    const double sK = sKK();
    // Only the low branch reads entry 8, so the upper one stays where it was and a gap opens.
    EXPECT_GT(std::fabs(amp.delta20_upp(sK * (1.0 + 1e-12)) - amp.delta20_low(sK)), 1e-3);
}

// ------------------------------------------- closed forms of the upper parts

namespace {

// Closed forms of the upper branches and of the inelasticities, evaluated in long
// double (the decimal constants as doubles, the P-wave slopes in radians).
struct ClosedForms {
    // The test fills these by position in the order mpi, mK, mf2. Reordering the members would
    // swap masses without a compile error.
    long double mpi, mK, mf2;

    long double sigma(long double s) const { return sqrtl(1.0 - 4.0 * mpi * mpi / s); }
    long double k(long double s) const { return 0.5 * sqrtl(s - 4.0 * mpi * mpi); }
    static long double w(long double s, long double s0)
    {
        // Maps s = 0 to -1, s = s0/2 to 0 and s = s0 to 1. It needs 0 <= s <= s0; a larger s takes
        // the root of a negative number and gives NaN.
        return (sqrtl(s) - sqrtl(s0 - s)) / (sqrtl(s) + sqrtl(s0 - s));
    }
    // atan2 with a positive first argument yields angles between 0 and 180 degrees, continuous
    // where cot changes sign. It suits the phases that rise through 90; the ones that can be
    // negative use atan(1/cot) instead.
    static long double degrees(long double cot) { return atan2l(1.0, cot) * 180.0 / M_PIl; }

    long double eta00(long double s) const
    {
        const long double e = sqrtl(s);
        const long double q = 0.5 * sqrtl(s - 4.0 * mK * mK);
        const long double r = q / e;
        // The square keeps E at or below zero, so eta never exceeds 1, and r = 0 at 2 mK gives
        // exactly 1. At sqrt(s) = 1.1, r = 0.2161 gives E = -0.6087, the eta-eta term adds
        // -0.0181, and eta is 0.534.
        long double E = -r * powl(4.7 - 15.0 * r + 4.7 * r * r, 2.0);
        if (e > 1.09502) E -= 0.19 * sqrtl(s - 1.09502 * 1.09502) / e;
        return expl(E);
    }
    long double eta11(long double s) const
    {
        const long double y = 1.0 - 4.0 * mK * mK / s;
        return 1.0 - 0.1 * sqrtl(y) - 0.11 * y;
    }
    long double eta20(long double s) const
    {
        const long double sK = 4.0 * mK * mK;
        // Both ratios equal 1 at s = mf2^2, where the last bracket drops to 1 and eta is 1 - 0.284
        // = 0.716.
        const long double ratio = (1.0 - sK / s) / (1.0 - sK / (mf2 * mf2));
        const long double qratio = sqrtl((s - sK) / (mf2 * mf2 - sK));
        return 1.0 - 0.284 * powl(ratio, 2.5) * (1.0 + 2.54 * (1.0 - qratio));
    }
    static long double eta02(long double s) { return 1.0 - 0.28 * powl(1.0 - 1.1025 / s, 1.5); }
    static long double eta22(long double s) { return 1.0 - 0.2 * powl(1.0 - 1.1025 / s, 3.0); }

    // I=0 S-wave above the K-Kbar threshold, with the eta-eta term.
    long double delta00_above(long double s) const
    {
        const long double x2 = (s - 4.0 * mK * mK) / (4.0 * mK * mK);
        // At sqrt(s) = 1.1, x2 = 0.2296 gives 227.1 + 21.58 + 2.13 = 250.81, and the eta-eta term
        // takes off 0.79, leaving 250.02 degrees.
        long double d = 227.1 + 94.0 * x2 + 40.4 * x2 * x2;
        if (sqrtl(s) > 1.09502)
            d -= 86.9 * (s - 1.09502 * 1.09502) / (4.0 * 0.54751 * 0.54751);
        return d;
    }
    // I=0 S-wave between 0.85 and 2 mK, from the matching value and slope.
    long double delta00_between(long double s, long double dM, long double ddM) const
    {
        const long double sK = 4.0 * mK * mK;
        const long double kM = 0.5 * sqrtl(sK - kSM);
        const long double k2 = 0.5 * sqrtl(sK - s);
        // r runs from 1 at the matching point to 0 at sK, so the result goes from dM to 227.1.
        // Near r = 1 every term but the one with ddM is flat; since dk2/ds = -1/(8 kM) there, the
        // factor 8 makes the slope exactly ddM.
        const long double r = k2 / kM;
        return dM * (1.0 - (1.0 - r) * (1.0 - r)) + 227.1 * (1.0 - r) * (1.0 - r) +
               k2 * (kM - k2) * (8.0 * ddM - 660.0 * (kM - k2) / (mK * mK * mK));
    }
    // P-wave above the K-Kbar threshold: slopes 1.57 and -1.96 in radians.
    long double delta11_above(long double s, long double dK) const
    {
        // x is zero at 2 mK, so the branch starts at dK. The polynomial is in radians while dK is
        // in degrees, hence the conversion: at 1.42, x = 0.4315 adds 0.3125 rad, or 17.9 degrees.
        const long double x = sqrtl(s) / (2.0 * mK) - 1.0;
        return dK + (1.57 * x - 1.96 * x * x) * 180.0 / M_PIl;
    }
    // I=0 D-wave above the K-Kbar threshold, the conformal variable of s0 = 1.45^2.
    long double delta20_above(long double s) const
    {
        const long double sK = 4.0 * mK * mK;
        // Chosen so that at s = sK the 43.7 terms cancel and the bracket equals 12.47 + 10.12
        // w(sK, 1.1025), the form of the low branch. Changing one number alone would break the
        // join.
        const long double c0 = 12.47 + 10.12 * w(sK, 1.1025) - 43.7 * w(sK, 2.1025);
        const long double kk = k(s);
        const long double cot = (mf2 * mf2 - s) * mpi * mpi / (sigma(s) * kk * kk * kk * kk) *
                                (c0 + 43.7 * w(s, 2.1025));
        return degrees(cot);
    }
    // Low-energy branches: cot(delta) in the conformal variable, table entries b.
    long double delta00_low(long double s, const long double* b) const
    {
        // b is indexed like the full parameter table, so each wave picks its own entries. The pole
        // at s = mpi^2/2 lies below threshold and is not met in the physical region.
        const long double x = w(s, 4.0 * mK * mK);
        const long double cot = mpi * mpi / (sigma(s) * (s - 0.5 * mpi * mpi)) *
                                (mpi / sqrtl(s) + b[0] + x * (b[1] + x * (b[2] + x * b[3])));
        return degrees(cot);
    }
    long double delta11_low(long double s, const long double* b, long double mrho) const
    {
        const long double kk = k(s);
        const long double cot = (mrho * mrho - s) / (sigma(s) * kk * kk) *
                                (2.0 * mpi * mpi * mpi / (mrho * mrho * sqrtl(s)) + b[4] +
                                 b[5] * w(s, 1.1025));
        return degrees(cot);
    }
    long double delta20_low(long double s, const long double* b) const
    {
        const long double kk = k(s);
        const long double cot = (mf2 * mf2 - s) * mpi * mpi / (sigma(s) * kk * kk * kk * kk) *
                                (b[8] + b[9] * w(s, 1.1025));
        return degrees(cot);
    }
    long double delta02_low(long double s, const long double* b) const
    {
        const long double cot =
            mpi * mpi / (sigma(s) * (s - 2.0 * mpi * mpi)) * (b[6] + b[7] * w(s, 1.1025));
        // This phase is negative, so the angle must lie between -90 and 0; degrees() would return
        // it 180 too high.
        return atanl(1.0 / cot) * 180.0 / M_PIl;
    }
    long double delta22(long double s, const long double* b) const
    {
        const long double kk = k(s);
        const long double x = w(s, 2.1025);
        const long double cot = mpi * mpi * mpi * mpi * s /
                                (sigma(s) * kk * kk * kk * kk *
                                 (4.0 * (mpi * mpi + b[13] * b[13]) - s)) *
                                (b[10] + x * (b[11] + x * b[12]));
        // Handles both signs: cot changes sign through infinity at 4 (mpi^2 + b[13]^2), where
        // 1/cot, and with it the angle, passes smoothly through zero.
        return atanl(1.0 / cot) * 180.0 / M_PIl;
    }
    // I=2 S-wave above 0.85, quadratic in u = w(s; 1.42^2) - w(0.85^2; 1.42^2).
    long double delta02_above(long double s) const
    {
        // u vanishes at the matching point, so the constant coefficient alone sets the phase
        // there.
        const long double u = w(s, 2.0164) - w(kSM, 2.0164);
        const long double cot = mpi * mpi / (sigma(s) * (s - 2.0 * mpi * mpi)) *
                                (-92.12219560540778 - 136.40237423844835 * u + 112.0 * u * u);
        return atanl(1.0 / cot) * 180.0 / M_PIl;
    }
};

}  // namespace

TEST_F(PhaseShiftTest, UpperBranchesAndInelasticitiesMatchTheirClosedForms)
{
    const ClosedForms cf{amp.mpi, amp.mK, amp.mf2};
    // Matching slope of the S-wave: second-order difference of the low branch.
    auto lowf = [this](double s) { return amp.delta00_low(s); };
    const double dM = amp.delta00_low(kSM);
    // dM and ddM come from the tested object, so these rows check only the interpolation. The
    // slope is a finite difference, and its error is why they have a tolerance of 2e-3 rather than
    // 1e-10.
    const double ddM = left_slope(lowf, dM, kSM, 1e-5);
    const double dK = amp.delta11_low(sKK());
    struct Row {
        const char* name;
        Method f;
        double e;
        long double expected;
        double tol;
    };
    std::vector<Row> rows;
    for (double e : {0.9, 0.95, 0.98})
        rows.push_back({"delta00_upp", &PipiAmp::delta00_upp, e,
                        cf.delta00_between(e * e, dM, ddM), 2e-3});
    for (double e : {1.0, 1.09, 1.1, 1.3, 1.42}) {
        // Squares in double first and widens afterwards, so the closed form gets the same s as the
        // method. Squaring in long double would compare two slightly different points.
        const long double s = (long double)(e * e);
        rows.push_back({"delta00_upp", &PipiAmp::delta00_upp, e, cf.delta00_above(s), 1e-10});
        rows.push_back({"delta11_upp", &PipiAmp::delta11_upp, e, cf.delta11_above(s, dK), 1e-10});
        rows.push_back({"delta20_upp", &PipiAmp::delta20_upp, e, cf.delta20_above(s), 1e-10});
        rows.push_back({"delta02_upp", &PipiAmp::delta02_upp, e, cf.delta02_above(s), 1e-10});
        rows.push_back({"eta00", &PipiAmp::eta00, e, cf.eta00(s), 1e-13});
        rows.push_back({"eta11", &PipiAmp::eta11, e, cf.eta11(s), 1e-13});
        rows.push_back({"eta20", &PipiAmp::eta20, e, cf.eta20(s), 1e-13});
        // At 1.0 the base 1 - 1.1025/s is -0.1025, and its power 1.5 is NaN. The methods return 1
        // there, which the onset test covers.
        if (e > 1.05) {
            rows.push_back({"eta02", &PipiAmp::eta02, e, cf.eta02(s), 1e-13});
            rows.push_back({"eta22", &PipiAmp::eta22, e, cf.eta22(s), 1e-13});
        }
    }
    for (double e : {0.9, 0.95}) {
        const long double s = (long double)(e * e);
        rows.push_back({"delta02_upp", &PipiAmp::delta02_upp, e, cf.delta02_above(s), 1e-10});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.name << " sqrt(s) = " << row.e);
        EXPECT_NEAR((amp.*row.f)(row.e * row.e), (double)row.expected, row.tol);
    }
}

// The low-energy branches against their cot(delta) formulas in long double, with the
// defaults and with shifted table entries (the formulas read the table at each call).
TEST_F(PhaseShiftTest, LowBranchesMatchTheirClosedForms)
{
    const ClosedForms cf{amp.mpi, amp.mK, amp.mf2};
    const long double mrho = amp.mrho;
    // The default pass has to come first, because the shifts of the second pass stay in place
    // until the fixture restores the table.
    for (int shifted = 0; shifted <= 1; ++shifted) {
        if (shifted)
            for (int n = 0; n < 14; ++n) amp.setarraypipi(n);
        long double b[14];
        // Copied after any shift, so the closed forms and the methods work from the same numbers.
        for (int n = 0; n < 14; ++n) b[n] = amp.getarraypipi(n);
        struct Row {
            const char* name;
            Method f;
            double e;
            long double expected;
        };
        std::vector<Row> rows;
        for (double e : {0.28, 0.3, 0.4, 0.55, 0.7, 0.85}) {
            const long double s = (long double)(e * e);
            rows.push_back({"delta00_low", &PipiAmp::delta00_low, e, cf.delta00_low(s, b)});
            rows.push_back({"delta02_low", &PipiAmp::delta02_low, e, cf.delta02_low(s, b)});
        }
        for (double e : {0.28, 0.35, 0.5, 0.7, 0.77, 0.8, 0.9, 0.992}) {
            const long double s = (long double)(e * e);
            rows.push_back({"delta11_low", &PipiAmp::delta11_low, e, cf.delta11_low(s, b, mrho)});
            rows.push_back({"delta20_low", &PipiAmp::delta20_low, e, cf.delta20_low(s, b)});
        }
        // One formula covers the whole range of this wave. With the default table, 0.4 and 0.6 lie
        // on either side of its sign change, so both signs are compared.
        for (double e : {0.28, 0.4, 0.6, 0.9, 1.2, 1.42}) {
            const long double s = (long double)(e * e);
            rows.push_back({"delta22", &PipiAmp::delta22, e, cf.delta22(s, b)});
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << row.name << " sqrt(s) = " << row.e
                                              << (shifted ? " shifted table" : " defaults"));
            EXPECT_NEAR((amp.*row.f)(row.e * row.e), (double)row.expected, 1e-10);
        }
    }
}
