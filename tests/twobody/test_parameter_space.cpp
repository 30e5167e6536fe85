// Fitting-parameter space: enumeration, refusals, listing and the member list.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/twobody/stdout_capture.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Keeps only the indices, in list order, so comparisons with a row's expected pairs check the
// order as well as the contents.
Pairs as_pairs(const std::vector<ParamEntry>& entries)
{
    Pairs out;
    for (const ParamEntry& e : entries) out.emplace_back(e.I, e.L);
    return out;
}

// For the process (1, -1, 0): I <= 2 (two isospin-1 pions), I + L even.
struct SpaceRow {
    // Both bounds are inclusive, and a negative one leaves no pairs at all.
    int Imax, Lmax;
    Pairs expected;
};

const std::vector<SpaceRow> space_rows = {
    {-1, 2, {}},
    {2, -1, {}},
    {-5, -5, {}},
    {0, 0, {{0, 0}}},
    {0, 1, {{0, 0}}},
    {1, 1, {{0, 0}, {1, 1}}},
    {5, 0, {{0, 0}, {2, 0}}},
    {2, 2, {{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}}},
    {2, 3, {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {2, 0}, {2, 2}}},
    {2, 5, {{0, 0}, {0, 2}, {0, 4}, {1, 1}, {1, 3}, {1, 5}, {2, 0}, {2, 2}, {2, 4}}},
    {INT_MAX, 0, {{0, 0}, {2, 0}}},
    {INT_MIN, INT_MAX, {}},
};

// Compared character for character with the captured output, so spelling and trailing spaces are
// part of the expectation.
const std::string header =
    "****************************************************\n"
    " Determing fitting parameters space a[I][L] for process: \n"
    " eta -> pi[1]+pi[-1]+pi[0].\n"
    " non-zero a[I][L] are: \n"
    "\n";
const std::string footer = "\n************************************************\n";

}  // namespace

TEST(FittingPairs, EnumerationTable)
{
    const BasicFuncs f;
    for (const SpaceRow& r : space_rows) {
        SCOPED_TRACE(testing::Message() << "Imax=" << r.Imax << " Lmax=" << r.Lmax);
        EXPECT_EQ(as_pairs(fitting_pairs(f, 1, -1, 0, r.Imax, r.Lmax)), r.expected);
    }
}

// Oversize spaces are recognised (more than 9 pairs) without enumerating them all.
TEST(FittingPairs, OversizeSpaceStopsEarly)
{
    const BasicFuncs f;
    for (const auto& b : std::vector<std::pair<int, int>>{
             {2, 6}, {1, 9}, {0, 18}, {INT_MAX, INT_MAX}, {0, INT_MAX}}) {
        SCOPED_TRACE(testing::Message() << "Imax=" << b.first << " Lmax=" << b.second);
        const std::vector<ParamEntry> pairs = fitting_pairs(f, 1, -1, 0, b.first, b.second);
        // Ten means "more than nine", not the true size: (2, 6) has 4 + 3 + 4 = 11 pairs for I =
        // 0, 1, 2.
        EXPECT_EQ(pairs.size(), 10u);
    }
    // Just below the limit: Imax = 1 needs Lmax = 9, Imax = 0 needs Lmax = 18.
    EXPECT_EQ(fitting_pairs(f, 1, -1, 0, 1, 8).size(), 9u);
    // L = 0, 2, ..., 16 gives exactly nine pairs; L = 17 fails the parity rule.
    EXPECT_EQ(fitting_pairs(f, 1, -1, 0, 0, 17).size(), 9u);
}

// Charges that do not add up to zero couple to no isospin: an empty space, even for
// huge bounds.
TEST(FittingPairs, ChargesWithoutCoupling)
{
    const BasicFuncs f;
    EXPECT_TRUE(fitting_pairs(f, 1, 0, 0, 2, 2).empty());
    // No pair is ever found here, so the stop at ten pairs cannot be what ends the enumeration.
    EXPECT_TRUE(fitting_pairs(f, 1, 1, 0, INT_MAX, INT_MAX).empty());
}

