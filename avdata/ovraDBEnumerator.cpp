/*
 * Turns field type codes into the names used in database error texts, and gives ECollectionError a
 * QString interface over std::runtime_error. A code with no case of its own yields an empty name.
 */
#include "avdata/ovraDBEnumerator.h"

QString FieldTypeName(TFieldType type)
{
    switch (type) {
    case ftUnknown:
        return QStringLiteral("ftUnknown");
    case ftString:
        return QStringLiteral("ftString");
    case ftSmallint:
        return QStringLiteral("ftSmallint");
    case ftInteger:
        return QStringLiteral("ftInteger");
    case ftWord:
        return QStringLiteral("ftWord");
    case ftBoolean:
        return QStringLiteral("ftBoolean");
    case ftFloat:
        return QStringLiteral("ftFloat");
    case ftCurrency:
        return QStringLiteral("ftCurrency");
    case ftBCD:
        return QStringLiteral("ftBCD");
    case ftDate:
        return QStringLiteral("ftDate");
    case ftTime:
        return QStringLiteral("ftTime");
    case ftDateTime:
        return QStringLiteral("ftDateTime");
    case ftBytes:
        return QStringLiteral("ftBytes");
    case ftVarBytes:
        return QStringLiteral("ftVarBytes");
    case ftAutoInc:
        return QStringLiteral("ftAutoInc");
    case ftBlob:
        return QStringLiteral("ftBlob");
    case ftMemo:
        return QStringLiteral("ftMemo");
    case ftFixedChar:
        return QStringLiteral("ftFixedChar");
    case ftWideString:
        return QStringLiteral("ftWideString");
    case ftLargeint:
        return QStringLiteral("ftLargeint");
    }
    // A code outside the enumerated ones, such as a value cast from 17, falls through the switch
    // and yields an empty string.
    return QString();
}

// The message is stored as UTF-8 through toStdString, and Message converts it back with
// fromStdString, so the text survives the round trip.
ECollectionError::ECollectionError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString ECollectionError::Message() const
{
    return QString::fromStdString(what());
}
