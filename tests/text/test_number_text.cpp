// Decimal tokens to doubles (alone and found in a text) and doubles to "%g" text: the C
// library's strtod and printf are the reference, over tables of edge cases and many
// generated values.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/number_text.h"

namespace {

std::string printf_g(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string fast_g(double v)
{
    char text[max_g_length];
    const std::size_t n = format_g(v, text);
    EXPECT_LE(n, max_g_length);
    return std::string(text, n);
}

double from_bits(std::uint64_t bits)
{
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::uint64_t bits_of(double v)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The rule of the point files by strtod alone: only the characters of a decimal
// number, read whole, no overflow.
bool strtod_rule(const std::string& token, double& value)
{
    if (token.empty() || token.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size() || (errno == ERANGE && std::isinf(v))) return false;
    value = v;
    return true;
}

void expect_parse_like_strtod(const std::string& token)
{
    double expected = -12345.0;
    double got = -12345.0;
    const bool ok = strtod_rule(token, expected);
    ASSERT_EQ(parse_decimal(token.data(), token.size(), got), ok) << "'" << token << "'";
    if (ok) {
        EXPECT_EQ(bits_of(got), bits_of(expected)) << "'" << token << "'";
    } else {
        EXPECT_EQ(got, -12345.0) << "'" << token << "' written on failure";
    }
    // The same token found and read in a text, at its end or before whitespace and more.
    if (token.find_first_of(" \t\n\v\f\r") != std::string::npos) return;
    const char* tails[] = {" 7", "\t", "\n8 9", "\r\n", "\v", "\f1"};
    for (const std::string tail : {"", tails[token.size() % 6]}) {
        const std::string text = token + tail;
        double scanned = -12345.0;
        bool scanned_ok = !ok;
        const char* stop = scan_decimal(text.data(), text.data() + text.size(), scanned, scanned_ok);
        EXPECT_EQ(stop, text.data() + token.size()) << "'" << token << "'";
        EXPECT_EQ(scanned_ok, ok) << "'" << token << "'";
        if (ok) {
            EXPECT_EQ(bits_of(scanned), bits_of(expected)) << "'" << token << "'";
        }
    }
}

bool sanitized()
{
    const char* flag = std::getenv("PIPIDECAY_SANITIZED");
    return flag != nullptr && std::string(flag) == "1";
}

}  // namespace

// Values where the six digits, the choice of fixed or exponent form, or the trimming of
// zeros change: ties of the exact binary value, carries into a new power of ten, the
// ends of the fixed form (1e-4 and 1e6), signed zero, subnormals, the largest double and
// the non-finite values.
TEST(FormatG, EdgeCasesAsPrintf)
{
    std::vector<double> values = {0.0,       -0.0,       1.0,        -1.0,      0.5,
                                  0.1,       1.0 / 3,    2.0 / 3,    -2.0 / 3,  1e-5,
                                  9.99999e-5, 0.0001,    1e-4,       99999.95,  999999.5,
                                  999999.4999, 999999.0, 1e6,        1e5,       100000.5,
                                  123456.5,  123457.5,   1.0000005,  1.0000015, 9.999995,
                                  9.9999950000001, 0.00012345650, 7.352355e-05, 5e-5, 1e22,
                                  1e23,      1e26,       1e27,       1e28,      1e-17,
                                  1e-18,     1e-300,     1e300,      DBL_MAX,   -DBL_MAX,
                                  DBL_MIN,   DBL_TRUE_MIN, 4.9e-324, 2.5e-320,  12345.6,
                                  123456,    1234567,    0.000123456789, 65536, 3.0517578125e-05,
                                  NAN,       -NAN,       INFINITY,   -INFINITY};
    for (int k = -30; k <= 30; ++k) {
        const double p = std::pow(10.0, k);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)}) {
            values.push_back(v);
            values.push_back(-v);
            // The carry from 9.999995 10^k up to the next power of ten.
            values.push_back(v * 9.999995);
            values.push_back(v * 9.9999949999);
        }
        // Halfway between two six-digit values, and just off it.
        for (double m : {1.234565, 5.000005, 9.999985, 1.000005, 3.141595}) {
            const double h = m * p;
            values.push_back(h);
            values.push_back(std::nextafter(h, 0.0));
            values.push_back(std::nextafter(h, 1e300));
        }
    }
    for (double v : values) EXPECT_EQ(fast_g(v), printf_g(v)) << std::hexfloat << v;
}