TEST(ParameterSpaceRefusal, CapacityAndTableRows)
{
    const BasicFuncs f;
    struct Row {
        int Imax, Lmax, max_entries, table;
        bool refused;
    };
    const std::vector<Row> rows = {
        {2, 2, 9, 4, false},  {2, 3, 9, 4, false},  {5, 0, 9, 4, false}, {-1, 9, 9, 4, false},
        {0, 4, 9, 4, true},   {2, 4, 9, 4, true},   {2, 5, 9, 4, true},  {2, 5, 9, 10, false},
        {2, 6, 9, 10, true},  {0, 18, 9, 10, true}, {0, 17, 9, 10, true}, {0, 9, 9, 10, false},
        {INT_MAX, INT_MAX, 9, 10, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "Imax=" << r.Imax << " Lmax=" << r.Lmax
                                        << " table=" << r.table);
        const std::string why = parameter_space_refusal(
            fitting_pairs(f, 1, -1, 0, r.Imax, r.Lmax), r.max_entries, r.table);
        EXPECT_EQ(!why.empty(), r.refused);
        // The reason must fit on one line, because the member test below splits the output at the
        // first newline.
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
}

TEST(ParameterSpaceRefusal, SumBounds)
{
    struct Row {
        int Imax, Lmax;
        bool refused;
    };
    // Here the bounds themselves are judged, with 7 still accepted. A negative bound is accepted
    // whatever the other one is, as in (-1, 100).
    const std::vector<Row> rows = {{7, 7, false},  {0, 0, false},  {8, 0, true},
                                   {0, 8, true},   {-1, 100, false}, {100, -1, false},
                                   {INT_MAX, 2, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "Imax=" << r.Imax << " Lmax=" << r.Lmax);
        EXPECT_EQ(!sum_bounds_refusal(r.Imax, r.Lmax, 7).empty(), r.refused);
    }
}

TEST(PrintParameterSpace, ListingText)
{
    StdoutCapture out;
    print_parameter_space({{0, 0}, {1, 1}}, 1, -1, 0);
    EXPECT_EQ(out.text(), header + " a[0][0] \n a[1][1] \n" + footer);
}

// The member list of the amplitude object; sentinels around the entries show writes
// past the used part or past the arrays (Lpar follows Ipar in memory).
class ParameterSpaceMember : public testing::Test {
protected:
    void SetUp() override
    {
        // Differs from the 0 expected after a refusal, so a call that leaves npar unset is noticed
        // there.
        amp.npar = -99;
        for (int k = 0; k < 10; ++k) {
            amp.Ipar[k] = sentinel;
            amp.Lpar[k] = sentinel;
        }
    }
    Pairs members() const
    {
        Pairs out;
        // Entries start at slot 1 and npar is the last used slot, so ten slots hold at most nine
        // pairs.
        for (int k = 1; k <= amp.npar; ++k) out.emplace_back(amp.Ipar[k], amp.Lpar[k]);
        return out;
    }
    static constexpr int sentinel = -12345;
    TwobodyAmp amp;
};

TEST_F(ParameterSpaceMember, FillsListInEnumerationOrder)
{
    for (const SpaceRow& r : space_rows) {
        SCOPED_TRACE(testing::Message() << "Imax=" << r.Imax << " Lmax=" << r.Lmax);
        // The fixture runs this only once per test; without the repeat, entries of a longer
        // earlier row would remain beyond npar and fail the sentinel check.
        SetUp();
        StdoutCapture out;
        amp.parameterspace(1, -1, 0, r.Imax, r.Lmax);
        EXPECT_EQ(members(), r.expected);
        EXPECT_EQ(amp.Ipar[0], sentinel);
        EXPECT_EQ(amp.Lpar[0], sentinel);
        // For the nine-pair row (2, 5) this loop has nothing left to check.
        for (int k = amp.npar + 1; k < 10; ++k) EXPECT_EQ(amp.Lpar[k], sentinel);
        std::string lines;
        for (const auto& p : r.expected) {
            lines += " a[" + std::to_string(p.first) + "][" + std::to_string(p.second) + "] \n";
        }
        EXPECT_EQ(out.text(), header + lines + footer);
    }
}

TEST_F(ParameterSpaceMember, OversizeSpaceIsRefusedNotOverrun)
{
    for (const auto& b : std::vector<std::pair<int, int>>{{2, 6}, {INT_MAX, INT_MAX}}) {
        SCOPED_TRACE(testing::Message() << "Imax=" << b.first << " Lmax=" << b.second);
        SetUp();
        StdoutCapture out;
        amp.parameterspace(1, -1, 0, b.first, b.second);
        // A refusal leaves an empty list and must not touch either array, not even with the first
        // nine pairs.
        EXPECT_EQ(amp.npar, 0);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(amp.Ipar[k], sentinel);
            EXPECT_EQ(amp.Lpar[k], sentinel);
        }
        const std::string text = out.text();
        const std::size_t first_line = text.find('\n');
        // Stops the test here, since npos + 1 wraps to 0 and the last check would then compare the
        // whole text.
        ASSERT_NE(first_line, std::string::npos);
        EXPECT_FALSE(text.substr(0, first_line).empty());
        // After the reason comes the usual listing, without entries.
        EXPECT_EQ(text.substr(first_line + 1), header + footer);
    }
}

// The selection rule shared by the enumeration and the amplitudes: I + L even, also for
// negative sums.
TEST(ParameterSpace, EvenPairIsTheParityOfIPlusL)
{
    for (int I = -3; I <= 9; ++I) {
        // In C++ an odd negative sum has remainder -1, so the comparison is with 0, which suits
        // both signs.
        for (int L = -3; L <= 9; ++L) EXPECT_EQ(even_pair(I, L), (I + L) % 2 == 0) << I << " " << L;
    }
}
