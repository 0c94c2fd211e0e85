#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <gtest/gtest.h>

namespace kg::test {

TPrivatePlatformRoot::TPrivatePlatformRoot()
    : fDir(std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kgroot-XXXXXX")))
{
    if (const char* previous = std::getenv("KG_PLATFORM_ROOT")) {
        fHadPrevious = true;
        fPrevious = previous;
    }
    if (!fDir->isValid())
        throw std::runtime_error("cannot create a private platform root");
    ::setenv("KG_PLATFORM_ROOT", QFile::encodeName(fDir->path()).constData(), 1);
}

TPrivatePlatformRoot::~TPrivatePlatformRoot()
{
    if (fHadPrevious)
        ::setenv("KG_PLATFORM_ROOT", fPrevious.constData(), 1);
    else
        ::unsetenv("KG_PLATFORM_ROOT");
}

QString TPrivatePlatformRoot::path() const
{
    return fDir->path();
}

void WriteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace kg::test
