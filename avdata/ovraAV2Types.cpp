/*
 * Maps the detection-type, action and scanner-component enumerations to text through tables
 * indexed by the enum value. Malware types have two names: a fixed value name, used when
 * converting to and from settings text, and a display name, translated at runtime. Action and
 * component texts are only displayed. Every display string is marked with QT_TRANSLATE_NOOP under
 * the context "ovraAV2Types" so that the string extractor finds it. Tr looks each one up under
 * that same context when it is asked for.
 */
#include "avdata/ovraAV2Types.h"

#include <QCoreApplication>

namespace {

// One row per TovraAV2MalwareType, held at the position equal to the enum value. valueName matches
// the enumerator's own spelling, and displayName is the untranslated source text.
struct TMalwareTypeText
{
    const char* valueName;
    const char* displayName;
};

// Display names are translatable texts; the descriptions are empty in the shipped texts.
const TMalwareTypeText kMalwareTypes[kMalwareTypeCount] = {
    {"mtIgnoreDetectionTypeNone", ""},
    {"mtIgnoreDetectionTypeVirus", QT_TRANSLATE_NOOP("ovraAV2Types", "Virus")},
    {"mtIgnoreDetectionTypeAdware", QT_TRANSLATE_NOOP("ovraAV2Types", "Adware")},
    {"mtIgnoreDetectionTypeApplication", QT_TRANSLATE_NOOP("ovraAV2Types", "Potentially Unwanted Software")},
    {"mtIgnoreDetectionTypeBackdoor", QT_TRANSLATE_NOOP("ovraAV2Types", "Backdoor")},
    {"mtIgnoreDetectionTypeBomb", QT_TRANSLATE_NOOP("ovraAV2Types", "Logic Bomb")},
    {"mtIgnoreDetectionTypeBootVirus", QT_TRANSLATE_NOOP("ovraAV2Types", "Boot Sector Virus")},
    {"mtIgnoreDetectionTypeDenial", QT_TRANSLATE_NOOP("ovraAV2Types", "Denial of Service Attacker")},
    {"mtIgnoreDetectionTypeDialer", QT_TRANSLATE_NOOP("ovraAV2Types", "Dialer")},
    {"mtIgnoreDetectionTypeDownloader", QT_TRANSLATE_NOOP("ovraAV2Types", "Downloader")},
    {"mtIgnoreDetectionTypeExploit", QT_TRANSLATE_NOOP("ovraAV2Types", "Security Exploit")},
    {"mtIgnoreDetectionTypeIntended", QT_TRANSLATE_NOOP("ovraAV2Types", "Benign Infection")},
    {"mtIgnoreeDetectionTypeJoke", QT_TRANSLATE_NOOP("ovraAV2Types", "Joke Software")},
    {"mtIgnoreDetectionTypeMacro", QT_TRANSLATE_NOOP("ovraAV2Types", "Macro Virus")},
    {"mtIgnoreDetectionTypeMassMailer", QT_TRANSLATE_NOOP("ovraAV2Types", "Mass Mailer")},
    {"mtIgnoreDetectionTypeMisDisinfection", QT_TRANSLATE_NOOP("ovraAV2Types", "Dormant Infection")},
    {"mtIgnoreDetectionTypeNetWorm", QT_TRANSLATE_NOOP("ovraAV2Types", "Worm")},
    {"mtIgnoreDetectionTypeP2Worm", QT_TRANSLATE_NOOP("ovraAV2Types", "Worm")},
    {"mtIgnoreDetectionTypeProxy", QT_TRANSLATE_NOOP("ovraAV2Types", "Malicious Bot")},
    {"mtIgnoreDetectionTypePasswordStealer", QT_TRANSLATE_NOOP("ovraAV2Types", "Password Stealer")},
    {"mtIgnoreDetectionTypeRemote", QT_TRANSLATE_NOOP("ovraAV2Types", "Remote")},
    {"mtIgnoreDetectionTypeRisk", QT_TRANSLATE_NOOP("ovraAV2Types", "Malicious Software (Unspecified)")},
    {"mtIgnoreDetectionTypeSpyware", QT_TRANSLATE_NOOP("ovraAV2Types", "Spyware")},
    {"mtIgnoreDetectionTypeTool", QT_TRANSLATE_NOOP("ovraAV2Types", "Tool")},
    {"mtIgnoreDetectionTypeTrojan", QT_TRANSLATE_NOOP("ovraAV2Types", "Trojan")},
};

// One row per TPriorityActionType, indexed by its value. The result column is the text shown after
// the action, and the verb column is the text shown for offering the action.
struct TActionText
{
    const char* result;
    const char* verb;
};

// The four entries from index 3 to 6 and the last ones use the same text in both columns. patNone
// (3) shows "Processing..." as both result and verb.
const TActionText kActions[kPriorityActionCount] = {
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Quarantined"), QT_TRANSLATE_NOOP("ovraAV2Types", "Quarantine")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Deleted"), QT_TRANSLATE_NOOP("ovraAV2Types", "Delete")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Renamed"), QT_TRANSLATE_NOOP("ovraAV2Types", "Rename")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Processing..."), QT_TRANSLATE_NOOP("ovraAV2Types", "Processing...")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Quarantined"), QT_TRANSLATE_NOOP("ovraAV2Types", "Quarantined")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Deleted"), QT_TRANSLATE_NOOP("ovraAV2Types", "Deleted")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Renamed"), QT_TRANSLATE_NOOP("ovraAV2Types", "Renamed")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Disinfected"), QT_TRANSLATE_NOOP("ovraAV2Types", "Disinfected")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Blocked"), QT_TRANSLATE_NOOP("ovraAV2Types", "Blocked")},
    {QT_TRANSLATE_NOOP("ovraAV2Types", "Failed"), QT_TRANSLATE_NOOP("ovraAV2Types", "Failed")},
};

