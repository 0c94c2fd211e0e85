#pragma once

#include <QByteArray>
#include <QString>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class QTemporaryDir;

// Texts in GoogleTest's messages and parameter names, quoted (found by argument-dependent lookup,
// so it stands in the namespace of QString).
void PrintTo(const QString& text, std::ostream* os);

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

// A parameterised case's test name made from its own name: letters and digits are kept and every
// other run of characters becomes one "_" (GoogleTest accepts nothing else); empty gives "Empty".
std::string TestName(const QString& text);
std::string TestName(const char* text);

// What a program run by RunProgram did.
struct TProgramRun
{
    int ExitCode = -1; // -1 when it did not end normally within the time
    QByteArray Output;
    QByteArray Errors;
};

// Runs a program with its arguments passed byte for byte (QProcess would re-encode them, so a
// name that is not UTF-8 could not be passed), input on its standard input, for at most 30 s.
TProgramRun RunProgram(const QString& program, const std::vector<QByteArray>& arguments,
                       const QByteArray& input = QByteArray());

// Where a test keeps a file for a person to look at after the run (a screenshot): relativePath
// below the build tree's artefacts folder, whose folders are created.
QString ArtefactPath(const QString& relativePath);

// Writes bytes to a file, creating missing folders; fails the current test when it cannot.
void WriteFile(const QString& path, const QByteArray& data);
QByteArray ReadFile(const QString& path);

} // namespace kg::test
