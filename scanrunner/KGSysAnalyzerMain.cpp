#include "scanrunner/KGSysAnalyzerMain.h"

#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraClamEngine.h"
#include "foundation/EventWaitingHelper.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraloggingtools.h"
#include "platform/NamedObjects.h"
#include "scanrunner/KGScanProgress.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>
#include <mutex>

const char* const cFirstConflictSemaphore = "Global\\{92C15260-9DDA-4758-B8D6-A395884C259F}";
const char* const cSecondConflictSemaphore = "Global\\{07F4E67F-4AA7-4BEB-AF30-B4CA9C6F9061}";
const char* const cBusyEvent = "Global\\{ECD75E45-7D5F-45F2-95E5-791E1B5C49CA}";
const char* const cRunningMarker = "Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}";
const char* const cCancelEvent = "Global\\{2952E68F-A80C-4799-B306-DFBFD756C3F9}";

namespace {

// Posted by the cancel-event thread to the form, which passes the request on from the main thread.
constexpr int cCancelRequested = QEvent::User + 101;

// The form the cancel-event thread posts to. A registered wait can still be running its callback
// after it was unregistered, so the form is reached through this guarded pointer only.
std::mutex gCancelTargetLock;
QObject* gCancelTarget = nullptr;

class TMessageBoxNotice final : public IScanRunnerNotice
{
public:
    void ReportError(const QString& text) override
    {
        QMessageBox::critical(nullptr, QStringLiteral("KGSysAnalyzer"), text);
    }
};

class TStandardErrorNotice final : public IScanRunnerNotice
{
public:
    void ReportError(const QString& text) override
    {
        std::fprintf(stderr, "KGSysAnalyzer: %s\n", text.toLocal8Bit().constData());
    }
};

} // namespace

std::unique_ptr<IScanRunnerNotice> CreateScanRunnerNotice()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return std::make_unique<TStandardErrorNotice>();
    return std::make_unique<TMessageBoxNotice>();
}

std::atomic<int>& ScanRunnerExitCode()
{
    static std::atomic<int> code{cExitDone};
    return code;
}

bool AntiVirusComponentInstalled()
{
    return IsProductInstalled(GetKeelGuardProductCode()) &&
           IsEngineLibrary(GetSharedLibraryFolder() + QStringLiteral("KeelGuard.dll"));
}

bool PassStartGate(QString* problem)
{
    if (NamedSemaphoreExists(QString::fromLatin1(cFirstConflictSemaphore)) ||
        NamedSemaphoreExists(QString::fromLatin1(cSecondConflictSemaphore)))
        return false;
    if (WaitNamedEvent(QString::fromLatin1(cBusyEvent), 0))
        return false;
    // Testing the marker and then setting it would let two starts at the same instant both pass;
    // claiming it in one atomic step lets exactly one through.
    const QString marker = QString::fromLatin1(cRunningMarker);
    if (SetNamedEventIfNotSet(marker))
        return true;
    // Not claimed: either another run holds it, or it cannot exist here at all, which must not
    // pass for another run.
    const kg::platform::TNamedEvent probe(marker, kg::platform::TOpenMode::omCreateOrOpen);
    if (!probe.IsValid() && problem)
        *problem = QStringLiteral("the running marker cannot be created (%1): the folder of the product's "
                                  "named objects cannot be made or written")
                       .arg(probe.Error() == kg::platform::TObjectError::oeAccessDenied
                                ? QStringLiteral("access denied")
                                : QStringLiteral("system error"));
    return false;
}

TfrmKGSysAnalyzerMain::TfrmKGSysAnalyzerMain(TAVToolHostFactory factory, IScanRunnerNotice& notice)
    : QWidget(nullptr, Qt::Tool), fFactory(std::move(factory)), fNotice(notice)
{
    setWindowTitle(QStringLiteral("ovra Keel Guard\u00AE"));
    resize(231, 72);
    setAttribute(Qt::WA_DontShowOnScreen);
    FormCreate();
}

TfrmKGSysAnalyzerMain::~TfrmKGSysAnalyzerMain()
{
    {
        std::lock_guard<std::mutex> lock(gCancelTargetLock);
        if (gCancelTarget == this)
            gCancelTarget = nullptr;
    }
    if (fCancelWait != 0)
        UnregisterNamedEventWait(fCancelWait);
    delete TfrmScanProgress::Instance();
    TovraAV2Tool::DestroyAVTool();
    fHost.reset();
}

