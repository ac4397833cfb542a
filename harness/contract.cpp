/*
 * Reads minutes from around a position field's decimal point and scales them to integers.
 */
#include "contract.h"

#include <cstdlib>
#include <string>

namespace harness {

long position_value(std::string_view field)
{
    std::size_t point = field.find('.');
    if (point == std::string_view::npos || point < 2 || point > 5) return 0;
    long minutes = std::strtol(std::string(field.substr(point - 2, 2)).c_str(), nullptr, 10);
    // Short fractions are padded: "4530.5" gives 30 and "5000", so 18300000.
    std::string frac(field.substr(point + 1, 4));
    frac.resize(4, '0');
    return minutes * 600000 + std::strtol(frac.c_str(), nullptr, 10) * 60;
}

}  // namespace harness
