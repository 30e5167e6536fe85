// Complex LU with pivoting, condition estimate, determinant and inverse, and
// the level-1 vector operations underneath.
#include "numerics/basic_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using complex = BasicFuncs::complex;

// Column-major n x n matrix with leading dimension lda >= n, 1-based access.
struct Mat {
    // The order of the members matters: they are initialised as declared, and the buffer a takes
    // its size from the member lda, so lda has to come before it.
    int n, lda;
    std::vector<complex> a;
    // An lda_ of zero, the default, packs the columns tightly with lda = n; a larger value leaves
    // lda - n padding entries below each column, zero like the rest.
    Mat(int n_, int lda_ = 0) : n(n_), lda(lda_ > 0 ? lda_ : n_), a(static_cast<size_t>(lda * n_), complex(0.0, 0.0)) {}
    // Columns lie lda apart: with lda = 8, element (2, 3) is at offset 1 + 2 * 8 = 17. The 1-based
    // indices match the values that zgefa writes to ipvt.
    complex& operator()(int i, int j) { return a[(i - 1) + (j - 1) * lda]; }
    complex operator()(int i, int j) const { return a[(i - 1) + (j - 1) * lda]; }
};

Mat identity(int n)
{
    Mat m(n);
    for (int i = 1; i <= n; ++i) m(i, i) = 1.0;
    return m;
}

// The order of the matrix comes from the length of the list, so diag({r.c}) gives a 1 x 1 matrix.
Mat diag(std::vector<complex> d)
{
    Mat m(static_cast<int>(d.size()));
    for (int i = 1; i <= m.n; ++i) m(i, i) = d[i - 1];
    return m;
}

// Dense, not diagonally dominant, well conditioned complex test matrix.
Mat general(int n, int lda = 0)
{
    Mat m(n, lda);
    // An entry depends on i and j alone, so general(n) and general(n, lda) hold the same leading
    // block and one can serve as reference for the other.
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            m(i, j) = complex(std::sin(1.3 * i + 0.7 * j * j), std::cos(0.4 * i * j - 1.1 * j));
    for (int i = 1; i <= n; ++i) m(i, i) += complex(0.5, -0.25);
    return m;
}

// Largest zabs1 entry of A*B - I.
double distance_from_identity(const Mat& A, const Mat& B)
{
    double worst = 0.0;
    for (int i = 1; i <= A.n; ++i)
        for (int j = 1; j <= A.n; ++j) {
            // Element (i, j) of the product, formed through the accessors, so A and B may have
            // different leading dimensions.
            complex s = 0.0;
            for (int k = 1; k <= A.n; ++k) s += A(i, k) * B(k, j);
            if (i == j) s -= 1.0;
            worst = std::max(worst, std::fabs(s.real()) + std::fabs(s.imag()));
        }
    return worst;
}

// Determinant by cofactor expansion along the first row.
complex cofactor_det(const Mat& A)
{
    // End of the recursion. The work grows like n!, which limits this reference to small orders;
    // the larger inverses are checked by multiplying back instead.
    if (A.n == 1) return A(1, 1);
    complex det = 0.0;
    for (int c = 1; c <= A.n; ++c) {
        // The minor drops row 1 and column c. jj advances on kept columns alone, so the columns to
        // the right of c close up by one.
        Mat minor(A.n - 1);
        for (int i = 2; i <= A.n; ++i)
            for (int j = 1, jj = 1; j <= A.n; ++j)
                if (j != c) minor(i - 1, jj++) = A(i, j);
        // The sign alternates along the first row, starting with plus at c = 1.
        det += (c % 2 == 1 ? 1.0 : -1.0) * A(1, c) * cofactor_det(minor);
    }
    return det;
}

// Inverse by the adjugate: the cofactor of (j, i) over the determinant.
Mat adjugate_inverse(const Mat& A)
{
    // Shares no code with zgefa or zgedi, so it can check them. A must be nonsingular, because
    // each cofactor is divided by det, and of order 2 or more, so that the minors are not empty.
    const complex det = cofactor_det(A);
    Mat inv(A.n);
    for (int i = 1; i <= A.n; ++i)
        for (int j = 1; j <= A.n; ++j) {
            // Row j and column i are removed, not row i and column j: this swap is the
            // transposition that turns the cofactor matrix into the adjugate.
            Mat minor(A.n - 1);
            for (int r = 1, rr = 1; r <= A.n; ++r) {
                if (r == j) continue;
                for (int c = 1, cc = 1; c <= A.n; ++c)
                    if (c != i) minor(rr, cc++) = A(r, c);
                // Reached for kept rows alone, since the continue above skips row j; the minor is
                // thus filled without a gap.
                ++rr;
            }
            inv(i, j) = ((i + j) % 2 == 0 ? 1.0 : -1.0) * cofactor_det(minor) / det;
        }
    return inv;
}

