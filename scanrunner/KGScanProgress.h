#pragma once

#include "avengine/ovraAV2ScanTool.h"
#include "controls/ImageProgressBar.h"
#include "controls/ovraAdvToolButton.h"

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

// Posted to the progress window from any thread: cancel the scan (fade out, then tell the owner).
constexpr int WM_SCANPROGRESS_CANCEL = 1025;

// Where the progress window goes: its right edge one pixel inside the work area, and its bottom
// edge one pixel above a taskbar at the bottom of the screen (else one pixel inside the work area).
// The taskbar is the part of the screen outside the work area.
QPoint ScanProgressPlacement(const QRect& screen, const QRect& workArea, QSize window);

// A path shortened to fit a label: inner folder names give way to "..." first; when even that is
// too wide, the file name alone, elided in the middle. A room of 8 pixels or less shows a blank.
QString CompactPath(const QString& path, const QFontMetrics& metrics, int room);

// The small borderless window in the lower right corner that shows what the full-system scan is
// doing. It receives the scan's callbacks, which pump the event queue, so its buttons, its
// timers and the posted cancel request are handled while the scan runs on the same thread.
class TfrmScanProgress final : public QWidget, public IAVBaseScannerInterface
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmScanProgress)

public:
    TfrmScanProgress(QWidget* owner, IAVAMProgressInterface* callback);
    ~TfrmScanProgress() override;

    // Creates the window as the process-wide instance; true when it exists.
    static bool CreateAMProgressForm(QWidget* owner, IAVAMProgressInterface* callback);
    // The process-wide instance, null when none.
    static TfrmScanProgress* Instance();

    IAVAMProgressInterface* ProgressIntf() const { return fProgressIntf; }
    int TaskbarTop() const { return FTBTop; }
    int TaskbarBottom() const { return FTBBottom; }

    // IAVBaseScannerInterface
    void OnScanBegin(TCVSEScanner* sender, IVSEObject* object, TovraAV2OnDemandItems* detectedItems,
                     TovraAV2ScanState state, TovraItemAction& actionRef) override;
    void OnScanBeginInObject(TCVSEScanner* sender, IVSEObject* object) override;
    void OnScanBeginObject(TCVSEScanner* sender, IVSEObject* object) override;
    void OnScanDetect(TCVSEScanner* sender, IAV2StatisticsInterface* currentStats) override;
    void OnScanEnd(TCVSEScanner* sender, IAV2StatisticsInterface* currentStats,
                   TovraAV2ScanState state) override;
    void OnScanEndInObject(TCVSEScanner* sender, IVSEObject* object,
                           IAV2StatisticsInterface* currentStats) override;
    void OnScanEndObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection) override;
    void OnScanFinished(TovraAV2ScanToolBase* scanTool, TovraAV2ScanState state) override;

    // The window's parts, for the program's tests and screenshots.
    QLabel* lblTitle = nullptr;
    QLabel* lblCurAction = nullptr;
    TImageProgressBar* pbTotal = nullptr;
    QLabel* lblFilename = nullptr;
    TovraAdvToolButton* btnCancel = nullptr;
    TovraAdvToolButton* btnHide = nullptr;
    QTimer* tmrAlphaBlend = nullptr;
    QTimer* tmrCylon = nullptr;

    // Ends the fade and the moving bar for good: called before the window goes, so no timer or
    // fade step reaches a window that is being taken down.
    void StopFading();

    // Shows a file name as the label has room for it.
    void SetFileLabel(const QString& path);
    // Fits the buttons to their captions (translated captions may be wider than the glyphs) and
    // lines them up with the progress bar's right edge.
    void LayOutButtons();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void FormCreate();
    void FadeIn();
    void FadeOut();
    void CancelPath();
    void HidePath();
    void CylonTick();

    QImage fBackground;
    int FTBTop = 0;
    int FTBBottom = 0;
    IAVAMProgressInterface* fProgressIntf = nullptr;
    bool fFadingStopped = false;
};
