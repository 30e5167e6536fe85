// Parameter space of the three-body amplitude: the same listing and member list as the
// two-body one, a space beyond the 9 slots or the 10 x 10 table refused with one line
// and an empty listing.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_output.h"
#include "threebody/threebody_amp.h"
#include "twobody/twobody_amp.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// The listing of the pairs, entries written "I][L".
std::string listing_of(const Pairs& pairs)
{
    std::vector<std::string> entries;
    for (const auto& p : pairs) {
        entries.push_back(std::to_string(p.first) + "][" + std::to_string(p.second));
    }
    return listing(entries);
}

template <class Amp>
Pairs members(const Amp& amp)
{
    Pairs out;
    for (int k = 1; k <= amp.npar; ++k) out.emplace_back(amp.Ipar[k], amp.Lpar[k]);
    return out;
}

// What a call prints on standard output.
template <class Call>
std::string printed_by(Call call)
{
    std::ostringstream text;
    std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
    call();
    std::cout.rdbuf(saved);
    return text.str();
}

}  // namespace

// Accepted spaces: I <= 2 (two isospin-1 pions), I + L even, in enumeration order; the
// two-body listing of the same bounds is the same text.
TEST(ParameterSpace3b, ListingAndMembersLikeTheTwoBodyOne)
{
    struct Row {
        int Imax, Lmax;
        Pairs expected;
    };
    const std::vector<Row> rows = {
        {-1, 2, {}},
        {2, -1, {}},
        {0, 1, {{0, 0}}},
        {5, 0, {{0, 0}, {2, 0}}},
        {2, 2, {{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}}},
        {2, 5, {{0, 0}, {0, 2}, {0, 4}, {1, 1}, {1, 3}, {1, 5}, {2, 0}, {2, 2}, {2, 4}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "Imax=" << r.Imax << " Lmax=" << r.Lmax);
        ThreebodyAmp three;
        const std::string text3 =
            printed_by([&] { three.parameterspace3b(1, -1, 0, r.Imax, r.Lmax); });
        EXPECT_EQ(text3, listing_of(r.expected));
        EXPECT_EQ(members(three), r.expected);

        TwobodyAmp two;
        EXPECT_EQ(printed_by([&] { two.parameterspace(1, -1, 0, r.Imax, r.Lmax); }), text3);
        EXPECT_EQ(members(two), r.expected);
    }
}

// More than 9 entries (Imax = 2, Lmax = 6; Imax = 0, Lmax = 18), or an entry beyond the
// 10 x 10 coefficient table (a[0][10]): one line giving the reason, then the listing of
// an empty space, as the two-body parameter space does; nothing in the lists.
TEST(ParameterSpace3b, RefusedSpaceListsNothing)
{
    const int bounds[][2] = {{2, 6}, {0, 18}, {0, 10}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(testing::Message() << "Imax=" << b[0] << " Lmax=" << b[1]);
        ThreebodyAmp amp;
        for (int k = 0; k < 10; ++k) {
            amp.Ipar[k] = -7;
            amp.Lpar[k] = -7;
        }
        const std::string text =
            printed_by([&] { amp.parameterspace3b(1, -1, 0, b[0], b[1]); });
        EXPECT_EQ(amp.npar, 0);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(amp.Ipar[k], -7);
            EXPECT_EQ(amp.Lpar[k], -7);
        }
        const std::size_t first_line = text.find('\n');
        ASSERT_NE(first_line, std::string::npos);
        EXPECT_NE(text.substr(0, first_line).find("refused"), std::string::npos) << text;
        EXPECT_EQ(text.substr(first_line + 1), listing({}));
    }
}