// max_j sum_i zabs1(a_ij): the operator norm induced by the zabs1 vector norm.
double norm1(const Mat& A)
{
    double worst = 0.0;
    for (int j = 1; j <= A.n; ++j) {
        double s = 0.0;
        for (int i = 1; i <= A.n; ++i) s += std::fabs(A(i, j).real()) + std::fabs(A(i, j).imag());
        worst = std::max(worst, s);
    }
    return worst;
}

// Stricter than ==: comparing bytes tells -0.0 from 0.0 and accepts a NaN with the same bits, so
// it shows that memory was left alone rather than rewritten with an equal value.
bool same_bits(const std::vector<complex>& x, const std::vector<complex>& y)
{
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::memcmp(&x[i], &y[i], sizeof(complex)) != 0) return false;
    return true;
}

class Solver : public ::testing::Test {
protected:
    // The routines keep their results in the arrays passed in, and the tests share no matrix or
    // pivot array through this fixture.
    const BasicFuncs bf{};
};

TEST_F(Solver, OneByOne)
{
    struct Row {
        complex c;
        int info;
    };
    // Singular means a pivot of exactly zero: 1e-300 i is tiny but still gives info 0.
    for (const Row& r : {Row{{3.0, -2.0}, 0}, Row{{0.0, 1e-300}, 0}, Row{{0.0, 0.0}, 1}}) {
        Mat A = diag({r.c});
        // The value -9 is no valid row number, so a pivot that was never written shows up in the
        // check.
        int ipvt[1] = {-9};
        EXPECT_EQ(bf.zgefa(A.a.data(), 1, 1, ipvt), r.info) << "c=" << r.c;
        EXPECT_EQ(ipvt[0], 1);
        // With order 1 there is nothing to eliminate, so the factor is the input itself.
        EXPECT_EQ(A(1, 1), r.c);
    }
}

TEST_F(Solver, PermutationTwoByTwo)
{
    Mat A(2);
    A(1, 2) = 1.0;
    A(2, 1) = 1.0;
    // Keeps the input, as zgefa overwrites A with its factors and zgedi then overwrites those with
    // the inverse.
    const Mat P = A;
    int ipvt[2];
    EXPECT_EQ(bf.zgefa(A.a.data(), 2, 2, ipvt), 0);
    // Pivots are 1-based row numbers. The largest entry of column 1 is in row 2, hence 2; the last
    // column has just its own row left, hence 2 again.
    EXPECT_EQ(ipvt[0], 2);
    EXPECT_EQ(ipvt[1], 2);
    complex det[2];
    // In the job number the tens digit asks for the determinant and the units digit for the
    // inverse, so 11 asks for both.
    bf.zgedi(A.a.data(), 2, 2, ipvt, det, 11);
    // The exchanged matrix is the identity with determinant 1; the single row exchange flips the
    // sign.
    EXPECT_EQ(det[0], complex(-1.0, 0.0));
    EXPECT_EQ(det[1], complex(0.0, 0.0));
    // Swapping two rows twice restores them, so this matrix is its own inverse.
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) EXPECT_EQ(A(i, j), P(i, j)) << i << "," << j;
}

