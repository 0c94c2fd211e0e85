/*
 * Keeps the language selection in process-wide globals: a table of supported languages, the
 * current index and code, the program's translator, one shared TCultureInfo and the registered
 * graphics bundle. SelectLanguage reads the machine-wide locale value, sets Qt's default locale,
 * derives the current index from the locale in force and stores its code per program in the user
 * hive. LoadProgramTranslation later reads that code to install the program's .qm file.
 * TCultureInfo::Change switches language at run time only when a translation file loads.
 * LoadGraphicsResources registers the first graphics bundle found with Qt's resource system.
 */
#include "foundation/ovraLocaleTools.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QResource>
#include <QTranslator>

#include <mutex>

namespace {

// Row 0 is the base language: out-of-range indexes and unknown locale ids fall back to it, and it
// never gets localized file names.
const TLanguageInfo kLanguages[kLanguageCount] = {
    {0x0409, "English", "en", "en_US"},
    {0x040C, "French", "fr", "fr_FR"},
    {0x0435, "Zulu", "zu", "zu_ZA"},
    {0x0413, "Dutch", "nl", "nl_NL"},
    {0x0407, "German", "de", "de_DE"},
    {0x040A, "Spanish", "es", "es_ES"},
    {0x0410, "Italian", "it", "it_IT"},
    {0x0406, "Danish", "da", "da_DK"},
    {0x0414, "Norwegian", "no", "nb_NO"},
    {0x0416, "Portuguese (Brazil)", "pt-BR", "pt_BR"},
    {0x041D, "Swedish", "sv", "sv_SE"},
    {0x0416, "Portuguese", "pt", "pt_BR"},
    {0x0804, "Chinese (Simplified)", "zh-cn", "zh_CN"},
    {0x0404, "Chinese (Traditional)", "zh-tw", "zh_TW"},
    {0x0411, "Japanese", "ja", "ja_JP"},
    {0x0412, "Korean", "ko", "ko_KR"},
};

constexpr quint16 kBaseLocaleId = 0x0409;
const QString kProductKey = QStringLiteral("SOFTWARE\\ovra");
const QString kLocalesKey = QStringLiteral("Software\\ovra\\Locales");
const QString kGraphicsBundle = QStringLiteral("Wrenby.rcc");

// Index into kLanguages of the language in force, 0 until a language is selected.
int gCurrentIndex = 0;
// Empty when no row matched the locale in force.
QString gCurrentCode;
std::unique_ptr<QTranslator> gProgramTranslator;
std::shared_ptr<TCultureInfo> gCultureInfo;
std::mutex gCultureLock;
// Path of the registered graphics bundle, empty until LoadGraphicsResources succeeds.
QString gGraphicsFile;

QString ProgramPath()
{
    // Without an application object, the executable's path comes from the /proc link, resolved to
    // its canonical file.
    if (QCoreApplication::instance() != nullptr)
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// The path with its extension (the part after the last dot of the file name) replaced.
QString ChangeFileExt(const QString& path, const QString& extension)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // Only a dot after the last slash belongs to the file name: "/a/c.txt" with ".fr" becomes
    // "/a/c.fr", while "/a.b/c" just gets ".fr" appended.
    if (dot > slash)
        return path.left(dot) + extension;
    return path + extension;
}

// Replaces the program's translator; the old one is removed first so a window never sees none
// of both during the switch.
bool InstallProgramTranslation(const QString& code)
{
    const QFileInfo program(ProgramPath());
    // The file sits in the program's folder, named after the program's base name and the code: a
    // program "tool" with "de" looks for "tool_de.qm".
    const QString file =
        GetApplicationFolder() + program.completeBaseName() + QLatin1Char('_') + code + QStringLiteral(".qm");
    // A missing or unloadable file returns false and leaves the current translator in place.
    if (!QFileInfo(file).isFile())
        return false;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(file))
        return false;
    // Without an application object the translator is only kept, not installed.
    if (QCoreApplication::instance() != nullptr) {
        if (gProgramTranslator)
            QCoreApplication::removeTranslator(gProgramTranslator.get());
        QCoreApplication::installTranslator(translator.get());
    }
    // The assignment destroys the previous translator, which has already been removed from the
    // application.
    gProgramTranslator = std::move(translator);
    return true;
}

} // namespace

const TLanguageInfo& GetLanguageInfo(int index)
{
    if (index < 0 || index >= kLanguageCount)
        return kLanguages[0];
    return kLanguages[index];
}

int GetCurrentLanguageIndex()
{
    return gCurrentIndex;
}

QString GetCurrentLanguageCode()
{
    return gCurrentCode;
}

