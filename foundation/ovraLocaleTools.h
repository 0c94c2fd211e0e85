#pragma once

#include <QHash>
#include <QLibrary>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <memory>

// The user-interface languages; the index is the language's number, 0 the base language.
struct TLanguageInfo
{
    quint16 localeId; // Windows locale identifier
    const char* name;
    const char* code;
    const char* qtLocaleName; // the matching QLocale name
};

constexpr int kLanguageCount = 16;
// The row of an index; row 0 for an index outside the table.
const TLanguageInfo& GetLanguageInfo(int index);

// The current language (0 and "" until a language is selected).
int GetCurrentLanguageIndex();
QString GetCurrentLanguageCode();

// The row whose name or code equals the value without regard to case, or -1.
int FindLanguageByNameOrCode(const QString& value);
// The first row for a locale identifier, or -1.
int FindLanguageByLocaleId(quint16 localeId);
// The locale of a locale identifier of the table (English (US) for an unknown one).
QLocale LocaleFromLocaleId(quint16 localeId);
// The table's locale identifier of a locale, or 0.
quint16 LocaleIdFromLocale(const QLocale& locale);

// Language selection from "Locale" of HKLM "SOFTWARE\ovra": sets the process's default locale,
// the current index and code, and records the code for this program under HKCU
// "Software\ovra\Locales" (a value named by the program's path). A start-up step.
void SelectLanguage();
// The same from a given "Locale" value; the registry is not read.
void SelectLanguageFromValue(const QString& localeValue);

// Loads this program's translation "<program>_<code>.qm" for the code recorded at the previous
// start, when such a file is there. A start-up step, run before language selection.
void LoadProgramTranslation();

// The short date pattern of the current language's locale, a blank and "hh:mm" (a Qt
// date-time format string).
QString GetProductDateTimeFormat();

// A localized variant of a file: "<folder>/<code>/<name>" when it exists, else the path with its
// extension replaced by ".<code>" when that exists, else the path. With useCurrent and index 0
// the current language is taken; language 0 leaves the path unchanged.
QString GetLocalizedFileName(const QString& path, int languageIndex = 0, bool useCurrent = true);
// The shared object for a library path (".dll" names map to the matching shared object, found by
// QLibrary's usual rules) of GetLocalizedFileName of the path; null when it cannot be loaded.
std::unique_ptr<QLibrary> LoadLocalizedLibrary(const QString& path);

// The localized-text table of the process: native texts to localized ones, compared without
// regard to case; the first registration of a native text wins.
class TCultureInfo final
{
public:
    TCultureInfo();
    TCultureInfo(const TCultureInfo&) = delete;
    TCultureInfo& operator=(const TCultureInfo&) = delete;

    void RegisterLocalizedString(const QString& nativeText, const QString& localizedText);
    QString TranslateNativeString(const QString& nativeText) const;
    // The current language's locale when a language other than 0 is current; else unchanged.
    void AdjustDateTimeFormat(QLocale& formatSettings) const;
    // "help.chm" -> "help_de.chm" when a language other than 0 is current.
    QString FixupHelpFileName(const QString& fileName) const;
    // Switches the program to another language when its translation is there; must run on the
    // main thread (installing a translator re-translates every open window).
    void Change(int languageIndex);

private:
    QHash<QString, QString> fTexts;
};

// The process-wide instance, created at start-up.
std::shared_ptr<TCultureInfo> GetCultureInfo();
// The start-up step: creates the table and registers the program's fixed words.
void InitializeCultureInfo(const QStringList& fixedWords = {});

// The fixed words both programs show (item categories and the product's links), in English.
QStringList GetCommonFixedWords();
// Registers each word with its text from the program's translation (context "FixedWords"; the
// word itself when there is none). The first registration of a word wins.
void RegisterFixedWords(const QStringList& nativeWords);

// Registers the graphics resource bundle "Wrenby.rcc" (localized per GetLocalizedFileName) from
// the shared library folder, else from the temporary resources folder, else from the
// application folder. A start-up step; its pictures are then ":/<name>".
bool LoadGraphicsResources();
// The registered bundle's path, or empty when none was found.
QString GetGraphicsResourceFile();