// info is the last column whose pivot is exactly zero.
TEST_F(Solver, ZeroPivotColumns)
{
    struct Row {
        std::vector<complex> d;
        int info;
    };
    const Row rows[] = {
        {{1.0, 0.0, 1.0}, 2},
        {{0.0, 1.0, 1.0}, 1},
        {{0.0, 1.0, 0.0}, 3},
        {{1.0, 1.0, 0.0}, 3},
        {{2.0, 3.0, 4.0}, 0},
    };
    // The row {0, 1, 0} has zero pivots in columns 1 and 3 and expects 3: the factorisation
    // carries on past the first zero instead of stopping there.
    for (const Row& r : rows) {
        Mat A = diag(r.d);
        int ipvt[3] = {-9, -9, -9};
        EXPECT_EQ(bf.zgefa(A.a.data(), 3, 3, ipvt), r.info) << "row with info " << r.info;
        // Nothing off the diagonal is larger than the pivot, even where the pivot is zero, so each
        // column names its own row.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ipvt[k], k + 1);
        // A fresh copy is needed because zgeco factors its argument itself and A already holds
        // factors.
        Mat B = diag(r.d);
        const double rcond = bf.zgeco(B.a.data(), 3, 3, ipvt);
        if (r.info != 0) EXPECT_EQ(rcond, 0.0) << "row with info " << r.info;
        else EXPECT_GT(rcond, 0.0);
    }
}

TEST_F(Solver, ZeroMatrixHasZeroRcond)
{
    Mat A(4);
    int ipvt[4];
    // Norm and pivots are all zero here; the result has to be a plain 0, and a NaN from 0/0 would
    // fail this comparison.
    EXPECT_EQ(bf.zgeco(A.a.data(), 4, 4, ipvt), 0.0);
}

TEST_F(Solver, DeterminantOnlyLeavesFactorsAlone)
{
    // The determinant is 2 * 50 = 100, returned as mantissa 1 and decimal exponent 2.
    Mat A = diag({2.0, 50.0});
    int ipvt[2];
    ASSERT_EQ(bf.zgefa(A.a.data(), 2, 2, ipvt), 0);
    ASSERT_EQ(ipvt[0], 1);
    ASSERT_EQ(ipvt[1], 2);
    const std::vector<complex> before = A.a;
    complex det[2];
    bf.zgedi(A.a.data(), 2, 2, ipvt, det, 10);
    EXPECT_EQ(det[0], complex(1.0, 0.0));
    EXPECT_EQ(det[1], complex(2.0, 0.0));
    EXPECT_TRUE(same_bits(A.a, before));
}

TEST_F(Solver, InverseOnlyLeavesDetAlone)
{
    Mat A = general(3);
    int ipvt[3];
    bf.zgefa(A.a.data(), 3, 3, ipvt);
    // Arbitrary marker values: with job 1 the determinant is not requested, so they must come back
    // unchanged.
    complex det[2] = {{7.0, 7.5}, {-8.0, 8.5}};
    bf.zgedi(A.a.data(), 3, 3, ipvt, det, 1);
    EXPECT_EQ(det[0], complex(7.0, 7.5));
    EXPECT_EQ(det[1], complex(-8.0, 8.5));
}

// Mantissa-exponent determinant against cofactor expansion.
TEST_F(Solver, DeterminantMatchesCofactorExpansion)
{
    Mat cyc(3);  // cyclic permutation: det = +1 with two row exchanges
    cyc(1, 3) = 1.0;
    cyc(2, 1) = 1.0;
    cyc(3, 2) = 1.0;
    // Scaling multiplies the determinant by the factor to the power n: 1e5 gives 1e20 at order 4,
    // and 1e-3 below gives 1e-15 at order 5. The exponent is thus pushed both up and down.
    Mat big = general(4);
    for (auto& v : big.a) v *= 1e5;
    Mat small = general(5);
    for (auto& v : small.a) v *= 1e-3;
    const Mat cases[] = {cyc, general(3), general(4), big, small, diag({{0.0, 2.0}, 0.5, -3.0})};
    for (const Mat& M : cases) {
        Mat A = M;
        std::vector<int> ipvt(M.n);
        bf.zgefa(A.a.data(), M.n, M.n, ipvt.data());
        complex det[2];
        bf.zgedi(A.a.data(), M.n, M.n, ipvt.data(), det, 10);
        // The mantissa is normalised by |Re| + |Im|, not by the Euclidean modulus, so the range
        // [1, 10) has to be tested with the same measure.
        const double m = std::fabs(det[0].real()) + std::fabs(det[0].imag());
        EXPECT_GE(m, 1.0) << "n=" << M.n;
        EXPECT_LT(m, 10.0) << "n=" << M.n;
        EXPECT_EQ(det[1].imag(), 0.0);
        EXPECT_EQ(det[1].real(), std::round(det[1].real()));
        const complex ref = cofactor_det(M);
        // The value is det[0] * 10^det[1]; the exponent is a whole number kept in the real part of
        // a complex.
        const complex got = det[0] * std::pow(10.0, det[1].real());
        EXPECT_NEAR(std::abs(got - ref), 0.0, 1e-12 * std::abs(ref)) << "n=" << M.n << " ref=" << ref;
    }
    // No power of ten lifts a zero mantissa to 1, so a singular matrix is reported as 0 with
    // exponent 0.
    Mat S = diag({1.0, 0.0, 1.0});
    int ipvt[3];
    bf.zgefa(S.a.data(), 3, 3, ipvt);
    complex det[2];
    bf.zgedi(S.a.data(), 3, 3, ipvt, det, 10);
    EXPECT_EQ(det[0], complex(0.0, 0.0));
    EXPECT_EQ(det[1], complex(0.0, 0.0));
}

