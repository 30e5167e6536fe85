// Fitting-parameter space and coefficient file of trivex (10 x 10 coefficient table).
#include <vector>

#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

// Non-zero a[I][L] of the process (c1, c2, c3): prints the listing and fills npar,
// Ipar, Lpar. A list that does not fit the 9 slots or the 10 x 10 table is refused with
// a message and leaves the parameter space empty (nothing is written past the lists);
// the listing of the empty space follows, as in TwobodyAmp::parameterspace.
void ThreebodyAmp::parameterspace3b(int c1, int c2, int c3, int Imax, int Lmax)
{
    store_parameter_space(*this, listed_parameter_space(*this, c1, c2, c3, Imax, Lmax, 10));
}

// Coefficients a[I][L], I, L = 0..2, from the label/value file into cell I*10 + L;
// a file that cannot be opened or read throws std::invalid_argument with its error line.
void ThreebodyAmp::parameters_ini_3b(std::string path, int c1, int c2, int c3, int Imax,
                                     int Lmax, param3b_space* a)
{
    (void)c1;
    (void)c2;
    (void)c3;
    (void)Imax;
    (void)Lmax;
    read_coefficients_or_throw(path, &a->a[0][0], 10);
}
