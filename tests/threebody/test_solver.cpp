// Integral-equation solver for G^: the system matrix, the literal (explicit inverse)
// and the fast (LU, all sources at once) paths, and the tables they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "tests/threebody/threebody_setup.h"
#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"

namespace {

using complex = std::complex<double>;
const double M = 0.949;

// All G^ rows [source][component] of the channel list, nodes 0..N.
using Snapshot = std::vector<std::vector<std::vector<complex>>>;

Snapshot snapshot(const ThreebodyAmp& amp)
{
    const Channels ch = channels_of(amp);
    Snapshot all(ch.n);
    for (int a = 0; a < ch.n; a++) {
        for (int b = 0; b < ch.n; b++) {
            all[a].push_back(ghat_row(ch.I[a + 1], ch.L[a + 1], ch.I[b + 1], ch.L[b + 1], amp.ngauss));
        }
    }
    return all;
}

void run_literal(const ThreebodyAmp& amp, int Imax, int Lmax)
{
    for (int k = 1; k <= amp.npar; k++) amp.GhatLinv(Imax, Lmax, amp.Ipar[k], amp.Lpar[k], M);
}

// Largest |x - y| over a row, relative to the largest |y| of that row.
double row_difference(const std::vector<complex>& x, const std::vector<complex>& y)
{
    double diff = 0.0;
    double scale = 0.0;
    for (size_t k = 1; k < x.size(); k++) {
        diff = std::max(diff, std::abs(x[k] - y[k]));
        scale = std::max(scale, std::abs(y[k]));
    }
    return scale > 0.0 ? diff / scale : diff;
}

bool row_is_zero(int I, int L, int i, int j)
{
    for (int k = 0; k < 4100; k++) {
        if (GLvecre_struct[I][L][i][j][k] != 0.0 || GLvecim_struct[I][L][i][j][k] != 0.0) return false;
    }
    return true;
}

}  // namespace

// Row-major storage handed to column-major LAPACK: a non-symmetric matrix tells A from
// its transpose. Right-hand sides b = A x for known x.
TEST(SolveRowMajor, SolvesTheRowMajorSystemNotItsTranspose)
{
    const int D = 3;
    const complex i1(0.0, 1.0);
    std::vector<complex> A = {2.0, 1.0 + i1, 0.0,     //
                              0.5, 3.0, -1.0,         //
                              i1, 0.0, 1.0 - 2.0 * i1};
    const std::vector<complex> x = {1.0, 2.0 * i1, -1.0, 0.5, 1.0, 1.0 + i1};
    std::vector<complex> b(6, 0.0);
    for (int c = 0; c < 2; c++) {
        for (int r = 0; r < D; r++) {
            for (int q = 0; q < D; q++) b[c * D + r] += A[r * D + q] * x[c * D + q];
        }
    }
    EXPECT_EQ(solve_row_major(D, A.data(), 2, b.data()), 0);
    for (int k = 0; k < 6; k++) {
        EXPECT_NEAR(std::abs(b[k] - x[k]), 0.0, 1e-14) << "element " << k;
    }
}

TEST(SolveRowMajor, ReportsAnExactlyZeroPivot)
{
    std::vector<complex> A = {1.0, 2.0, 2.0, 4.0};
    std::vector<complex> b = {1.0, 1.0};
    EXPECT_GT(solve_row_major(2, A.data(), 1, b.data()), 0);
}