// A pivot product that overflows to infinity ends the normalisation instead of
// dividing by ten for ever.
TEST_F(Solver, DeterminantOverflowTerminates)
{
    // The first pivot leaves the mantissa at 9, already below 10, and 9 * 1.7e308 then exceeds the
    // largest double, about 1.8e308.
    Mat A = diag({9.0, 1.7e308});
    int ipvt[2];
    bf.zgefa(A.a.data(), 2, 2, ipvt);
    complex det[2];
    bf.zgedi(A.a.data(), 2, 2, ipvt, det, 10);
    EXPECT_TRUE(std::isinf(det[0].real()));
    EXPECT_EQ(det[1], complex(0.0, 0.0));
}

// Finite pivots near the top of the double range whose zabs1 = |Re| + |Im| alone
// overflows: the mantissa is still divided down to [1, 10), and later pivots
// multiply the normalised mantissa. det = product of the diagonal, written by hand.
TEST_F(Solver, DeterminantWithFiniteHugePivots)
{
    struct Row {
        std::vector<complex> d;
        complex mantissa;
        double exponent;
    };
    // The range [1, 10) applies to |Re| + |Im|. In the second row 9 - 9i would sum to 18, so one
    // more division by ten gives 0.9 - 0.9i with exponent 308.
    const Row rows[] = {
        {{{1e308, 1e308}}, {1.0, 1.0}, 308.0},           // (1 + i) 10^308
        {{{9e307, -9e307}}, {0.9, -0.9}, 308.0},         // (9 - 9i) 10^307
        {{{1e308, 1e308}, 0.25}, {2.5, 2.5}, 307.0},     // (0.25 + 0.25i) 10^308
        {{0.5, {0.0, 1.7e307}}, {0.0, 8.5}, 306.0},      // 0.85i 10^307, zabs1 finite
    };
    for (const Row& r : rows) {
        Mat A = diag(r.d);
        const int n = A.n;
        std::vector<int> ipvt(n);
        ASSERT_EQ(bf.zgefa(A.a.data(), n, n, ipvt.data()), 0);
        complex det[2];
        // Third row: the first pivot becomes 1 + i with exponent 308, times 0.25 has size 0.5, and
        // one step up gives 2.5 + 2.5i and 307. Fourth row: 0.5 becomes 5 with exponent -1, then
        // 8.5e307 i takes 307 divisions, leaving 8.5i and 306.
        bf.zgedi(A.a.data(), n, n, ipvt.data(), det, 10);
        // The exponent counts steps and must be exact, while the mantissa gathers rounding from
        // some 300 divisions and gets a tolerance.
        EXPECT_EQ(det[1], complex(r.exponent, 0.0)) << "n=" << n << " d1=" << r.d[0];
        EXPECT_NEAR(det[0].real(), r.mantissa.real(), 1e-12) << "n=" << n << " d1=" << r.d[0];
        EXPECT_NEAR(det[0].imag(), r.mantissa.imag(), 1e-12) << "n=" << n << " d1=" << r.d[0];
    }
}

TEST_F(Solver, IdentityIsPerfectlyConditioned)
{
    for (int n : {1, 2, 5, 8}) {
        Mat A = identity(n);
        std::vector<int> ipvt(n, -9);
        EXPECT_EQ(bf.zgeco(A.a.data(), n, n, ipvt.data()), 1.0) << "n=" << n;
        const Mat I = identity(n);
        // Compared by value, so a zero of either sign passes, unlike with same_bits.
        for (size_t e = 0; e < A.a.size(); ++e) EXPECT_EQ(A.a[e], I.a[e]) << "n=" << n << " element " << e;
        for (int k = 0; k < n; ++k) EXPECT_EQ(ipvt[k], k + 1) << "n=" << n;
    }
}

