/*
 * Checks, row by row, that EscapeForDisplay turns a name into one printable line and that
 * UnescapeDisplayed gives back its exact bytes, including raw non-UTF-8 bytes carried as U+F700 +
 * byte.
 */
#include "platform/DisplayText.h"

#include <gtest/gtest.h>

using namespace kg::platform;

namespace {

// A file name byte that is not UTF-8 travels as U+F700 + byte.
QString Byte(unsigned b)
{
    return QString(QChar(char16_t(0xF700 + b)));
}

} // namespace

TEST(DisplayText, EscapesWhatWouldBreakARowAndReadsBack)
{
    struct Case
    {
        QString text;
        const char* shown;
        QByteArray bytes;
    };
    // Each row holds the input text, the UTF-8 of its displayed form and the bytes read back. A
    // literal backslash is doubled, so "lit\xE9" cannot read back as byte 0xE9, while a real é
    // stays as its two UTF-8 bytes.
    const Case cases[] = {
        {QStringLiteral("plain.txt"), "plain.txt", "plain.txt"},
        {QStringLiteral("caf") + Byte(0xE9) + QStringLiteral(".bin"), "caf\\xE9.bin", "caf\xe9.bin"},
        {QStringLiteral("two\nlines"), "two\\nlines", "two\nlines"},
        {QStringLiteral("cr\r tab\t"), "cr\\r tab\\t", "cr\r tab\t"},
        {QStringLiteral("back\\slash"), "back\\\\slash", "back\\slash"},
        {QStringLiteral("lit\\xE9"), "lit\\\\xE9", "lit\\xE9"},
        {QString(QChar(0x01)) + QChar(0x7F), "\\x01\\x7F", "\x01\x7f"},
        {QStringLiteral("caf\u00e9"), "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        const QString shown = EscapeForDisplay(c.text);
        EXPECT_EQ(shown.toUtf8(), QByteArray(c.shown)) << c.shown;
        EXPECT_FALSE(shown.contains(QLatin1Char('\n'))) << c.shown;
        EXPECT_EQ(UnescapeDisplayed(shown), c.bytes) << c.shown;
    }
}
