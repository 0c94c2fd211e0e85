#include "foundation/ovraStartup.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraSystemInfo.h"
#include "foundation/ovraloggingtools.h"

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
