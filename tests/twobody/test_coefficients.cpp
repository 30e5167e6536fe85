// Coefficient file: label/value pairs a[I][L], I, L = 0..2.
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "twobody/param_space.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

namespace {

// The nine values 0.5, 1.5, ..., 8.5 of a[0][0], a[0][1], ..., a[2][2].
const std::vector<double> nine = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};

// One input text with the status and the nine cells expected after reading it.
struct ReadRow {
    const char* name;
    std::string text;
    CoefficientRead status;
    std::vector<double> cells;  // a[0][0] .. a[2][2] after the read
};

// Prefilled into the cells before a read. It differs from every value in the texts and from zero,
// so a cell that was written, even with 0, shows up.
const double untouched = -777;
const std::vector<double> none(9, untouched);

// Copies nine and none while it is initialised, so both must be defined above it. Later tests pick
// rows 0 and 2 by index as well-formed files; keep those two in place when adding cases.
const std::vector<ReadRow> read_rows = {
    {"pair per line",
     "a00 0.5\na01 1.5\na02 2.5\na10 3.5\na11 4.5\na12 5.5\na20 6.5\na21 7.5\na22 8.5\n",
     CoefficientRead::ok, nine},
    {"same label everywhere",
     "x 0.5\nx 1.5\nx 2.5\nx 3.5\nx 4.5\nx 5.5\nx 6.5\nx 7.5\nx 8.5\n", CoefficientRead::ok,
     nine},
    {"all on one line", "a 0.5 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5 i 8.5",
     CoefficientRead::ok, nine},
    {"pairs split across lines, tabs",
     "a00\n0.5\ta01\n\n1.5 a02 2.5 a10 3.5\n a11 4.5 a12 5.5 a20 6.5 a21 7.5 a22\n8.5\n",
     CoefficientRead::ok, nine},
    {"extra tokens ignored", "a 0.5 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5 i 8.5 j zz 3",
     CoefficientRead::ok, nine},
    {"exponent and sign forms", "a 5e-1 b +1.5 c 25e-1 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5 i .85e1",
     CoefficientRead::ok, nine},
    {"number as label", "1 0.5 2 1.5 3 2.5 4 3.5 5 4.5 6 5.5 7 6.5 8 7.5 9 8.5",
     CoefficientRead::ok, nine},
    {"empty file", "", CoefficientRead::malformed, none},
    {"only whitespace", " \n\t\n", CoefficientRead::malformed, none},
    {"short: last value missing", "a 0.5 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5 i",
     CoefficientRead::malformed, none},
    {"short: eight pairs", "a 0.5 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5\n",
     CoefficientRead::malformed, none},
    {"value is a word", "a 0.5 b 1.5 c 2.5 d 3.5 e x f 5.5 g 6.5 h 7.5 i 8.5",
     CoefficientRead::malformed, none},
    {"label missing (value read as label)", "0.5 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5",
     CoefficientRead::malformed, none},
    {"value out of range", "a 1e999 b 1.5 c 2.5 d 3.5 e 4.5 f 5.5 g 6.5 h 7.5 i 8.5",
     CoefficientRead::malformed, none},
};

// Collects the I, L = 0..2 corner of a row-major table into nine consecutive values. With row
// length 4, a[2][1] is read from index 9; with row length 10, from index 21.
std::vector<double> first_nine(const double* cells, int row_length)
{
    std::vector<double> out;
    for (int I = 0; I <= 2; ++I) {
        for (int L = 0; L <= 2; ++L) out.push_back(cells[I * row_length + L]);
    }
    return out;
}

}  // namespace

