#include "platform/DisplayText.h"

namespace kg::platform {

namespace {

// U+F700 plus a byte: the bytes 0x80..0xFF give U+F780..U+F7FF, and only this range is printed as
// "\xHH".
constexpr char16_t cByteEscapeFirst = 0xF780;
constexpr char16_t cByteEscapeLast = 0xF7FF;
constexpr char16_t cByteEscapeBase = 0xF700;

void AppendHexByte(QString& out, unsigned byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += QLatin1String("\\x");
    out += QLatin1Char(digits[(byte >> 4) & 0xF]);
    out += QLatin1Char(digits[byte & 0xF]);
}

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

QString EscapeForDisplay(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\\')
            out += QLatin1String("\\\\");
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F)
            AppendHexByte(out, u);
        else if (u >= cByteEscapeFirst && u <= cByteEscapeLast)
            AppendHexByte(out, u - cByteEscapeBase);
        else
            out += c;
    }
    return out;
}

QByteArray UnescapeDisplayed(const QString& shown)
{
    QByteArray out;
    QString plain;
    // Ordinary characters are gathered and converted to UTF-8 together, so a surrogate pair still
    // encodes as one character. Each escape flushes them first, which keeps the bytes in order.
    const auto flushPlain = [&] {
        out += plain.toUtf8();
        plain.clear();
    };
    for (int i = 0; i < shown.size(); ++i) {
        if (shown[i] != QLatin1Char('\\') || i + 1 >= shown.size()) {
            plain += shown[i];
            continue;
        }
        const QChar next = shown[i + 1];
        char single = 0;
        if (next == QLatin1Char('\\'))
            single = '\\';
        else if (next == QLatin1Char('n'))
            single = '\n';
        else if (next == QLatin1Char('r'))
            single = '\r';
        else if (next == QLatin1Char('t'))
            single = '\t';
        if (single != 0) {
            flushPlain();
            out += single;
            ++i;
            continue;
        }
        if (next == QLatin1Char('x') && i + 3 < shown.size() && HexValue(shown[i + 2]) >= 0 &&
            HexValue(shown[i + 3]) >= 0) {
            flushPlain();
            // For example, "\xC3" gives the single byte 0xC3, not the UTF-8 encoding of U+00C3, so
            // a raw file-name byte comes back unchanged.
            out += char(HexValue(shown[i + 2]) * 16 + HexValue(shown[i + 3]));
            i += 3;
            continue;
        }
        plain += shown[i];
    }
    flushPlain();
    return out;
}

} // namespace kg::platform
