#include "pipi/pipi_params.h"