// Many values: every bit pattern is as likely (all exponents, NaN payloads, subnormals),
// log-uniform magnitudes over the range of the exact path, and short decimals (the
// point files and the amplitudes' typical values).
TEST(FormatG, ManyValuesAsPrintf)
{
    const int n = sanitized() ? 20000 : 300000;
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> exponent(-22.0, 30.0);
    std::uniform_int_distribution<int> digits(1, 9);
    for (int i = 0; i < n; ++i) {
        const double any = from_bits(gen());
        const double wide = (gen() % 2 ? -1.0 : 1.0) * std::pow(10.0, exponent(gen));
        char text[40];
        std::snprintf(text, sizeof text, "%.*e", digits(gen) - 1, wide);
        const double decimal = std::strtod(text, nullptr);
        for (double v : {any, wide, decimal}) EXPECT_EQ(fast_g(v), printf_g(v)) << std::hexfloat << v;
        if (::testing::Test::HasFailure()) return;
    }
}

// The rule of a number token: decimal forms only, read whole, overflow refused,
// underflow as strtod rounds it.
TEST(ParseDecimal, TableOfTokens)
{
    struct Row {
        const char* token;
        bool ok;
        double value;
    };
    const std::vector<Row> rows = {
        {"0", true, 0.0},
        {"-0", true, -0.0},
        {"+0.0e5", true, 0.0},
        {"1", true, 1.0},
        {"-1.5", true, -1.5},
        {".5", true, 0.5},
        {"5.", true, 5.0},
        {"-.5e-3", true, -0.0005},
        {"1E+2", true, 100.0},
        {"0.123456", true, 0.123456},
        {"000000000000000000000000001.5", true, 1.5},
        {"1e-400", true, 0.0},
        {"1e-99999999999", true, 0.0},
        {"0e99999999999", true, 0.0},
        {"1e+0000000000000000000001", true, 10.0},
        {"1e4294967297", false, 0},
        {"1e999", false, 0},
        {"-1e999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"e5", false, 0},
        {".e5", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"1e-+2", false, 0},
        {"1.2.3", false, 0},
        {"--1", false, 0},
        {"1-", false, 0},
        {"0.2-0.3", false, 0},
        {"0x10", false, 0},
        {"inf", false, 0},
        {"nan", false, 0},
        {"1 2", false, 0},
        {"1,5", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.token);
        double v = 7.0;
        ASSERT_EQ(parse_decimal(r.token, std::strlen(r.token), v), r.ok);
        if (r.ok) {
            EXPECT_EQ(bits_of(v), bits_of(r.value));
        } else {
            EXPECT_EQ(v, 7.0);
        }
        expect_parse_like_strtod(r.token);
    }
    // The length counts, not a terminating NUL: "12" of "123".
    double v = 0.0;
    ASSERT_TRUE(parse_decimal("123", 2, v));
    EXPECT_EQ(v, 12.0);
}

// Generated tokens against strtod, value bit for bit: printed doubles (round trips of
// 17 digits, fixed forms, six digits), long mantissas (beyond 19 digits and beyond 2^53),
// large and small exponents, and random strings over the characters of a number.
TEST(ParseDecimal, GeneratedTokensAsStrtod)
{
    const int n = sanitized() ? 5000 : 100000;
    std::mt19937_64 gen(23);
    const char alphabet[] = "0123456789+-.eE";
    std::uniform_int_distribution<int> pick(0, 14);
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> many(0, 30);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    for (int i = 0; i < n; ++i) {
        const double v = (gen() % 2 ? -1.0 : 1.0) * std::pow(10.0, exponent(gen));
        char text[80];
        const char* formats[] = {"%.17g", "%.6f", "%g", "%.15e", "%.20f", "%.0f"};
        for (const char* f : formats) {
            std::snprintf(text, sizeof text, f, v);
            expect_parse_like_strtod(text);
        }
        expect_parse_like_strtod(printf_g(from_bits(gen())));
        // Random mantissa digits with a point somewhere and an exponent.
        std::string mantissa;
        const int digits = 1 + many(gen);
        for (int d = 0; d < digits; ++d) mantissa.push_back(static_cast<char>('0' + gen() % 10));
        mantissa.insert(gen() % (mantissa.size() + 1), ".");
        expect_parse_like_strtod(mantissa);
        expect_parse_like_strtod("-" + mantissa + "e" + std::to_string(many(gen) - 15));
        expect_parse_like_strtod(mantissa + "E+" + std::to_string(gen() % 400));
        std::string junk;
        const int len = length(gen);
        for (int c = 0; c < len; ++c) junk.push_back(alphabet[pick(gen)]);
        expect_parse_like_strtod(junk);
        if (::testing::Test::HasFailure()) return;
    }
}
