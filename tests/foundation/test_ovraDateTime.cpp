/*
 * Checks conversion between TDateTime, a count of days since 1899-12-30 whose fraction gives the
 * time of day, and QDateTime, in both directions. Each table row must convert each way exactly. A
 * separate test makes sure milliseconds survive, and that a value a hair below midnight rounds
 * into the next day instead of giving a time of 24:00.
 */
#include "foundation/ovraDateTime.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

struct TDateCase
{
    // Days since the epoch as a double, for example 2.75 for 1900-01-01 18:00.
    TDateTime value;
    QDateTime expected;
};

// Prints with 17 significant digits, so that a failing double shows its exact value.
void PrintTo(const TDateCase& c, std::ostream* os)
{
    *os << qPrintable(QString::number(c.value, 'g', 17));
}

class DateTimeConversion : public ::testing::TestWithParam<TDateCase>
{
};

TEST_P(DateTimeConversion, RoundTripsBothWays)
{
    const TDateCase& c = GetParam();
    EXPECT_EQ(QDateTimeFromDateTime(c.value), c.expected);
    // The reverse conversion must give back the same number of days, to within double rounding.
    EXPECT_DOUBLE_EQ(DateTimeFromQDateTime(c.expected), c.value);
}

// 2.75 is two days after the epoch plus 0.75 * 24 = 18 hours. For -1.25 the whole part picks
// 1899-12-29 and the 0.25 still adds 6 hours forward, not backward.
INSTANTIATE_TEST_SUITE_P(Known, DateTimeConversion,
                         ::testing::Values(TDateCase{0.0, QDateTime(QDate(1899, 12, 30), QTime(0, 0))},
                                           TDateCase{2.75, QDateTime(QDate(1900, 1, 1), QTime(18, 0))},
                                           TDateCase{-1.25, QDateTime(QDate(1899, 12, 29), QTime(6, 0))},
                                           TDateCase{35065.5, QDateTime(QDate(1996, 1, 1), QTime(12, 0))}),
                         [](const auto& info) {
                             // The ISO text of the expected date and time becomes the generated
                             // test name.
                             return kg::test::TestName(info.param.expected.toString(Qt::ISODate));
                         });

TEST(DateTime, MillisecondsSurviveAndRoundingCarriesIntoNextDay)
{
    const TDateTime value = EncodeDateTime(2026, 12, 13, 23, 59, 59, 999);
    // 999 milliseconds must come back as 999 and must not round up to the next second.
    EXPECT_EQ(QDateTimeFromDateTime(value).time().msec(), 999);
    // A value a hair below midnight must not produce a 24:00 time.
    EXPECT_EQ(QDateTimeFromDateTime(46000.0 - 1e-12).date(),
              QDate::fromJulianDay(46000 + kDateTimeEpochJulianDay));
}

} // namespace
