#pragma once

namespace utils {

// Rounds to two decimal places: the exact value of the double is rounded
// to the nearest hundredth (an exact tie goes to the even digit) and read
// back as the nearest double. NaN and infinities come back unchanged.
double Limit2Decimal(double number);

}  // namespace utils
