/*
 * Converts file-name bytes to a QString and back without loss. PathToText walks the bytes,
 * decoding each well-formed UTF-8 sequence into UTF-16 and turning every other byte into U+F700
 * plus that byte. TextToPath gathers ordinary characters into runs it encodes as UTF-8, and writes
 * each character in the escape range back as its single byte.
 */
#include "avdata/ovraPathText.h"

namespace {

// Escapes only ever carry bytes 0x80..0xFF, so they land in cEscapeFirst..cEscapeLast; an ASCII
// byte always decodes as itself and never needs one.
constexpr char16_t cEscapeBase = 0xF700;
constexpr char32_t cEscapeFirst = 0xF780;
constexpr char32_t cEscapeLast = 0xF7FF;

// Length of the well-formed UTF-8 sequence at data[i], or 0 when the byte starts none.
int SequenceLength(const unsigned char* data, int size, int i, char32_t* codePoint)
{
    const unsigned char b0 = data[i];
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    int length;
    char32_t cp;
    char32_t minimum;
    // 0xC0 and 0xC1 are left out because any two-byte sequence they start is overlong; 0xF5 and
    // above would start code points past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the data counts as ill-formed, so its lead byte is
    // escaped alone.
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char b = data[i + k];
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0, below the 0x800 minimum, so it is rejected as overlong; ED A0 80
    // decodes to 0xD800, a surrogate.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return length;
}

} // namespace

QString PathToText(const QByteArray& path)
{
    const auto* data = reinterpret_cast<const unsigned char*>(path.constData());
    const int size = path.size();
    QString text;
    text.reserve(size);
    int i = 0;
    while (i < size) {
        char32_t cp = 0;
        const int length = SequenceLength(data, size, i, &cp);
        // A real U+F780..U+F7FF (bytes EF 9E 80 .. EF 9F BF) has all three bytes escaped, so it
        // cannot read back as one escaped byte. An ill-formed byte is escaped alone and decoding
        // resumes at the next byte, so valid text after a stray byte is still decoded.
        if (length == 0 || (cp >= cEscapeFirst && cp <= cEscapeLast)) {
            const int count = length == 0 ? 1 : length;
            for (int k = 0; k < count; ++k)
                text += QChar(char16_t(cEscapeBase + data[i + k]));
            i += count;
            continue;
        }
        // U+1F600 gives v = 0xF600, so the high surrogate is 0xD83D and the low one is 0xDE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            text += QChar(char16_t(0xD800 + (v >> 10)));
            text += QChar(char16_t(0xDC00 + (v & 0x3FF)));
        } else {
            text += QChar(char16_t(cp));
        }
        i += length;
    }
    return text;
}

QByteArray TextToPath(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    QString run;
    // Ordinary characters are buffered and encoded together, so a surrogate pair reaches toUtf8
    // whole and becomes one four-byte sequence; flushing before each escape keeps the bytes in
    // order.
    auto flush = [&]() {
        if (!run.isEmpty()) {
            bytes += run.toUtf8();
            run.clear();
        }
    };
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= cEscapeFirst && u <= cEscapeLast) {
            flush();
            // Subtracting 0xF700 gives back the original byte, 0x80..0xFF.
            bytes += char(u - cEscapeBase);
        } else {
            run += c;
        }
    }
    flush();
    return bytes;
}
