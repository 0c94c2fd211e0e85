// Feeds arbitrary bytes to the settings groups as a stored document: the first byte picks the
// group, the rest is the document. Whatever parses must write out a document that parses again
// and writes out the same text, so a value never drifts from one save to the next.
#include "avdata/ovraAV2SettingsTool.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<TovraAV2SettingsBase> Group(int index)
{
    // Never connected: the documents are parsed and written locally.
    TSettingsServerFactory none = [](kg::settings::TSettingsGroup) { return std::unique_ptr<IAVSettings>(); };
    switch (index % kg::settings::kSettingsGroupCount) {
    case 0:
        return std::make_unique<TovraAV2OnDemandSettings>(none);
    case 1:
        return std::make_unique<TovraAV2OnAccessSettings>(none);
    case 2:
        return std::make_unique<TovraAV2EmailSettings>(none);
    case 3:
        return std::make_unique<TovraAV2GeneralSettings>(none);
    default:
        return std::make_unique<TovraAV2UpdatesSettings>(none);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Display names of malware types may look up the culture table: keep every lookup in a private root.
    static QTemporaryDir root;
    qputenv("KG_PLATFORM_ROOT", root.path().toUtf8());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString xml =
        QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    std::unique_ptr<TovraAV2SettingsBase> first = Group(data[0]);
    if (!first->LoadFromXml(xml))
        return 0;
    const QString written = first->DocumentXml();
    std::unique_ptr<TovraAV2SettingsBase> second = Group(data[0]);
    if (!second->LoadFromXml(written))
        std::abort(); // the group wrote a document it cannot read
    if (second->DocumentXml() != written)
        std::abort(); // a value changed between two saves
    return 0;
}
