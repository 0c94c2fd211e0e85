#pragma once

#include <QString>

#include <cstdint>

// Detection type as the engine reports it (its threat type is used unchanged).
enum TovraAV2MalwareType : std::uint8_t
{
    mtIgnoreDetectionTypeNone = 0,
    mtIgnoreDetectionTypeVirus = 1,
    mtIgnoreDetectionTypeAdware = 2,
    mtIgnoreDetectionTypeApplication = 3,
    mtIgnoreDetectionTypeBackdoor = 4,
    mtIgnoreDetectionTypeBomb = 5,
    mtIgnoreDetectionTypeBootVirus = 6,
    mtIgnoreDetectionTypeDenial = 7,
    mtIgnoreDetectionTypeDialer = 8,
    mtIgnoreDetectionTypeDownloader = 9,
    mtIgnoreDetectionTypeExploit = 10,
    mtIgnoreDetectionTypeIntended = 11,
    mtIgnoreeDetectionTypeJoke = 12,
    mtIgnoreDetectionTypeMacro = 13,
    mtIgnoreDetectionTypeMassMailer = 14,
    mtIgnoreDetectionTypeMisDisinfection = 15,
    mtIgnoreDetectionTypeNetWorm = 16,
    mtIgnoreDetectionTypeP2Worm = 17,
    mtIgnoreDetectionTypeProxy = 18,
    mtIgnoreDetectionTypePasswordStealer = 19,
    mtIgnoreDetectionTypeRemote = 20,
    mtIgnoreDetectionTypeRisk = 21,
    mtIgnoreDetectionTypeSpyware = 22,
    mtIgnoreDetectionTypeTool = 23,
    mtIgnoreDetectionTypeTrojan = 24
};
constexpr int kMalwareTypeCount = 25;

// What was done to a detection.
enum TPriorityActionType : std::uint8_t
{
    patQuarantine = 0,
    patDelete = 1,
    patRename = 2,
    patNone = 3,
    patQuarantinePending = 4,
    patDeletePending = 5,
    patRenamePending = 6,
    patDisinfectPending = 7,
    patAccessDenied = 8,
    patFailed = 9
};
constexpr int kPriorityActionCount = 10;

// Which scanner found a detection.
enum TovraAVComponentType : std::uint8_t
{
    avctOnDemand = 0,
    avctOnAccess = 1,
    avctEmail = 2
};

// Value names as written in settings documents ("mtIgnoreDetectionTypeVirus"); empty when out of range.
QString MalwareTypeValueName(int type);
// The type whose value name is given; false when no type has it.
bool MalwareTypeFromValueName(const QString& name, TovraAV2MalwareType& type);

// Display texts (translated through the product's culture table when one is installed).
// Out-of-range values give an empty text.
QString MalwareTypeDisplayName(int type);
QString MalwareTypeDescription(int type);
QString PriorityActionResultText(int action);
QString PriorityActionVerbText(int action);
QString ComponentTypeDisplayName(int component);
