// Feeds arbitrary bytes to the manifest reader: every input must end in a loaded catalogue or
// an EUpdateManifestError, and whatever loads must write and read back without trouble.
#include "webupdate/ovraUpdateInfo.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

namespace {

// A fixed machine, so that no input reaches real folders or OS facts.
class TFuzzEnvironment final : public IUpdateEnvironment
{
public:
    TCatalogueWindowsVersion WindowsVersion() const override { return TCatalogueWindowsVersion::wvWin8; }
    bool IsWindowsNTFamily() const override { return true; }
    QString LocationFolder(TovraFileLocationMethod) const override { return QStringLiteral("/fuzz/app/"); }
    QString MacroFolder(TovraPathMacro macro) const override
    {
        return QStringLiteral("/fuzz/folder%1").arg(static_cast<int>(macro));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TFuzzEnvironment environment;
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer stream(&bytes);
    TovraUpdatesFound catalogue(size > 0 ? data[0] : 0);
    catalogue.SetEnvironment(&environment);
    // Half of the inputs also read the entries of the other format.
    catalogue.SetKeepVersionNodesOnly(size % 2 == 0);
    try {
        catalogue.LoadFromStream(stream);
    } catch (const EUpdateManifestError&) {
        return 0;
    }
    try {
        (void)catalogue.AnyMajorUpdateAvailable();
    } catch (const std::exception&) {
    }
    TovraUpdatesFound copy;
    copy.SetEnvironment(&environment);
    copy.SetKeepVersionNodesOnly(false);
    copy.LoadFromBytes(catalogue.SaveToBytes(size % 3 == 0));
    return 0;
}
