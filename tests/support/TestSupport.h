#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

namespace kg::test {

// A fresh private platform root for the life of the object: KG_PLATFORM_ROOT points at a new
// temporary folder, so hives, named objects and folders of the code under test live there.
// The previous value is restored and the folder removed on destruction.
class TPrivatePlatformRoot
{
public:
    TPrivatePlatformRoot();
    ~TPrivatePlatformRoot();
    TPrivatePlatformRoot(const TPrivatePlatformRoot&) = delete;
    TPrivatePlatformRoot& operator=(const TPrivatePlatformRoot&) = delete;

    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> fDir;
    QByteArray fPrevious;
    bool fHadPrevious = false;
};

// Writes bytes to a file, creating missing folders; fails the current test when it cannot.
void WriteFile(const QString& path, const QByteArray& data);
QByteArray ReadFile(const QString& path);

} // namespace kg::test
