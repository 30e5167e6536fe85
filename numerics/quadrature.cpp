#include "numerics/basic_funcs.h"
