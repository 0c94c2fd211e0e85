/*
 * Checks CompareVersionStrings on a table of pairs, each in both orders so the result must be
 * antisymmetric, and checks that a part which is not a number throws EConvertError from either
 * side. The rows cover missing parts read as zero, empty parts, comma separators, parts after the
 * fourth being ignored, and 16-bit part storage.
 */
#include "webupdate/ovraVersionCompare.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace {

struct TVersionCase
{
    const char* left;
    const char* right;
    int expected;
};

void PrintTo(const TVersionCase& c, std::ostream* os)
{
    *os << '"' << c.left << "\" vs \"" << c.right << '"';
}

class VersionCompare : public ::testing::TestWithParam<TVersionCase>
{
};

TEST_P(VersionCompare, ComparesBothWays)
{
    const TVersionCase& c = GetParam();
    EXPECT_EQ(CompareVersionStrings(QString::fromLatin1(c.left), QString::fromLatin1(c.right)), c.expected);
    // Swapping the operands must negate the result, e.g. "1.10" vs "1.9" gives 1 one way and -1
    // the other.
    EXPECT_EQ(CompareVersionStrings(QString::fromLatin1(c.right), QString::fromLatin1(c.left)), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionCompare,
    ::testing::Values(TVersionCase{"1.2.3", "1.2.3.0", 0}, TVersionCase{"1.10", "1.9", 1},
                      TVersionCase{"", "0.0.0.0", 0}, TVersionCase{"1..3", "1.0.3", 0},
                      TVersionCase{"2,1,0,5", "2.1.0.5", 0},
                      // "," only separates once no "." is left.
                      TVersionCase{"1.2,5", "1.2.5", 0}, TVersionCase{"1.2.3.4.9", "1.2.3.4", 0},
                      TVersionCase{"3.0", "2.65535", 1}, TVersionCase{"1.0.0.1", "1.0", 1},
                      // Parts are kept in 16 bits: 65537 reads as 1.
                      TVersionCase{"65537", "1", 0},
                      // A first part from 32768 on makes the signed pair negative.
                      TVersionCase{"32768", "1", -1}, TVersionCase{" 7 . 1", "7.1", 0}),
    [](const ::testing::TestParamInfo<TVersionCase>& info) {
        // "1.10" vs "1.9" -> "1_10_vs_1_9"; "" reads as "empty".
        const auto part = [](const char* text) {
            std::string name = *text ? text : "empty";
            for (char& c : name) {
                if (!std::isalnum(static_cast<unsigned char>(c)))
                    c = '_';
            }
            return name;
        };
        // The row index keeps names unique, since different punctuation maps to the same
        // underscore.
        return part(info.param.left) + "_vs_" + part(info.param.right) + "_" + std::to_string(info.index);
    });

TEST(VersionCompareErrors, NonNumericPartRaisesConversionError)
{
    for (const char* bad : {"1.x", "beta", "1.2.3.4a", "1.-"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CompareVersionStrings(QString::fromLatin1(bad), QStringLiteral("1.0")), EConvertError);
        EXPECT_THROW(CompareVersionStrings(QStringLiteral("1.0"), QString::fromLatin1(bad)), EConvertError);
    }
}

} // namespace