// zgeco then zgedi(job 1), the way the integral-equation solver uses them.
TEST_F(Solver, InverseOfGeneralMatrix)
{
    for (int n : {2, 4, 9, 30}) {
        // M stays untouched for the check, since A becomes first the factors and then the inverse.
        const Mat M = general(n);
        Mat A = M;
        std::vector<int> ipvt(n);
        complex det[2] = {0.0, 0.0};
        bf.zgeco(A.a.data(), n, n, ipvt.data());
        bf.zgedi(A.a.data(), n, n, ipvt.data(), det, 1);
        // The product is tested from both sides, as rounding errors of a computed inverse need not
        // be equally small on the left and on the right.
        EXPECT_LT(distance_from_identity(M, A), 1e-12) << "n=" << n;
        EXPECT_LT(distance_from_identity(A, M), 1e-12) << "n=" << n;
    }
    const Mat M = general(3);
    Mat A = M;
    int ipvt[3];
    complex det[2];
    bf.zgeco(A.a.data(), 3, 3, ipvt);
    // Job 11 must give the same inverse when the determinant is requested along with it; the
    // reference here is the adjugate, not a product.
    bf.zgedi(A.a.data(), 3, 3, ipvt, det, 11);
    const Mat ref = adjugate_inverse(M);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) EXPECT_NEAR(std::abs(A(i, j) - ref(i, j)), 0.0, 1e-13) << i << "," << j;
}

// With lda > n only the leading n x n block is read and written.
TEST_F(Solver, LeadingDimensionLargerThanOrder)
{
    const int n = 5, lda = 8;
    Mat A = general(n, lda);
    // Marks the padding rows n+1 to lda with a recognisable value. A routine that used n instead
    // of lda as column step would run into it.
    for (int j = 1; j <= n; ++j)
        for (int i = n + 1; i <= lda; ++i) A(i, j) = complex(-123.0, 456.0);
    Mat M = general(n);
    int ipvt[n];
    complex det[2];
    bf.zgeco(A.a.data(), lda, n, ipvt);
    bf.zgedi(A.a.data(), lda, n, ipvt, det, 11);
    Mat X(n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) X(i, j) = A(i, j);
    EXPECT_LT(distance_from_identity(M, X), 1e-12);
    for (int j = 1; j <= n; ++j)
        for (int i = n + 1; i <= lda; ++i) EXPECT_EQ(A(i, j), complex(-123.0, 456.0)) << i << "," << j;
}

// rcond against 1/(||A|| ||A^-1||) from the adjugate inverse: never below it (the
// estimate of ||A^-1|| is a lower bound) and, for these, within a factor 10.
TEST_F(Solver, RcondAgainstTrueConditionNumber)
{
    // Nearly singular: det = (1e-6 + i) - i = 1e-6, which makes the condition number about 4e6.
    Mat A2(2);
    A2(1, 1) = 1.0;
    A2(1, 2) = complex(0.0, 1.0);
    A2(2, 1) = 1.0;
    A2(2, 2) = complex(1e-6, 1.0);
    Mat H(3);  // complex Hilbert-like matrix
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) H(i, j) = complex(1.0 / (i + j - 1), 0.5 / (i + j));
    Mat T(4);  // upper bidiagonal with growing inverse
    for (int i = 1; i <= 4; ++i) {
        T(i, i) = complex(1.0, 0.0);
        if (i < 4) T(i, i + 1) = complex(-2.0, 1.0);
    }
    // Elimination adds each pivot row to the rows below, so the last column doubles at every step
    // and the final pivot is 2^5 = 32.
    Mat W(6);  // Wilkinson's growth matrix: multipliers -1, last column ones
    for (int i = 1; i <= 6; ++i)
        for (int j = 1; j <= 6; ++j) W(i, j) = (i == j || j == 6) ? 1.0 : (i > j ? -1.0 : 0.0);
    const Mat cases[] = {A2, H, T, W, general(3), general(4), diag({1.0, 1e-4, complex(0.0, 3.0)})};
    for (const Mat& M : cases) {
        // Taken from M before factoring. Both norms are sums of |Re| + |Im|, the measure the
        // estimate is compared in; for the last, diagonal case this is 3 * 1e4 = 3e4.
        const double kappa = norm1(M) * norm1(adjugate_inverse(M));
        Mat A = M;
        std::vector<int> ipvt(M.n);
        const double rcond = bf.zgeco(A.a.data(), M.n, M.n, ipvt.data());
        // An estimate of the inverse norm that is too low makes rcond too high, hence the
        // one-sided bound; the factor 1 + 1e-10 allows for rounding alone.
        EXPECT_GE(rcond * (1.0 + 1e-10), 1.0 / kappa) << "n=" << M.n << " kappa=" << kappa;
        EXPECT_LE(rcond, 10.0 / kappa) << "n=" << M.n << " kappa=" << kappa;
    }
}

