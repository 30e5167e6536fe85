#include <climits>
#include <vector>

#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

// Fitting-parameter space of the process (c1, c2, c3): listing and list; never more
// entries than Ipar and Lpar hold.
void TwobodyAmp::parameterspace(int c1, int c2, int c3, int Imax, int Lmax)
{
    store_parameter_space(*this, listed_parameter_space(*this, c1, c2, c3, Imax, Lmax, INT_MAX));
}

// Coefficients a[I][L], I, L = 0..2, from the label/value file; the charges and bounds
// are not used. Cells the file does not supply keep their value (zero for a fresh table);
// a file that cannot be opened or read throws std::invalid_argument with its error line.
void TwobodyAmp::parameters_ini(std::string path, int, int, int, int, int, param_space* a)
{
    read_coefficients_or_throw(path, &a->a[0][0], 4);
}