// The assembled matrix element for element: the fast assembly gives the very numbers
// of mat (same formula, kernel pieces shared), and both equal the identity minus the
// kernel term mat_I_L_ij (evaluated in another order). Lists with and without a wave
// beyond the D-wave (which couples to nothing).
TEST(SystemMatrix, FastAssemblyEqualsMatAndIdentityMinusKernelTerm)
{
    struct Row {
        int Imax, Lmax, nodes;
    };
    const Row rows[] = {{2, 2, 21}, {1, 3, 15}, {0, 0, 31}};
    for (const Row& row : rows) {
        ThreebodyAmp amp;
        setup_amp(amp, row.Imax, row.Lmax, row.nodes);
        Channels ch = channels_of(amp);
        const int N = amp.ngauss;
        const int D = ch.n * N;
        std::vector<complex> a(static_cast<size_t>(D) * D);
        assemble_system_matrix(amp, ch.n, ch.I, ch.L, M, a.data());
        int mismatches = 0;
        for (int r = 1; r <= ch.n; r++) {
            for (int i = 1; i <= N; i++) {
                for (int c = 1; c <= ch.n; c++) {
                    for (int j = 1; j <= N; j++) {
                        const complex fast = a[static_cast<size_t>((r - 1) * N + i - 1) * D + (c - 1) * N + j - 1];
                        const complex element = amp.mat(r, i, c, j, ch.I, ch.L, M);
                        const complex term = amp.mat_I_L_ij(ch.I[r], ch.L[r], ch.I[c], ch.L[c], i, j, M);
                        const complex expected = ((r == c && i == j) ? 1.0 : 0.0) - term;
                        if (!(fast == element)) mismatches++;
                        ASSERT_NEAR(std::abs(element - expected), 0.0, 1e-13 * (1.0 + std::abs(term)))
                            << "Imax " << row.Imax << " Lmax " << row.Lmax << " (" << r << "," << i
                            << "),(" << c << "," << j << ")";
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << "Imax " << row.Imax << " Lmax " << row.Lmax;
    }
}

// One channel: A is N x N with diagonal 1 - 2 w_i c(s_i) (K(s_i, s_i) - K(ssub, s_i)),
// c = beta[0][0] t^_00(s_i).
TEST(SystemMatrix, SingleChannelDiagonal)
{
    ThreebodyAmp amp;
    setup_amp(amp, 0, 0, 41);
    Channels ch = channels_of(amp);
    ASSERT_EQ(ch.n, 1);
    const int N = amp.ngauss;
    std::vector<complex> a(static_cast<size_t>(N) * N);
    assemble_system_matrix(amp, 1, ch.I, ch.L, M, a.data());
    for (int i = 1; i <= N; i++) {
        const double s = amp.xgauss[i];
        const complex c = amp.thatIL(s, 0, 0) * (1.0 / 3.0);
        const complex dK = amp.AdlerZeroDeltaL1L2(0, 0, s, s, M, 0)
                           - amp.AdlerZeroDeltaL1L2(0, 0, 0.0255, s, M, 0);
        const complex expected = 1.0 - 2.0 * amp.wgauss[i] * (c * dK);
        const complex got = a[static_cast<size_t>(i - 1) * N + (i - 1)];
        EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-13 * std::abs(expected)) << "node " << i;
    }
}

// Zero quadrature weights switch the integral off: A is the identity and G^ is the
// driving term, 1 in the source channel and 0 in every other, on both paths.
TEST(Solver, VanishingKernelGivesTheDrivingTerm)
{
    for (int literal = 0; literal <= 1; literal++) {
        ThreebodyAmp amp;
        setup_amp(amp, 2, 2, 31);
        for (int k = 1; k <= amp.ngauss; k++) amp.wgauss[k] = 0.0;
        clear_tables();
        if (literal) {
            run_literal(amp, 2, 2);
        } else {
            ASSERT_EQ(GhatSolveAll(amp, 2, 2, M), 0);
        }
        const Snapshot g = snapshot(amp);
        for (int a = 0; a < amp.npar; a++) {
            for (int b = 0; b < amp.npar; b++) {
                const complex expected = (a == b) ? 1.0 : 0.0;
                for (int k = 1; k <= amp.ngauss; k++) {
                    ASSERT_EQ(g[a][b][k], expected)
                        << (literal ? "literal" : "fast") << " source " << a << " component " << b
                        << " node " << k;
                }
                EXPECT_EQ(g[a][b][0], 0.0);
            }
        }
    }
}

// A partial wave beyond the D-wave couples to nothing: as source it drives only itself
// (G^ = 1 there, 0 in the other channels) and it gets no share of the other sources.
TEST(Solver, PartialWaveBeyondDWaveIsDecoupled)
{
    ThreebodyAmp amp;
    setup_amp(amp, 0, 4, 31);
    ASSERT_EQ(amp.npar, 3);
    ASSERT_EQ(amp.Lpar[3], 4);
    clear_tables();
    ASSERT_EQ(GhatSolveAll(amp, 0, 4, M), 0);
    const Snapshot g = snapshot(amp);
    for (int k = 1; k <= amp.ngauss; k++) {
        EXPECT_NEAR(std::abs(g[2][2][k] - 1.0), 0.0, 1e-14) << "node " << k;
        EXPECT_NEAR(std::abs(g[2][0][k]), 0.0, 1e-14) << "node " << k;
        EXPECT_NEAR(std::abs(g[2][1][k]), 0.0, 1e-14) << "node " << k;
        EXPECT_NEAR(std::abs(g[0][2][k]), 0.0, 1e-14) << "node " << k;
        EXPECT_NEAR(std::abs(g[1][2][k]), 0.0, 1e-14) << "node " << k;
    }
    // The S- and D-waves do rescatter.
    double change = 0.0;
    for (int k = 1; k <= amp.ngauss; k++) change = std::max(change, std::abs(g[0][0][k] - 1.0));
    EXPECT_GT(change, 1e-3);
}

// Two sources solved one after the other write disjoint blocks and the same grid copy;
// element 0, rows of pairs that are not channels and blocks of unsolved sources stay 0.
TEST(Solver, LiteralSourcesWriteDisjointBlocks)
{
    ThreebodyAmp amp;
    setup_amp(amp, 2, 1, 21);
    ASSERT_EQ(amp.npar, 3);  // (0,0), (1,1), (2,0)
    const int N = amp.ngauss;
    clear_tables();
    amp.GhatLinv(2, 1, 1, 1, M);
    for (int k = 1; k <= N; k++) EXPECT_EQ(svec_struct[k], amp.xgauss[k]);
    EXPECT_EQ(svec_struct[0], 0.0);
    const int chI[3] = {0, 1, 2};
    const int chL[3] = {0, 1, 0};
    for (int c = 0; c < 3; c++) {
        EXPECT_FALSE(row_is_zero(1, 1, chI[c], chL[c])) << "component " << c;
        EXPECT_EQ(GLvecre_struct[1][1][chI[c]][chL[c]][0], 0.0);
        EXPECT_EQ(GLvecim_struct[1][1][chI[c]][chL[c]][0], 0.0);
        EXPECT_TRUE(row_is_zero(0, 0, chI[c], chL[c]));
        EXPECT_TRUE(row_is_zero(2, 0, chI[c], chL[c]));
    }
    EXPECT_TRUE(row_is_zero(1, 1, 1, 0));
    EXPECT_TRUE(row_is_zero(1, 1, 0, 1));
    EXPECT_TRUE(row_is_zero(1, 1, 2, 1));
    const std::vector<complex> first = ghat_row(1, 1, 0, 0, N);
    const std::vector<double> grid(svec_struct, svec_struct + N + 1);

    amp.GhatLinv(2, 1, 2, 0, M);
    EXPECT_EQ(ghat_row(1, 1, 0, 0, N), first);
    EXPECT_EQ(std::vector<double>(svec_struct, svec_struct + N + 1), grid);
    for (int c = 0; c < 3; c++) {
        EXPECT_FALSE(row_is_zero(2, 0, chI[c], chL[c])) << "component " << c;
        EXPECT_TRUE(row_is_zero(0, 0, chI[c], chL[c]));
    }
}

// A source that is not a channel, or a member list that does not match the channel list
// of (Imax, Lmax), writes nothing.
TEST(Solver, LiteralRefusesSourcesThatAreNotChannels)
{
    ThreebodyAmp amp;
    setup_amp(amp, 2, 1, 11);
    clear_tables();
    const int sources[][2] = {{1, 0}, {0, 1}, {2, 1}, {3, 1}, {0, 2}};
    for (const auto& src : sources) amp.GhatLinv(2, 1, src[0], src[1], M);
    amp.npar = 2;
    amp.GhatLinv(2, 1, 0, 0, M);
    for (int k = 0; k < 4100; k++) ASSERT_EQ(svec_struct[k], 0.0);
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 2; L++) {
            for (int i = 0; i <= 2; i++) {
                for (int j = 0; j <= 2; j++) {
                    EXPECT_TRUE(row_is_zero(I, L, i, j)) << I << L << i << j;
                }
            }
        }
    }
}

// The fast path refuses bounds beyond the tables, grids beyond the node index and
// channel lists beyond 9 entries, and writes nothing then; an empty list is no error.
TEST(Solver, FastPathRefusesCasesBeyondTheTables)
{
    ThreebodyAmp amp;
    setup_amp(amp, 0, 0, 11);
    clear_tables();
    struct Row {
        int Imax, Lmax, nodes, status;
    };
    const Row rows[] = {{8, 0, 11, 2}, {0, 8, 11, 2}, {2, 6, 11, 2}, {2, 2, 0, 2},
                        {2, 2, 4100, 2}, {-1, 2, 11, 0}, {2, -1, 11, 0}};
    for (const Row& row : rows) {
        amp.ngauss = row.nodes;
        EXPECT_EQ(GhatSolveAll(amp, row.Imax, row.Lmax, M), row.status)
            << row.Imax << " " << row.Lmax << " " << row.nodes;
    }
    for (int k = 0; k < 4100; k++) ASSERT_EQ(svec_struct[k], 0.0);
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 7; L++) {
            for (int i = 0; i <= 2; i++) {
                for (int j = 0; j <= 7; j++) EXPECT_TRUE(row_is_zero(I, L, i, j)) << I << L << i << j;
            }
        }
    }
}