TEST_F(Solver, SingularInverseIsNotFinite)
{
    Mat A = diag({1.0, 0.0, 1.0});
    int ipvt[3];
    complex det[2];
    // A result of 0 is the caller's sign that the inverse is unusable; zgedi is called all the
    // same to pin down what it leaves behind.
    EXPECT_EQ(bf.zgeco(A.a.data(), 3, 3, ipvt), 0.0);
    bf.zgedi(A.a.data(), 3, 3, ipvt, det, 1);
    // One non-finite part is enough, since inverting a zero pivot may give an infinity or a NaN in
    // either part.
    EXPECT_FALSE(std::isfinite(A(2, 2).real()) && std::isfinite(A(2, 2).imag()));
    EXPECT_EQ(A(1, 1), complex(1.0, 0.0));
}

// An empty system is left alone: no pivot is written before the array.
TEST_F(Solver, EmptySystem)
{
    // The routines get ipvt + 1, so a write to index n - 1 = -1 would land in ipvt[0], inside this
    // array, and be seen as a lost -9.
    int ipvt[2] = {-9, -9};
    complex a[1] = {complex(5.0, 5.0)};
    EXPECT_EQ(bf.zgefa(a, 1, 0, ipvt + 1), 0);
    EXPECT_EQ(bf.zgeco(a, 1, 0, ipvt + 1), 0.0);
    EXPECT_EQ(ipvt[0], -9);
    EXPECT_EQ(ipvt[1], -9);
    complex det[2];
    bf.zgedi(a, 1, 0, ipvt + 1, det, 11);
    // An empty product is 1, so the determinant of order 0 is mantissa 1 with exponent 0.
    EXPECT_EQ(det[0], complex(1.0, 0.0));
    EXPECT_EQ(det[1], complex(0.0, 0.0));
    EXPECT_EQ(a[0], complex(5.0, 5.0));
}

// --- level-1 operations ---

TEST(LevelOne, ModulusSignAndScalars)
{
    const BasicFuncs bf{};
    // The sum |-3| + |4| = 7, where the Euclidean modulus would be 5.
    EXPECT_EQ(bf.zabs1(complex(-3.0, 4.0)), 7.0);
    EXPECT_EQ(bf.zabs1(complex(0.0, -0.5)), 0.5);
    EXPECT_EQ(bf.r8_abs(-2.5), 2.5);
    EXPECT_EQ(bf.r8_abs(2.5), 2.5);
    EXPECT_EQ(bf.r8_max(1.0, 2.0), 2.0);
    EXPECT_EQ(bf.r8_max(2.0, 1.0), 2.0);
    struct Row {
        complex z1, z2, expected;
    };
    const Row rows[] = {
        {{3.0, -4.0}, {0.0, 0.0}, {0.0, 0.0}},
        {{3.0, -4.0}, {-1.0, 2.0}, {-7.0 / 3.0, 14.0 / 3.0}},
        {{1.0, 0.0}, {-2.0, 0.0}, {-1.0, 0.0}},
        {{0.0, 0.0}, {5.0, 1.0}, {0.0, 0.0}},
    };
    for (const Row& r : rows) {
        // Gives z2 the size of z1, both measured by zabs1: in the second row 7 * (-1 + 2i) / 3. A
        // zero z2 has no direction and yields 0 instead of a division by zero.
        const complex got = bf.zsign1(r.z1, r.z2);
        EXPECT_NEAR(got.real(), r.expected.real(), 1e-15) << r.z1 << " " << r.z2;
        EXPECT_NEAR(got.imag(), r.expected.imag(), 1e-15) << r.z1 << " " << r.z2;
    }
}