// Both table shapes; a malformed file writes no cell, cells beyond I, L = 2 are never
// written.
TEST(ReadCoefficients, StreamTable)
{
    // 4 and 10 are the extents that the ParametersIni test walks in param_space and param3b_space.
    for (int row_length : {4, 10}) {
        for (const ReadRow& r : read_rows) {
            SCOPED_TRACE(testing::Message() << r.name << ", row length " << row_length);
            // Refilled for each case, so values stored by an earlier row cannot make a later one
            // pass.
            std::vector<double> cells(row_length * row_length, untouched);
            std::istringstream in(r.text);
            EXPECT_EQ(read_coefficients(in, cells.data(), row_length), r.status);
            // For malformed rows this also rules out partial writes: "value is a word" has four
            // good pairs before the 'x', yet all nine cells must still hold -777.
            EXPECT_EQ(first_nine(cells.data(), row_length), r.cells);
            for (int I = 0; I < row_length; ++I) {
                for (int L = 0; L < row_length; ++L) {
                    // The corner was compared above; what remains is 7 cells for row length 4 and
                    // 91 for row length 10, where a wrong stride or an extra pair would land.
                    if (I <= 2 && L <= 2) continue;
                    EXPECT_EQ(cells[I * row_length + L], untouched) << "I=" << I << " L=" << L;
                }
            }
        }
    }
}

// The overload taking a path: it must tell a file that cannot be opened from one whose content is
// bad.
TEST(ReadCoefficients, FileOpening)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(dir.write_file("good.txt", read_rows[0].text));
    // On Linux a file stream may open a directory and fail only when reading, so a plain open
    // check could end in malformed; cannot_open is expected here.
    ASSERT_TRUE(dir.make_dir("folder"));
    double cells[16] = {};
    EXPECT_EQ(read_coefficients(dir.file("good.txt"), cells, 4), CoefficientRead::ok);
    EXPECT_EQ(first_nine(cells, 4), nine);
    EXPECT_EQ(read_coefficients(dir.file("missing.txt"), cells, 4),
              CoefficientRead::cannot_open);
    EXPECT_EQ(read_coefficients(dir.file("folder"), cells, 4), CoefficientRead::cannot_open);
}

// A fresh table is zero; parameters_ini fills the nine cells and leaves the rest zero.
TEST(ParametersIni, FillsTableOfTheObject)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("coef.txt", read_rows[2].text));
    param_space table;
    TwobodyAmp amp;
    amp.parameters_ini(dir.file("coef.txt"), 1, -1, 0, 3, 3, &table);
    for (int I = 0; I < 4; ++I) {
        for (int L = 0; L < 4; ++L) {
            SCOPED_TRACE(testing::Message() << "I=" << I << " L=" << L);
            // nine is packed three to a row while the table has four columns: a[1][2] is expected
            // to be nine[5] = 5.5, and a[1][3] to be 0.
            const double expected = (I <= 2 && L <= 2) ? nine[I * 3 + L] : 0.0;
            EXPECT_EQ(table.a[I][L], expected);
        }
    }
    // Checked just for its zero start; nothing is read into this table.
    param3b_space table3b;
    for (int I = 0; I < 10; ++I) {
        for (int L = 0; L < 10; ++L) EXPECT_EQ(table3b.a[I][L], 0.0);
    }
}

// Library callers get the programs' error line as an exception, and the table untouched.
TEST(ParametersIni, ThrowsTheErrorLineOnBadFiles)
{
    ScratchDir dir;
    // Opens without trouble but holds two of the nine pairs, so it must give the reading message,
    // not the opening one.
    ASSERT_TRUE(dir.write_file("short.txt", "a 1 b 2"));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {{dir.file("missing.txt"), "Error Opening File: " + dir.file("missing.txt")},
                 {dir.file("short.txt"), "Error Reading File: " + dir.file("short.txt")}};
    for (const auto& c : cases) {
        param_space table;
        TwobodyAmp amp;
        try {
            amp.parameters_ini(c.path, 1, -1, 0, 2, 2, &table);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // case still runs.
            ADD_FAILURE() << c.path << " not refused";
        } catch (const std::invalid_argument& e) {
            // The message is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(e.what(), c.message);
        }
        // The first pair in short.txt carries the value 1, so storing pairs before the file is
        // known to be complete would leave 1 here.
        EXPECT_EQ(table.a[0][0], 0.0);
    }
}
