// Global tables of G^ and its fits, and the pi-pi crossing matrix.
#include <gtest/gtest.h>

#include <cstddef>

#include "threebody/tables.h"

namespace {

// Counts the non-zero doubles of a table seen as a flat array.
std::size_t nonzero(const double* p, std::size_t n)
{
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += p[i] != 0.0;
    return c;
}

TEST(KernelTables, ZeroAtProgramStart)
{
    EXPECT_EQ(nonzero(svec_struct, sizeof svec_struct / sizeof(double)), 0u);
    EXPECT_EQ(nonzero(&GLvecre_struct[0][0][0][0][0], sizeof GLvecre_struct / sizeof(double)), 0u);
    EXPECT_EQ(nonzero(&GLvecim_struct[0][0][0][0][0], sizeof GLvecim_struct / sizeof(double)), 0u);
    EXPECT_EQ(nonzero(&grefitparam[0][0][0][0][0], sizeof grefitparam / sizeof(double)), 0u);
    EXPECT_EQ(nonzero(&gimfitparam[0][0][0][0][0], sizeof gimfitparam / sizeof(double)), 0u);
}

TEST(KernelTables, ShapesAndRowMajorOrder)
{
    EXPECT_EQ(sizeof svec_struct / sizeof(double), 4100u);
    EXPECT_EQ(sizeof GLvecre_struct / sizeof(double), 16793600u);
    EXPECT_EQ(sizeof GLvecim_struct / sizeof(double), 16793600u);
    EXPECT_EQ(sizeof grefitparam / sizeof(double), 40960u);
    EXPECT_EQ(sizeof gimfitparam / sizeof(double), 40960u);
    // [I][L][i][j][k] with the node index k fastest.
    EXPECT_EQ(&GLvecre_struct[1][2][3][4][5] - &GLvecre_struct[0][0][0][0][0],
              (((1 * 8 + 2) * 8 + 3) * 8 + 4) * 4100 + 5);
    EXPECT_EQ(&grefitparam[1][2][3][4][5] - &grefitparam[0][0][0][0][0],
              (((1 * 8 + 2) * 8 + 3) * 8 + 4) * 10 + 5);
}

// Rows of the crossing matrix: the doubles nearest to the fractions.
TEST(KernelTables, IsobetaRows)
{
    const double expected[3][3] = {
        {1.0 / 3.0, 1.0, 5.0 / 3.0},
        {1.0 / 3.0, 1.0 / 2.0, -5.0 / 6.0},
        {1.0 / 3.0, -1.0 / 2.0, 1.0 / 6.0},
    };
    for (int I = 0; I < 3; ++I)
        for (int J = 0; J < 3; ++J)
            EXPECT_EQ(Isobeta[I][J], expected[I][J]) << "row " << I << " column " << J;
}

// Crossing s <-> t twice is the identity: Isobeta^2 = 1 (to rounding).
TEST(KernelTables, IsobetaIsAnInvolution)
{
    for (int I = 0; I < 3; ++I)
        for (int J = 0; J < 3; ++J) {
            double sum = 0;
            for (int K = 0; K < 3; ++K) sum += Isobeta[I][K] * Isobeta[K][J];
            EXPECT_NEAR(sum, I == J ? 1.0 : 0.0, 1e-15) << "element " << I << ", " << J;
        }
}

}  // namespace
