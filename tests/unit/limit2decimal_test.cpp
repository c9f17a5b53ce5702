/*
 * Checks rounding to two decimals: the exact binary value of the input decides, and a true tie
 * goes to the even digit. A table covers finite inputs, and a separate test covers infinities and
 * NaN, which must pass through.
 */
#include "utils/limit2decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct RoundCase {
  double in;
  double out;
};

class TwoDecimals : public ::testing::TestWithParam<RoundCase> {};

TEST_P(TwoDecimals, RoundsTheExactValueTiesToEven) {
  const RoundCase& c = GetParam();
  double got = utils::Limit2Decimal(c.in);
  EXPECT_EQ(got, c.out) << "input " << c.in;
  // Needed besides the comparison above because -0.0 == 0.0 holds; only the sign bit shows that
  // -0.004 became -0.0.
  EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << "input " << c.in;
}

// 0.125 is exactly 12.5 hundredths, so it goes to the even 12, and 0.375 is 37.5 and goes to 38.
// 1.005 has no exact double.
INSTANTIATE_TEST_SUITE_P(Table, TwoDecimals,
                         ::testing::Values(RoundCase{0.125, 0.12},      // exact tie, even digit below
                                           RoundCase{0.375, 0.38},      // exact tie, even digit above
                                           RoundCase{1.005, 1.00},      // just below the tie as a double
                                           RoundCase{99.999, 100.0},    // carries into the integer part
                                           RoundCase{123.126, 123.13},  //
                                           RoundCase{35.1666666, 35.17}, RoundCase{-0.125, -0.12},
                                           RoundCase{-2.675, -2.67},  // -2.67499999...
                                           RoundCase{-0.004, -0.0},   // keeps the sign of zero
                                           RoundCase{0.0, 0.0}, RoundCase{1e300, 1e300},
                                           RoundCase{12345678.905, 12345678.9}));

TEST(TwoDecimals, NotFiniteValuesComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(utils::Limit2Decimal(inf), inf);
  EXPECT_EQ(utils::Limit2Decimal(-inf), -inf);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(utils::Limit2Decimal(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
