/*
 * Parses dotted version texts into four 16-bit parts and compares them as two packed 32-bit
 * halves: the first and second parts decide, and only on a tie do the third and fourth.
 * EConvertError carries the message for a part that is not a decimal number and hands it back as a
 * QString.
 */
#include "webupdate/ovraVersionCompare.h"

#include <array>

EConvertError::EConvertError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString EConvertError::Message() const
{
    return QString::fromStdString(what());
}

namespace {

// The four parts of a version text. Each part is cut at the next "." or, once no "." is left,
// at the next ","; what follows the fourth part is ignored.
std::array<quint16, 4> SplitVersion(const QString& text)
{
    std::array<quint16, 4> parts{0, 0, 0, 0};
    QString rest = text;
    for (int i = 0; i < 4 && !rest.isEmpty(); ++i) {
        int cut = rest.indexOf(QLatin1Char('.'));
        if (cut < 0)
            cut = rest.indexOf(QLatin1Char(','));
        QString part;
        if (cut < 0) {
            part = rest;
            rest.clear();
        } else {
            part = rest.left(cut);
            rest = rest.mid(cut + 1);
        }
        part = part.trimmed();
        if (part.isEmpty())
            continue;
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(part));
        parts[i] = static_cast<quint16>(value);
    }
    return parts;
}

qint32 Pair(quint16 high, quint16 low)
{
    // Example: Pair(1, 10) is 65546 and Pair(1, 9) is 65545, so "1.10" ranks above "1.9".
    return static_cast<qint32>((static_cast<quint32>(high) << 16) | low);
}

int Sign(qint32 left, qint32 right)
{
    return left < right ? -1 : (left > right ? 1 : 0);
}

} // namespace

int CompareVersionStrings(const QString& left, const QString& right)
{
    const auto a = SplitVersion(left);
    const auto b = SplitVersion(right);
    const int major = Sign(Pair(a[0], a[1]), Pair(b[0], b[1]));
    if (major != 0)
        return major;
    return Sign(Pair(a[2], a[3]), Pair(b[2], b[3]));
}