int FindLanguageByNameOrCode(const QString& value)
{
    for (int i = 0; i < kLanguageCount; ++i) {
        // Matching ignores case and accepts the English name or the code, so "german" and "DE"
        // both give index 4.
        if (value.compare(QLatin1String(kLanguages[i].name), Qt::CaseInsensitive) == 0 ||
            value.compare(QLatin1String(kLanguages[i].code), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int FindLanguageByLocaleId(quint16 localeId)
{
    for (int i = 0; i < kLanguageCount; ++i) {
        if (kLanguages[i].localeId == localeId)
            return i;
    }
    return -1;
}

QLocale LocaleFromLocaleId(quint16 localeId)
{
    const int index = FindLanguageByLocaleId(localeId);
    // An unknown id falls back to the first row's locale.
    return QLocale(QLatin1String(kLanguages[index < 0 ? 0 : index].qtLocaleName));
}

quint16 LocaleIdFromLocale(const QLocale& locale)
{
    const QString name = locale.name();
    for (const TLanguageInfo& language : kLanguages) {
        // Each row's name is first normalised through QLocale, so both sides are names as Qt
        // reports them; 0 means no row matched.
        if (QLocale(QLatin1String(language.qtLocaleName)).name() == name)
            return language.localeId;
    }
    return 0;
}

void SelectLanguageFromValue(const QString& localeValue)
{
    const int chosen = FindLanguageByNameOrCode(localeValue);
    // An unknown or empty value selects the base locale.
    QLocale::setDefault(LocaleFromLocaleId(chosen < 0 ? kBaseLocaleId : kLanguages[chosen].localeId));

    // The index follows from the locale actually in force, so two rows sharing a locale end at
    // the first of them.
    const int current = FindLanguageByLocaleId(LocaleIdFromLocale(QLocale()));
    if (current >= 0) {
        gCurrentIndex = current;
        gCurrentCode = QLatin1String(kLanguages[current].code);
    } else {
        gCurrentIndex = 0;
        gCurrentCode.clear();
    }
    // The code is stored under the program's path in the user hive, where LoadProgramTranslation
    // reads it; an empty code is stored when no row matched.
    RegistryWriteString(HKEY_CURRENT_USER, kLocalesKey, false, ProgramPath(), gCurrentCode);
}

void SelectLanguage()
{
    // The stored value is limited to 512 bytes, terminator included.
    const QString value =
        RegistryReadString(HKEY_LOCAL_MACHINE, kProductKey, false, QStringLiteral("Locale"), QString())
            .left(255);
    SelectLanguageFromValue(value);
}

void LoadProgramTranslation()
{
    const QString code = RegistryReadString(HKEY_CURRENT_USER, kLocalesKey, false, ProgramPath(), QString());
    // An absent or empty stored code leaves the program untranslated.
    if (!code.isEmpty())
        InstallProgramTranslation(code);
}

QString GetProductDateTimeFormat()
{
    const QLocale locale = LocaleFromLocaleId(GetLanguageInfo(gCurrentIndex).localeId);
    // The current language's short date format followed by a 24-hour time.
    return locale.dateFormat(QLocale::ShortFormat) + QStringLiteral(" hh:mm");
}

QString GetLocalizedFileName(const QString& path, int languageIndex, bool useCurrent)
{
    // With useCurrent, index 0 stands for the language in force; an index still 0 or out of range
    // returns the path unchanged.
    if (useCurrent && languageIndex == 0)
        languageIndex = gCurrentIndex;
    if (languageIndex <= 0 || languageIndex >= kLanguageCount)
        return path;
    const QString code = QLatin1String(kLanguages[languageIndex].code);
    const QFileInfo info(path);
    // Tries a language sub-folder beside the file first, then the extension replaced by the code:
    // "/x/help.chm" in French tries "/x/fr/help.chm", then "/x/help.fr".
    const QString inFolder = info.path() + QLatin1Char('/') + code + QLatin1Char('/') + info.fileName();
    if (QFileInfo::exists(inFolder))
        return inFolder;
    const QString withExtension = ChangeFileExt(path, QLatin1Char('.') + code);
    if (QFileInfo::exists(withExtension))
        return withExtension;
    return path;
}

std::unique_ptr<QLibrary> LoadLocalizedLibrary(const QString& path)
{
    QString name = GetLocalizedFileName(path);
    // "X.dll" stands for the shared object QLibrary finds for "X" (libX.so, X.so).
    if (name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        name.chop(4);
    auto library = std::make_unique<QLibrary>(name);
    // Null when loading fails.
    if (!library->load())
        return nullptr;
    return library;
}

TCultureInfo::TCultureInfo()
{
    fTexts.reserve(113);
}

void TCultureInfo::RegisterLocalizedString(const QString& nativeText, const QString& localizedText)
{
    // Keys are case-folded so lookups ignore case; the first translation registered for a text is
    // kept and later ones are ignored.
    const QString key = nativeText.toCaseFolded();
    if (!fTexts.contains(key))
        fTexts.insert(key, localizedText);
}

QString TCultureInfo::TranslateNativeString(const QString& nativeText) const
{
    // An unregistered text translates to itself.
    return fTexts.value(nativeText.toCaseFolded(), nativeText);
}

void TCultureInfo::AdjustDateTimeFormat(QLocale& formatSettings) const
{
    // Only a non-base language replaces the caller's locale settings.
    if (gCurrentIndex != 0)
        formatSettings = LocaleFromLocaleId(kLanguages[gCurrentIndex].localeId);
}

QString TCultureInfo::FixupHelpFileName(const QString& fileName) const
{
    if (gCurrentIndex == 0)
        return fileName;
    const int slash = fileName.lastIndexOf(QLatin1Char('/'));
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Puts "_" and the code before the extension: "help.chm" in French becomes "help_fr.chm"; a
    // name without an extension gets the suffix appended.
    const QString suffix = QLatin1Char('_') + QLatin1String(kLanguages[gCurrentIndex].code);
    if (dot > slash)
        return fileName.left(dot) + suffix + fileName.mid(dot);
    return fileName + suffix;
}

void TCultureInfo::Change(int languageIndex)
{
    // The same index, or a negative or out-of-range one, changes nothing.
    if (languageIndex == gCurrentIndex || languageIndex < 0 || languageIndex >= kLanguageCount)
        return;
    const TLanguageInfo& language = kLanguages[languageIndex];
    // The language switches only when its translation installs; otherwise index, code and default
    // locale stay as they were.
    if (!InstallProgramTranslation(QLatin1String(language.code)))
        return;
    gCurrentIndex = languageIndex;
    gCurrentCode = QLatin1String(language.code);
    QLocale::setDefault(LocaleFromLocaleId(language.localeId));
}

std::shared_ptr<TCultureInfo> GetCultureInfo()
{
    std::lock_guard<std::mutex> lock(gCultureLock);
    // Created on first request under the lock, so every caller shares one instance.
    if (!gCultureInfo)
        gCultureInfo = std::make_shared<TCultureInfo>();
    return gCultureInfo;
}

void InitializeCultureInfo(const QStringList& fixedWords)
{
    GetCultureInfo();
    RegisterFixedWords(fixedWords);
}

QStringList GetCommonFixedWords()
{
    // QT_TRANSLATE_NOOP only marks these words for extraction under the FixedWords context;
    // RegisterFixedWords translates them at run time.
    static const char* const words[] = {
        QT_TRANSLATE_NOOP("FixedWords", "System"),      QT_TRANSLATE_NOOP("FixedWords", "Necessary"),
        QT_TRANSLATE_NOOP("FixedWords", "Unnecessary"), QT_TRANSLATE_NOOP("FixedWords", "User Choice"),
        QT_TRANSLATE_NOOP("FixedWords", "Dangerous"),   QT_TRANSLATE_NOOP("FixedWords", "Unknown"),
        QT_TRANSLATE_NOOP("FixedWords", "Home"),        QT_TRANSLATE_NOOP("FixedWords", "Homepage"),
        QT_TRANSLATE_NOOP("FixedWords", "Wizard"),
    };
    QStringList list;
    for (const char* word : words)
        list.append(QString::fromLatin1(word));
    return list;
}

void RegisterFixedWords(const QStringList& nativeWords)
{
    const std::shared_ptr<TCultureInfo> culture = GetCultureInfo();
    for (const QString& word : nativeWords) {
        // translate takes a char pointer, so the native word goes in as UTF-8 and is looked up in
        // the FixedWords context of the installed translators.
        const QByteArray source = word.toUtf8();
        culture->RegisterLocalizedString(word, QCoreApplication::translate("FixedWords", source.constData()));
    }
}

namespace {

// The bundle stays registered for the life of the application object and is given back when it
// goes, while Qt's resource registry still exists.
void UnregisterGraphicsResources()
{
    // Only a bundle that was registered is unregistered.
    if (!gGraphicsFile.isEmpty())
        QResource::unregisterResource(gGraphicsFile);
}

} // namespace

bool LoadGraphicsResources()
{
    // Candidates in order: the shared library folder, then the temporary resources folder or the
    // program's folder; each may be replaced by its localized variant.
    QStringList candidates{GetLocalizedFileName(GetSharedLibraryFolder() + kGraphicsBundle)};
    // An empty temporary resources folder leaves the bare name, looked for beside the program.
    const QString temp = GetTempResourcesFolder();
    candidates.append(
        GetLocalizedFileName((temp.isEmpty() ? GetApplicationFolder() : temp) + kGraphicsBundle));
    for (const QString& candidate : candidates) {
        // The first candidate that exists and registers wins; the remaining ones are not tried.
        if (QFileInfo(candidate).isFile() && QResource::registerResource(candidate)) {
            gGraphicsFile = candidate;
            // The unregister routine is scheduled only when an application object exists to run
            // post routines.
            if (QCoreApplication::instance() != nullptr)
                qAddPostRoutine(&UnregisterGraphicsResources);
            return true;
        }
    }
    return false;
}

QString GetGraphicsResourceFile()
{
    return gGraphicsFile;
}
