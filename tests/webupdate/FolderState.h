#pragma once

#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

#include <sys/stat.h>

namespace kg::test {

// What a folder holds, by name: the kind and mode of each entry and what it says (a link's
// target, a regular file's digest), so that a refused run can be shown to have changed nothing.
inline QMap<QString, QString> FolderState(const QString& folder)
{
    QMap<QString, QString> state;
    const QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat facts = {};
        ::lstat(QFile::encodeName(path).constData(), &facts);
        QString what = QString::number(facts.st_mode, 8);
        if (S_ISLNK(facts.st_mode))
            what += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(facts.st_mode))
            what += QLatin1Char(' ') +
                    QString::fromLatin1(
                        QCryptographicHash::hash(ReadFile(path), QCryptographicHash::Sha256).toHex());
        state.insert(name, what);
    }
    return state;
}

} // namespace kg::test