TEST(LevelOne, IzamaxFirstLargestByZabs1)
{
    const BasicFuncs bf{};
    // The four elements all have |Re| + |Im| = 3, so the first wins. Results are 1-based.
    const complex ties[] = {{1.0, 2.0}, {-3.0, 0.0}, {0.0, 3.0}, {2.0, -1.0}};
    EXPECT_EQ(bf.izamax(4, ties, 1), 1);
    const complex v[] = {{1.0, 0.0}, {0.0, -4.0}, {4.0, 0.0}, {1.0, 1.0}};
    EXPECT_EQ(bf.izamax(4, v, 1), 2);
    // zabs1, not the Euclidean modulus: |3+3i| < 5 but 6 > 5.
    const complex e[] = {{0.0, 5.0}, {3.0, 3.0}};
    EXPECT_EQ(bf.izamax(2, e, 1), 2);
    // Stride 2 visits the sizes 1, 2, 2 and skips the nines. The answer 2 counts visited elements;
    // it is not a position in the array.
    const complex s[] = {{1.0, 0.0}, {9.0, 9.0}, {2.0, 0.0}, {9.0, 9.0}, {-2.0, 0.0}};
    EXPECT_EQ(bf.izamax(3, s, 2), 2);
    EXPECT_EQ(bf.izamax(1, v, 1), 1);
    // Valid answers start at 1, so 0 is free to mean that nothing was searched, for an empty
    // vector as for an increment that is not positive.
    EXPECT_EQ(bf.izamax(0, v, 1), 0);
    EXPECT_EQ(bf.izamax(4, v, 0), 0);
    EXPECT_EQ(bf.izamax(4, v, -1), 0);
}

TEST(LevelOne, ScalingAndSumRespectStride)
{
    const BasicFuncs bf{};
    const std::vector<complex> x0 = {{1.0, -2.0}, {3.0, 0.5}, {-1.0, 1.0}, {0.0, -4.0}};
    // These routines treat a zero or negative increment as an empty vector, unlike zaxpy, zdotc
    // and zswap, which walk backwards on a negative one.
    for (int inc : {0, -1}) {
        std::vector<complex> x = x0;
        bf.zscal(4, complex(2.0, 1.0), x.data(), inc);
        bf.zdscal(4, 3.0, x.data(), inc);
        EXPECT_TRUE(same_bits(x, x0)) << "inc=" << inc;
        EXPECT_EQ(bf.dzasum(4, x.data(), inc), 0.0) << "inc=" << inc;
    }
    std::vector<complex> x = x0;
    bf.zscal(0, complex(2.0, 1.0), x.data(), 1);
    EXPECT_TRUE(same_bits(x, x0));
    // The count is the number of elements visited, not the array length: 2 with stride 2 touches
    // elements 0 and 2, and (2 + i)(1 - 2i) = 4 - 3i.
    bf.zscal(2, complex(2.0, 1.0), x.data(), 2);
    EXPECT_EQ(x[0], complex(4.0, -3.0));
    EXPECT_EQ(x[1], x0[1]);
    EXPECT_EQ(x[2], complex(-3.0, 1.0));
    EXPECT_EQ(x[3], x0[3]);
    x = x0;
    bf.zdscal(2, -0.5, x.data(), 3);
    EXPECT_EQ(x[0], complex(-0.5, 1.0));
    EXPECT_EQ(x[3], complex(0.0, 2.0));
    EXPECT_EQ(x[1], x0[1]);
    // The sizes are 3, 3.5, 2 and 4, in total 12.5; stride 2 below picks 3 and 2.
    EXPECT_EQ(bf.dzasum(4, x0.data(), 1), 12.5);
    EXPECT_EQ(bf.dzasum(2, x0.data(), 2), 5.0);
    EXPECT_EQ(bf.dzasum(0, x0.data(), 1), 0.0);
}

TEST(LevelOne, AxpyWithZeroScaleIgnoresNonFiniteX)
{
    const BasicFuncs bf{};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Zero times NaN or infinity is NaN, so y survives only if a zero scale returns before any
    // multiplication.
    const complex x[] = {{nan, 0.0}, {inf, -inf}, {1.0, nan}};
    const std::vector<complex> y0 = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    std::vector<complex> y = y0;
    bf.zaxpy(3, complex(0.0, 0.0), x, 1, y.data(), 1);
    EXPECT_TRUE(same_bits(y, y0));
    // A negative zero has to count as zero too.
    bf.zaxpy(3, complex(-0.0, 0.0), x, 1, y.data(), 1);
    EXPECT_TRUE(same_bits(y, y0));
    bf.zaxpy(0, complex(1.0, 0.0), x, 1, y.data(), 1);
    EXPECT_TRUE(same_bits(y, y0));
}

