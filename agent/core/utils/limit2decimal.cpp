#include "utils/limit2decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace utils {

double Limit2Decimal(double number) {
  if (!std::isfinite(number)) return number;
  // Fixed notation with a precision is rounded exactly from the binary
  // value, ties to even; 310 digits cover the largest double.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, number, std::chars_format::fixed, 2);
  if (res.ec != std::errc()) return number;
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace utils
