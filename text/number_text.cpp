// Decimal tokens to doubles and doubles to "%g" text: an exact short path, else the C library.
#include "text/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/text_file.h"

namespace {

// Powers of ten that are exact doubles.
const double exact_power[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal mantissa m <= 2^53 and exponent |q| <= 22: m and 10^|q| are exact doubles, so
// one multiplication or division rounds the exact value m 10^q once, correctly. Reads the
// longest prefix of [p, end) of the form [sign] digits [. digits] [e [sign] digits] (at
// least one mantissa digit) and returns where it stops; nullptr (nothing written) when
// there is no such prefix, its exponent part is cut short, or its value is outside that
// case.
const char* exact_prefix(const char* p, const char* end, double& value)
{
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t m = 0;
    int digits = 0;  // significant digits in m
    int scale = 0;   // value = m 10^scale
    bool any = false;
    for (; p < end && is_digit(*p); ++p) {
        any = true;
        if (m == 0 && *p == '0') continue;
        if (digits == 19) return nullptr;
        m = m * 10 + static_cast<std::uint64_t>(*p - '0');
        ++digits;
    }
    if (p < end && *p == '.') {
        ++p;
        for (; p < end && is_digit(*p); ++p) {
            any = true;
            --scale;
            if (m == 0 && *p == '0') continue;
            if (digits == 19) return nullptr;
            m = m * 10 + static_cast<std::uint64_t>(*p - '0');
            ++digits;
        }
    }
    if (!any) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        int exponent = 0;
        int exponent_digits = 0;
        for (; p < end && is_digit(*p); ++p) {
            if (++exponent_digits > 4) return nullptr;
            exponent = exponent * 10 + (*p - '0');
        }
        if (exponent_digits == 0) return nullptr;
        scale += exponent_negative ? -exponent : exponent;
    }
    if (m > (std::uint64_t(1) << 53)) return nullptr;
    double v = 0.0;
    if (m != 0) {
        if (scale < -22 || scale > 22) return nullptr;
        v = static_cast<double>(m);
        if (scale > 0) v = v * exact_power[scale];
        if (scale < 0) v = v / exact_power[-scale];
    }
    value = negative ? -v : v;
    return p;
}

bool number_characters(const char* text, std::size_t length)
{
    for (std::size_t k = 0; k < length; ++k) {
        const char c = text[k];
        const bool allowed = is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' ||
                             c == 'E';
        if (!allowed) return false;
    }
    return length > 0;
}

bool strtod_decimal(const char* text, std::size_t length, double& value)
{
    if (!number_characters(text, length)) return false;
    char small[64];
    std::string large;
    const char* begin = small;
    if (length < sizeof small) {
        std::memcpy(small, text, length);
        small[length] = '\0';
    } else {
        large.assign(text, length);
        begin = large.c_str();
    }
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double v = std::strtod(begin, &end);
    const bool overflow = errno == ERANGE && std::isinf(v);
    errno = saved;
    if (end != begin + length || overflow) return false;
    value = v;
    return true;
}

std::size_t printf_g(double v, char* out)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%g", v);
    const std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::memcpy(out, text, length);
    return length;
}

}  // namespace

bool parse_decimal(const char* text, std::size_t length, double& value)
{
    double v = 0.0;
    if (exact_prefix(text, text + length, v) == text + length) {
        value = v;
        return true;
    }
    return strtod_decimal(text, length, value);
}

const char* scan_decimal(const char* text, const char* end, double& value, bool& ok)
{
    double v = 0.0;
    const char* stop = exact_prefix(text, end, v);
    if (stop != nullptr && (stop == end || is_text_space(*stop))) {
        value = v;
        ok = true;
        return stop;
    }
    stop = text;
    while (stop < end && !is_text_space(*stop)) ++stop;
    ok = parse_decimal(text, static_cast<std::size_t>(stop - text), value);
    return stop;
}

std::size_t format_g(double v, char* out)
{
    if (!std::isfinite(v)) return printf_g(v, out);
    const double a = std::fabs(v);
    char* p = out;
    if (std::signbit(v)) *p++ = '-';
    if (a == 0.0) {
        *p++ = '0';
        return static_cast<std::size_t>(p - out);
    }
    // Six significant digits need a 10^k with |k| <= 22 (exact) to bring a to [1e5, 1e6).
    if (!(a >= 1e-17 && a < 1e27)) return printf_g(v, out);
    // Decimal exponent e of a: with 2^b <= a < 2^(b+1) (a is normal here), e = floor(b
    // log10 2) is floor(log10 a) or one less.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &a, sizeof bits);
    const int b = static_cast<int>(bits >> 52) - 1023;
    const double eb = b * 0.30102999566398120;
    int e = static_cast<int>(eb);
    if (eb < e) --e;
    double r = 0.0;
    for (int attempt = 0;; ++attempt) {
        const int k = 5 - e;
        if (k > 22 || k < -22) return printf_g(v, out);
        r = k >= 0 ? a * exact_power[k] : a / exact_power[-k];
        if (r < 1e6 || attempt == 1) break;
        ++e;
    }
    // r is a 10^(5-e) rounded once: within 2^-33 of it. Where it lies near a half way
    // point between two integers the rounding of the exact binary value is left to printf.
    if (!(r >= 99999.0 && r < 1e6)) return printf_g(v, out);
    std::uint32_t n = static_cast<std::uint32_t>(r);
    const double fraction = r - n;
    if (std::fabs(fraction - 0.5) < 1e-7) return printf_g(v, out);
    if (fraction > 0.5) ++n;
    if (n >= 1000000u) {
        n = 100000u;
        ++e;
    }
    if (n < 100000u) return printf_g(v, out);
    // The six digits, two at a time.
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char d[6];
    const std::uint32_t low = n % 10000u;
    std::memcpy(d, pairs + 2 * (n / 10000u), 2);
    std::memcpy(d + 2, pairs + 2 * (low / 100u), 2);
    std::memcpy(d + 4, pairs + 2 * (low % 100u), 2);
    int last = 5;  // last digit that is not a trailing zero
    while (last > 0 && d[last] == '0') --last;
    if (e < -4 || e >= 6) {
        *p++ = d[0];
        if (last > 0) {
            *p++ = '.';
            std::memcpy(p, d + 1, 5);
            p += last;
        }
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        const int x = e < 0 ? -e : e;
        std::memcpy(p, pairs + 2 * x, 2);
        p += 2;
    } else if (e >= 0) {
        // d[0..e] '.' d[e+1..last], the point and what follows only when last > e.
        std::memcpy(p, d, 6);
        if (last > e) {
            std::memmove(p + e + 2, p + e + 1, static_cast<std::size_t>(5 - e));
            p[e + 1] = '.';
            p += last + 2;
        } else {
            p += e + 1;
        }
    } else {
        // "0." and -e-1 zeros, then d[0..last].
        std::memcpy(p, "0.0000", 6);
        p += 1 - e;
        std::memcpy(p, d, 6);
        p += last + 1;
    }
    return static_cast<std::size_t>(p - out);
}