// The two paths solve the same equation: explicit inverse with LINPACK, one source at a
// time, against one LU factorisation for all sources (relative to the largest value of
// each row).
TEST(Solver, LiteralAndFastPathsAgree)
{
    const int nodes = sanitized_build() ? 31 : 61;
    ThreebodyAmp amp;
    setup_amp(amp, 2, 2, nodes);
    ASSERT_EQ(amp.npar, 5);
    clear_tables();
    run_literal(amp, 2, 2);
    const Snapshot literal = snapshot(amp);
    clear_tables();
    ASSERT_EQ(GhatSolveAll(amp, 2, 2, M), 0);
    const Snapshot fast = snapshot(amp);
    // Pairs with i + j odd are no channels: their rows stay zero for every source.
    for (int a = 1; a <= amp.npar; a++) {
        for (int i = 0; i <= 2; i++) {
            for (int j = 0; j <= 2; j++) {
                if ((i + j) % 2 == 1) {
                    EXPECT_TRUE(row_is_zero(amp.Ipar[a], amp.Lpar[a], i, j)) << a << i << j;
                }
            }
        }
    }
    for (int a = 0; a < amp.npar; a++) {
        for (int b = 0; b < amp.npar; b++) {
            EXPECT_LT(row_difference(fast[a][b], literal[a][b]), 1e-10)
                << "source " << a << " component " << b;
            EXPECT_EQ(fast[a][b][0], 0.0);
        }
    }
}