void TfrmKGSysAnalyzerMain::FormCreate()
{
    {
        std::lock_guard<std::mutex> lock(gCancelTargetLock);
        gCancelTarget = this;
    }
    fCancelWait =
        RegisterNamedEventWait(QString::fromLatin1(cCancelEvent), false, &CancelEventCallback, nullptr);
    if (AntiVirusComponentInstalled()) {
        try {
            fHost = fFactory ? fFactory() : nullptr;
        } catch (const std::exception& error) {
            // Without a tool there is nothing to run; staying hidden would leave the process
            // waiting for a cancel that may never come, so the run ends here. The request is
            // queued after the report: a message box's own event loop would otherwise deliver
            // it before anyone listens.
            ReportError(QStringLiteral("the anti-virus tool could not be created"), error);
            QMetaObject::invokeMethod(this, &TfrmKGSysAnalyzerMain::TerminationRequested,
                                      Qt::QueuedConnection);
            return;
        }
    }
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(WM_KGSYSANALYZER_STARTSCAN)));
    move(0, -10000);
}

bool TfrmKGSysAnalyzerMain::event(QEvent* event)
{
    if (event->type() == static_cast<QEvent::Type>(WM_KGSYSANALYZER_STARTSCAN)) {
        StartScan();
        return true;
    }
    if (event->type() == static_cast<QEvent::Type>(cCancelRequested)) {
        CancelRequested();
        return true;
    }
    return QWidget::event(event);
}

void TfrmKGSysAnalyzerMain::StartScan()
{
    try {
        TovraAV2Tool* tool = TovraAV2Tool::Instance();
        // A cancel that came before the scan began leaves nothing to start.
        const bool cancelled = ScanRunnerExitCode().load() == cExitCancelled;
        if (tool && !cancelled && tool->AMEnabled() && TfrmScanProgress::CreateAMProgressForm(this, this)) {
            TfrmScanProgress* progress = TfrmScanProgress::Instance();
            progress->show();
            tool->OnDemandScanSystem(progress);
        }
    } catch (const std::exception& error) {
        // The window goes with the run: a fade step after this would reach a window being
        // taken down.
        if (TfrmScanProgress* progress = TfrmScanProgress::Instance())
            progress->StopFading();
        // Reported before the end is requested: the quit would also close the message box.
        ReportError(QStringLiteral("the scan failed"), error);
        emit TerminationRequested();
        return;
    }
    emit TerminationRequested();
}

void TfrmKGSysAnalyzerMain::ReportError(const QString& what, const std::exception& error)
{
    const QString text = QString::fromLocal8Bit(error.what());
    // The error that ends the run is what a person looks for in "Common.log" afterwards.
    const QString log = GetCommonLogPath();
    if (!log.isEmpty())
        WriteLogLine(log, QStringLiteral("KGSysAnalyzer: %1: %2").arg(what, text));
    fNotice.ReportError(text);
}

void TfrmKGSysAnalyzerMain::CancelEventCallback(void* /*context*/, bool /*timedOut*/)
{
    ScanRunnerExitCode().store(cExitCancelled);
    std::lock_guard<std::mutex> lock(gCancelTargetLock);
    if (gCancelTarget)
        QCoreApplication::postEvent(gCancelTarget, new QEvent(static_cast<QEvent::Type>(cCancelRequested)));
}

void TfrmKGSysAnalyzerMain::CancelRequested()
{
    if (TfrmScanProgress* progress = TfrmScanProgress::Instance()) {
        QCoreApplication::postEvent(progress, new QEvent(static_cast<QEvent::Type>(WM_SCANPROGRESS_CANCEL)));
        return;
    }
    emit TerminationRequested();
}

void TfrmKGSysAnalyzerMain::CancelFromSignal()
{
    ScanRunnerExitCode().store(cExitCancelled);
    CancelRequested();
}

void TfrmKGSysAnalyzerMain::CancelScan(IInterface* /*progressWindow*/)
{
    ScanRunnerExitCode().store(cExitCancelled);
    if (TovraAV2Tool* tool = TovraAV2Tool::Instance())
        tool->StopOnDemandScan();
}

void TfrmKGSysAnalyzerMain::ProgressHidden(IInterface* /*progressWindow*/) {}

void TfrmKGSysAnalyzerMain::ProgressFinished(IInterface* /*progressWindow*/) {}
