#pragma once

#include "webupdate/ovraWebUpdate.h"

#include <QDialog>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The web update's progress window: what is being obtained, a bar, a status line and Cancel.
// The Cancel button stays disabled for a moment after showing, so a click meant for another
// window cannot cancel an update the user never saw.
class TfrmUpdateCheck final : public QDialog, public IUpdateProgressWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmUpdateCheck)

public:
    explicit TfrmUpdateCheck(QWidget* parent = nullptr);
    ~TfrmUpdateCheck() override;

    // IUpdateProgressWindow
    void SetUpdateCheckState(TUpdateCheckState state) override;
    void UpdateProgress(int position, int maximum) override;
    void UpdateStatusLabel(const QString& text) override;
    void UpdateETA(const QString& text) override;
    void SetETAVisible(bool visible) override;
    void SetCancelEnabled(bool enabled) override;
    void SetCancelVisible(bool visible) override;
    void SetDelayShow(int ms) override;
    void SetOnCancelClick(std::function<void()> onCancel, bool alternative) override;
    void PerformCancelSteps() override;
    void ShowWindow() override;

    void UpdateInfo(const QString& text);
    bool IsCancelled() const { return fIsCancelled; }
    TUpdateCheckState UpdateCheckState() const { return fState; }

    QLabel* imgLogo = nullptr;
    QLabel* lblHeading = nullptr;
    QLabel* lblGetUpdateDesc = nullptr;
    QProgressBar* pbUpdateProgress = nullptr;
    QLabel* lbStatus = nullptr;
    QPushButton* btCancel = nullptr;
    QTimer* tmrDelayShow = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void LayOut();
    void btCancelClick();
    void tmrDelayShowTimer();

    TUpdateCheckState fState = ucsUnknown;
    std::function<void()> fOnCancelClick;
    bool fAlternativeCancel = false;
    bool fIsCancelled = false;
    bool fCancelEnabled = true;
    bool fCancelVisible = true;
};

// The failure window of a check: a picture, the message, and the details behind a button.
class TfrmUpdateFailed final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmUpdateFailed)

public:
    explicit TfrmUpdateFailed(QWidget* parent = nullptr);

    void UpdateMessage(const QString& text);
    void UpdateDetails(const QString& text);
    // The named picture of the program; a warning sign when it has none of that name.
    void LoadResource(const QString& resourceName);
    bool ShowDetails() const { return fShowDetails; }
    void SetShowDetails(bool value);

    QLabel* imgUpdateFailed = nullptr;
    QLabel* lbMessage = nullptr;
    QPushButton* btDetails = nullptr;
    QPushButton* btOK = nullptr;
    class QPlainTextEdit* mmDetails = nullptr;

private:
    bool fShowDetails = false;
};
