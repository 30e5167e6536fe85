#include "pipi/pipi_amp.h"
