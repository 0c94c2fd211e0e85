/*
 * Tests PathToText and TextToPath as a lossless pair between path bytes and QString. In the table
 * cases, valid UTF-8 decodes normally, while each byte of an invalid or out-of-range sequence
 * becomes the character 0xF700 plus that byte. A random property test then checks that any nonzero
 * byte string also survives an extra trip through UTF-8, as it does when stored.
 */
#include "avdata/ovraPathText.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

struct TPathCase
{
    const char* Name;
    QByteArray Bytes;
    QString Text;
};

// Lets gtest show a failing case by its Name instead of its raw bytes.
void PrintTo(const TPathCase& value, std::ostream* os)
{
    *os << value.Name;
}

class PathText : public ::testing::TestWithParam<TPathCase>
{
};

TEST_P(PathText, BecomesTextAndBackLosslessly)
{
    EXPECT_EQ(PathToText(GetParam().Bytes), GetParam().Text);
    EXPECT_EQ(TextToPath(GetParam().Text), GetParam().Bytes);
}

// Builds the expected escape text, for example {0xe9} becomes U+F7E9.
QString Escaped(std::initializer_list<int> bytes)
{
    QString text;
    for (int b : bytes)
        text += QChar(char16_t(0xF700 + b));
    return text;
}

// The last argument names each generated test after its case's Name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathText,
    ::testing::Values(TPathCase{"Ascii", "/home/user/file.exe", QStringLiteral("/home/user/file.exe")},
                      TPathCase{"Utf8",
                                "/tmp/Gr\xc3\xbc\xc3\x9f"
                                "e-\xe2\x82\xac-\xf0\x9f\x98\x80",
                                QStringLiteral("/tmp/Grüße-€-😀")},
                      TPathCase{"Latin1Byte", "/tmp/\xe9t\xe9",
                                u"/tmp/"_qs + Escaped({0xe9}) + u"t"_qs + Escaped({0xe9})},
                      TPathCase{"Overlong", "a\xc0\xaf", u"a"_qs + Escaped({0xc0, 0xaf})},
                      TPathCase{"Surrogate", "\xed\xa0\x80", Escaped({0xed, 0xa0, 0x80})},
                      TPathCase{"Truncated", "x\xe2\x82", u"x"_qs + Escaped({0xe2, 0x82})},
                      TPathCase{"BeyondUnicode", "\xf4\x90\x80\x80", Escaped({0xf4, 0x90, 0x80, 0x80})},
                      // A name that really holds a character of the escape range is escaped byte by byte.
                      TPathCase{"EscapeRangeCharacter", "\xef\x9e\x80", Escaped({0xef, 0x9e, 0x80})},
                      TPathCase{"Empty", "", QString()}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PathTextProperty, AnyByteStringSurvivesTheTripThroughUtf8Text)
{
    // The fixed seed makes every run test the same byte strings.
    QRandomGenerator random(20240229);
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 39 and byte values from 1 to 255, because bounded excludes its
        // upper limit, so no string holds a zero byte.
        QByteArray bytes(int(random.bounded(1, 40)), '\0');
        for (char& b : bytes)
            b = char(random.bounded(1, 256));
        const QString text = PathToText(bytes);
        // What the database stores is the UTF-8 of the text; it must read back unchanged.
        const QString stored = QString::fromUtf8(text.toUtf8());
        // ASSERT stops at the first failing string and prints its bytes in hex to reproduce it.
        ASSERT_EQ(stored, text) << bytes.toHex().constData();
        ASSERT_EQ(TextToPath(stored), bytes) << bytes.toHex().constData();
    }
}

} // namespace
