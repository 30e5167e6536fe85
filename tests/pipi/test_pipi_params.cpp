// Parameter table: defaults, the two shift operations, restoring, and sharing
// between objects; the nine driver constants.
#include "tests/pipi/pipi_fixture.h"

namespace {

// Checks a parameter table that belongs to the class and not to one object, along with the
// constants that set_pipi_constants writes into an object. The tests read entries through the two
// getters, shift them with setarraypipi, and go back with setarraypipidefault. Most comparisons
// are exact, so they also pin the rounding of each addition. Since a shift through one object
// shows in the others, a changed entry stays changed until it is restored.
struct TableRow {
    int n;
    double value;
    double error;
};

// Defaults of the fit parameters and their uncertainties, plus spare entries.
const TableRow kDefaults[] = {
    {0, 7.26, 0.23},     {1, -25.3, 0.5},   {2, -33.1, 1.2},    {3, -26.6, 2.3},
    {4, 1.055, 0.011},   {5, 0.15, 0.05},   {6, -80.4, 2.8},    {7, -73.6, 10.5},
    {8, 12.47, 0.12},    {9, 10.12, 0.16},  {10, 2400, 500},    {11, 7800, 1000},
    {12, 23700, 4200},   {13, 0.196, 0.025}, {14, 0.0, 0.0},     {30, 0.0, 0.0},
    {49, 0.0, 0.0},
};

}  // namespace

using PipiParamsTest = PipiTest;

TEST_F(PipiParamsTest, DefaultTable)
{
    for (const TableRow& row : kDefaults) {
        SCOPED_TRACE(::testing::Message() << "entry " << row.n);
        EXPECT_EQ(amp.getarraypipi(row.n), row.value);
        EXPECT_EQ(amp.getdarraypipi(row.n), row.error);
    }
}

TEST_F(PipiParamsTest, StepUpByOneUncertaintyAccumulatesAndDefaultRestores)
{
    amp.setarraypipi(0);
    EXPECT_EQ(amp.getarraypipi(0), 7.49);
    amp.setarraypipi(0);
    // The second step starts from the stored 7.49, and adding 0.23 in doubles gives this value,
    // not the literal 7.72.
    EXPECT_EQ(amp.getarraypipi(0), 7.720000000000001);
    EXPECT_EQ(amp.getdarraypipi(0), 0.23);  // the uncertainty itself is untouched
    amp.setarraypipidefault();
    EXPECT_EQ(amp.getarraypipi(0), 7.26);
}

TEST_F(PipiParamsTest, AmountIsAddedNotAssigned)
{
    amp.setarraypipi(3, 1.0);
    EXPECT_EQ(amp.getarraypipi(3), -25.6);
    amp.setarraypipi(3, -1.0);
    EXPECT_EQ(amp.getarraypipi(3), -26.6);
    // Adding zero must leave 2400, whereas an assignment would leave 0.
    amp.setarraypipi(10, 0.0);
    EXPECT_EQ(amp.getarraypipi(10), 2400.0);
}

TEST_F(PipiParamsTest, StepOnSpareEntryWithoutUncertaintyChangesNothing)
{
    amp.setarraypipi(40);
    EXPECT_EQ(amp.getarraypipi(40), 0.0);
}

TEST_F(PipiParamsTest, DefaultRestoresBothArraysAndKeepsSpareEntries)
{
    // The one-argument step runs before the uncertainty is overwritten, so entry 0 goes 7.26,
    // 7.49, 10.49 and not up by 99.
    for (int n = 0; n < 14; ++n) {
        amp.setarraypipi(n);
        amp.setarraypipi(n, 3.0);
        PipiAmp_Params::darraypipi[n] = 99.0;
    }
    // Entries past 13 lie outside what the restore resets, so these two values must survive it.
    amp.setarraypipi(20, 5.0);
    PipiAmp_Params::darraypipi[21] = 2.5;

    amp.setarraypipidefault();

    for (const TableRow& row : kDefaults) {
        // Rows 14, 30 and 49 are spare entries, which the restore does not cover.
        if (row.n > 13) continue;
        SCOPED_TRACE(::testing::Message() << "entry " << row.n);
        EXPECT_EQ(amp.getarraypipi(row.n), row.value);
        EXPECT_EQ(amp.getdarraypipi(row.n), row.error);
    }
    EXPECT_EQ(amp.getarraypipi(20), 5.0);
    EXPECT_EQ(amp.getdarraypipi(21), 2.5);
}

TEST_F(PipiParamsTest, TableIsSharedByAllObjects)
{
    PipiAmp other;
    set_pipi_constants(other);
    amp.setarraypipi(4);
    // The step through amp moves the entry to about 1.066, and other must see it.
    EXPECT_NE(other.getarraypipi(4), 1.055);
    EXPECT_EQ(other.getarraypipi(4), amp.getarraypipi(4));
    EXPECT_EQ(other.delta11_low(0.5), amp.delta11_low(0.5));
    // Restoring through the second object must also reset what the first one reads.
    other.setarraypipidefault();
    EXPECT_EQ(amp.getarraypipi(4), 1.055);
}

TEST_F(PipiParamsTest, DriverConstants)
{
    PipiAmp fresh;
    set_pipi_constants(fresh);
    EXPECT_EQ(fresh.iunit, std::complex<double>(0.0, 1.0));
    EXPECT_EQ(fresh.mpi, 0.13804);
    EXPECT_EQ(fresh.mK, 0.496);
    EXPECT_EQ(fresh.mrho, 0.7736);
    EXPECT_EQ(fresh.mf2, 1.2754);
    EXPECT_EQ(fresh.sA0, 0.023838839925125196);
    EXPECT_EQ(fresh.sA2, 0.05153332107743136);
    // The cot(delta) zeros are mpi^2/2 and 2 mpi^2 exactly in double arithmetic.
    EXPECT_EQ(fresh.sZ0, fresh.mpi * fresh.mpi / 2.0);
    EXPECT_EQ(fresh.sZ2, 2.0 * fresh.mpi * fresh.mpi);
    // 0.13804 squared is 0.0190550416; half of it and twice it give these two literals.
    EXPECT_EQ(fresh.sZ0, 0.0095275208);
    EXPECT_EQ(fresh.sZ2, 0.0381100832);
    // mpi is the isospin average of the charged and neutral pion masses.
    EXPECT_NEAR(fresh.mpi, (2.0 * 0.13957 + 0.13498) / 3.0, 1e-15);
}
