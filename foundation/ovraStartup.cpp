#include "foundation/ovraStartup.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraSystemInfo.h"
#include "foundation/ovraloggingtools.h"
#include "platform/DisplayProbe.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

void RunProgramStartup(const QStringList& fixedWords)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        // The translation recorded at the previous start is what the program shows; language
        // selection below only records the choice for the next start.
        LoadProgramTranslation();
        SelectLanguage();
        InitializeCommonPaths();
        InitializeSystemInfo();
        InitializeCultureInfo(fixedWords);
        InitializeLogging();
        LoadGraphicsResources();
    });
}

bool ReportMissingDisplay(const char* program, const char* consequence)
{
    QByteArray reason;
    if (kg::platform::CanStartGuiPlatform(&reason))
        return false;
    ReportNoDisplay(program, reason, consequence);
    return true;
}

void ReportNoDisplay(const char* program, const QByteArray& reason, const char* consequence)
{
    std::fprintf(stderr, "%s: no usable display (%s); %s\n", program, reason.constData(), consequence);
    std::fflush(stderr);
}