// Indexed by TovraAVComponentType: on-demand, on-access, then e-mail.
const char* const kComponents[] = {
    QT_TRANSLATE_NOOP("ovraAV2Types", "On-demand Scanner"),
    QT_TRANSLATE_NOOP("ovraAV2Types", "Real-time Scanner"),
    QT_TRANSLATE_NOOP("ovraAV2Types", "Email Scanner"),
};

// An empty or null source text gives an empty string without a translator lookup, so the "None"
// type's empty display name stays empty. The context must match the one given to
// QT_TRANSLATE_NOOP, or the lookup falls back to the source text.
QString Tr(const char* text)
{
    if (!text || !*text) {
        return QString();
    }
    return QCoreApplication::translate("ovraAV2Types", text);
}

} // namespace

QString MalwareTypeValueName(int type)
{
    if (type < 0 || type >= kMalwareTypeCount) {
        return QString();
    }
    return QString::fromLatin1(kMalwareTypes[type].valueName);
}

// The search is linear and case-sensitive, and the first match wins. On failure the output
// argument is left as the caller set it.
bool MalwareTypeFromValueName(const QString& name, TovraAV2MalwareType& type)
{
    for (int i = 0; i < kMalwareTypeCount; ++i) {
        if (name == QLatin1String(kMalwareTypes[i].valueName)) {
            type = static_cast<TovraAV2MalwareType>(i);
            return true;
        }
    }
    return false;
}

// NetWorm and P2Worm both display "Worm", so a display name cannot be mapped back to a single
// type.
QString MalwareTypeDisplayName(int type)
{
    if (type < 0 || type >= kMalwareTypeCount) {
        return QString();
    }
    return Tr(kMalwareTypes[type].displayName);
}

// The argument is ignored, and every type gives an empty description.
QString MalwareTypeDescription(int)
{
    return QString();
}

// Out-of-range action values give an empty text. For example, patFailed (9) gives "Failed" and 10
// gives "".
QString PriorityActionResultText(int action)
{
    if (action < 0 || action >= kPriorityActionCount) {
        return QString();
    }
    return Tr(kActions[action].result);
}

QString PriorityActionVerbText(int action)
{
    if (action < 0 || action >= kPriorityActionCount) {
        return QString();
    }
    return Tr(kActions[action].verb);
}

QString ComponentTypeDisplayName(int component)
{
    // The upper bound is the last enumerator, avctEmail (2), which matches the three rows of
    // kComponents.
    if (component < 0 || component > avctEmail) {
        return QString();
    }
    return Tr(kComponents[component]);
}