// Negative increments: the first element used is at (1-n)*inc, so -1 walks
// from element n-1 down to element 0.
TEST(LevelOne, NegativeIncrements)
{
    const BasicFuncs bf{};
    const std::vector<complex> x0 = {{1.0, 1.0}, {2.0, -1.0}, {0.0, 3.0}};
    const std::vector<complex> y0 = {{1.0, 0.0}, {0.0, 1.0}, {2.0, 2.0}};
    const complex za(0.0, 2.0);
    const int n = 3;

    struct Inc {
        int incx, incy;
    };
    for (const Inc& c : {Inc{1, 1}, Inc{-1, 1}, Inc{1, -1}, Inc{-1, -1}}) {
        // Element used at step i (0-based) of a vector with increment inc.
        auto pos = [n](int inc, int i) { return inc > 0 ? i : n - 1 - i; };
        std::vector<complex> y = y0;
        bf.zaxpy(n, za, x0.data(), c.incx, y.data(), c.incy);
        complex dot = 0.0;
        for (int i = 0; i < n; ++i) {
            const int ix = pos(c.incx, i), iy = pos(c.incy, i);
            // Exact equality is justified: the operands are small integers, so products and sums
            // carry no rounding.
            EXPECT_EQ(y[iy], y0[iy] + za * x0[ix]) << "incx=" << c.incx << " incy=" << c.incy << " i=" << i;
            dot += std::conj(x0[ix]) * y0[iy];
        }
        const complex got = bf.zdotc(n, x0.data(), c.incx, y0.data(), c.incy);
        EXPECT_NEAR(std::abs(got - dot), 0.0, 1e-15) << "incx=" << c.incx << " incy=" << c.incy;

        // Both vectors are copied, because zswap writes to each of them and x0 and y0 serve again
        // for the next pair of increments.
        std::vector<complex> xs = x0, ys = y0;
        bf.zswap(n, xs.data(), c.incx, ys.data(), c.incy);
        for (int i = 0; i < n; ++i) {
            // Elements are paired by step, not by position: with incx = -1 and incy = 1, step 0
            // puts y0[0] into xs[2].
            EXPECT_EQ(xs[pos(c.incx, i)], y0[pos(c.incy, i)]) << "incx=" << c.incx << " incy=" << c.incy;
            EXPECT_EQ(ys[pos(c.incy, i)], x0[pos(c.incx, i)]) << "incx=" << c.incx << " incy=" << c.incy;
        }
    }
    // Stride 2 against stride -1 on different lengths.
    std::vector<complex> y = {0.0, 0.0};
    const complex x[] = {{1.0, 0.0}, {99.0, 0.0}, {2.0, 0.0}};
    // Step 0 adds x[0] = 1 to y[1], step 1 adds x[2] = 2 to y[0]; the 99 in between is skipped.
    bf.zaxpy(2, complex(1.0, 0.0), x, 2, y.data(), -1);
    EXPECT_EQ(y[1], complex(1.0, 0.0));
    EXPECT_EQ(y[0], complex(2.0, 0.0));
}

TEST(LevelOne, DotConjugatesFirstArgument)
{
    const BasicFuncs bf{};
    const complex i1[] = {{0.0, 1.0}};
    // conj(i) * i = 1, while a product without conjugation would give -1.
    EXPECT_EQ(bf.zdotc(1, i1, 1, i1, 1), complex(1.0, 0.0));
    EXPECT_EQ(bf.zdotc(0, i1, 1, i1, 1), complex(0.0, 0.0));
    // Chosen so that the conjugated side matters: conjugating b instead of a would give 1 + 4i.
    const complex a[] = {{1.0, 2.0}, {0.0, -1.0}};
    const complex b[] = {{3.0, 0.0}, {2.0, 2.0}};
    // conj(1+2i)*3 + conj(-i)*(2+2i) = (3-6i) + (-2+2i)
    EXPECT_EQ(bf.zdotc(2, a, 1, b, 1), complex(1.0, -4.0));
}

} // namespace