// The assembly is element-wise and the factorisation only reorders sums: G^ does not
// depend on the number of threads beyond rounding.
TEST(Solver, IndependentOfTheThreadCount)
{
    const int nodes = sanitized_build() ? 61 : 201;
    ThreebodyAmp amp;
    setup_amp(amp, 2, 2, nodes);
    clear_tables();
    set_solver_threads(1);
    ASSERT_EQ(GhatSolveAll(amp, 2, 2, M), 0);
    const Snapshot one = snapshot(amp);
    clear_tables();
    set_solver_threads(3);
    ASSERT_EQ(GhatSolveAll(amp, 2, 2, M), 0);
    const Snapshot three = snapshot(amp);
    set_solver_threads(test_threads);
    for (int a = 0; a < amp.npar; a++) {
        for (int b = 0; b < amp.npar; b++) {
            EXPECT_LT(row_difference(three[a][b], one[a][b]), 1e-12)
                << "source " << a << " component " << b;
        }
    }
}

// Discretisation: at low s, far from the singularities of the kernel at the top of the
// grid, the diagonal G^ of every channel hardly moves when the grid is refined from
// 601 to 1201 nodes (values read by the amplitude's interpolation). Rows: s, tolerance.
// Above the pi-pi threshold 4 mpi^2 = 0.076 the integrand has a square-root cusp and
// the Nystrom error oscillates with the position of the nodes (about 1.1e-3 in (0, 0)
// at s = 0.1), hence the wider band of the scan.
TEST(Solver, LowSDiagonalConvergedIn601Nodes)
{
    if (sanitized_build()) GTEST_SKIP() << "two full-size solves, too slow under the sanitizer";
    struct Row {
        double s, tolerance;
    };
    std::vector<Row> rows = {{0.03, 1e-4}, {0.05, 1e-3}, {0.07, 1e-4}, {0.15, 1e-3}};
    for (double s = 0.08; s < 0.1501; s += 0.005) rows.push_back({s, 2e-3});
    std::vector<std::vector<complex>> coarse;
    std::vector<std::vector<complex>> fine;
    for (int nodes : {601, 1201}) {
        ThreebodyAmp amp;
        setup_amp(amp, 2, 2, nodes);
        clear_tables();
        ASSERT_EQ(GhatSolveAll(amp, 2, 2, M), 0);
        std::vector<std::vector<complex>>& out = nodes == 601 ? coarse : fine;
        for (const Row& row : rows) {
            std::vector<complex> g;
            for (int k = 1; k <= amp.npar; k++) {
                const int I = amp.Ipar[k];
                const int L = amp.Lpar[k];
                g.push_back(complex(amp.enatk(svec_struct, GLvecre_struct[I][L][I][L], nodes - 2, row.s, 1e-31),
                                    amp.enatk(svec_struct, GLvecim_struct[I][L][I][L], nodes - 2, row.s, 1e-31)));
            }
            out.push_back(g);
        }
    }
    for (size_t p = 0; p < rows.size(); p++) {
        for (size_t k = 0; k < coarse[p].size(); k++) {
            EXPECT_LT(std::abs(coarse[p][k] - fine[p][k]), rows[p].tolerance * std::abs(fine[p][k]))
                << "s = " << rows[p].s << " channel " << k + 1;
        }
    }
}
