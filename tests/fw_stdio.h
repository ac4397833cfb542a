// The firmware's console output under its host names (vnx_printf, ...).
#pragma once

#include "host_names.h"
#include "printf.h"

#undef putchar
#undef puts
#undef printf
#undef sprintf
#undef main
