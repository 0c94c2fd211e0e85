/*
 * Implements the tray notifier window and the parser for custom alerts. The constructor builds the
 * icon, actions, menus and timers, records the program path, loads the stored options and
 * dispatches the first argument. Dispatching claims a global atom and posts a message event to the
 * window itself; once the event loop runs, event() routes it to the handler, which calls
 * ShowAlert. Every way out goes through CloseTray and closeEvent, which set the shutdown event,
 * delete the atom, stop the custom time-out and hide the icon. The update workflow is created
 * after dispatch and is released in the destructor.
 */
#include "traynotify/TrayStatusMain.h"

#include "foundation/ovraMutexTools.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "traynotify/TrayUpdateWorkflow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>

namespace {

// One day in seconds; DisplayCustomMessage multiplies by 1000, so the largest time-out becomes
// 86,400,000 ms, which still fits in an int.
constexpr int cMaxCustomTimeoutSecs = 86400;

QString ProductName()
{
    return QString::fromLatin1(cTrayProductName);
}

// Every "%s" is replaced, not only the first, so "Install %s updates" becomes "Install Keel Guard
// updates".
QString WithProductName(const char* format)
{
    return QString::fromLatin1(format).replace(QLatin1String("%s"), ProductName());
}

// Splits on unescaped bars and resolves the escapes; false on an unknown or dangling escape.
bool SplitCustomFields(const QString& text, QStringList& fields)
{
    // The field being built; each unescaped bar closes it. Trace for "a\|b|c": the backslash makes
    // the next bar literal, the second bar closes "a|b", and the end adds "c", giving two fields.
    QString field;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('|')) {
            fields.append(field);
            field.clear();
        } else if (c == QLatin1Char('\\')) {
            // A backslash as the last character has nothing to escape, so the whole text is
            // rejected rather than the backslash being dropped.
            if (i + 1 >= text.size())
                return false;
            const QChar next = text.at(++i);
            if (next == QLatin1Char('|') || next == QLatin1Char('\\'))
                field.append(next);
            else if (next == QLatin1Char('n'))
                field.append(QLatin1Char('\n'));
            else
                return false;
        } else {
            field.append(c);
        }
    }
    // The last field is added even when empty, so "Title|" gives two fields (the second empty),
    // and a text with no bar gives one field, which the caller rejects.
    fields.append(field);
    return true;
}

// A caption from outside must not turn a character into a keyboard accelerator.
QString AsActionCaption(const QString& caption)
{
    // "Save & exit" becomes "Save && exit", which a menu shows as one literal ampersand.
    return QString(caption).replace(QLatin1Char('&'), QLatin1String("&&"));
}

void LogTrayLine(const QString& line)
{
    // With no common log path (empty) the line is dropped.
    const QString path = GetCommonLogPath();
    if (!path.isEmpty())
        WriteLogLine(path, line);
}

} // namespace

bool ParseCustomMessageText(const QString& text, TCustomTFTNMessage& message)
{
    QStringList fields;
    // Two to five fields are needed; "Hello" alone, or six bar-separated parts, fail, and
    // CustomMessageFromDirective then falls back to the plain alert.
    if (!SplitCustomFields(text, fields) || fields.size() < 2 || fields.size() > 5)
        return false;
    // Filled in a local copy, so a failure partway through leaves the caller's message untouched.
    TCustomTFTNMessage parsed;
    parsed.Title = fields.at(0).trimmed();
    if (parsed.Title.isEmpty())
        return false;
    // Unlike the other fields, the body is not trimmed; leading spaces and line breaks stay as
    // given.
    parsed.Body = fields.at(1);
    // An empty time-out field keeps the struct default. Example: " 30 " trims to 30 and is
    // accepted; "0", "90000" or "abc" reject the whole text.
    if (fields.size() > 2 && !fields.at(2).trimmed().isEmpty()) {
        bool ok = false;
        const int timeout = fields.at(2).trimmed().toInt(&ok);
        if (!ok || timeout < 1 || timeout > cMaxCustomTimeoutSecs)
            return false;
        parsed.Timeout = timeout;
    }
    // A missing or whitespace-only hint falls back to the title.
    parsed.TrayHint = fields.size() > 3 ? fields.at(3).trimmed() : QString();
    if (parsed.TrayHint.isEmpty())
        parsed.TrayHint = parsed.Title;
    parsed.ActionCaption = fields.size() > 4 ? fields.at(4).trimmed() : QString();
    message = parsed;
    return true;
}

TCustomTFTNMessage CustomMessageFromDirective(const QString& directive)
{
    // The search is case-insensitive and not anchored, so for "x kgtn_custom:A|B" the text after
    // the prefix is "A|B".
    const qsizetype at = directive.indexOf(QLatin1String(cDirectiveCustom), 0, Qt::CaseInsensitive);
    // When the prefix is absent the text is empty; that splits into one empty field, fails
    // parsing, and gives the product-name title with an empty body.
    const QString text =
        at < 0 ? QString() : directive.mid(at + static_cast<qsizetype>(qstrlen(cDirectiveCustom)));
    TCustomTFTNMessage message;
    if (ParseCustomMessageText(text, message))
        return message;
    // Fallback: the unparsed text becomes the body as it stands, escapes not resolved.
    message.Title = ProductName();
    message.Body = text;
    message.Timeout = cAlertTimeoutSecs;
    message.TrayHint = ProductName();
    return message;
}

// The message number is stored as the event type itself, so event() can switch on it directly.
TTrayMessageEvent::TTrayMessageEvent(int message, qintptr wParam, qintptr lParam)
    : QEvent(static_cast<QEvent::Type>(message)), fWParam(wParam), fLParam(lParam)
{
}

void TManualResetEvent::Set()
{
    // The flag is set under the lock before waking, so a waiter checking after the wake sees it;
    // it is never cleared again.
    QMutexLocker lock(&fLock);
    fSet = true;
    fSignalled.wakeAll();
}

bool TManualResetEvent::IsSet() const
{
    QMutexLocker lock(&fLock);
    return fSet;
}

bool TManualResetEvent::Wait(unsigned long timeoutMs)
{
    // Returns at once when already set; otherwise waits up to timeoutMs and reports the flag, so a
    // time-out without Set gives false.
    QMutexLocker lock(&fLock);
    if (!fSet)
        fSignalled.wait(&fLock, timeoutMs);
    return fSet;
}

TfrmKGTrayNotifyMain::TfrmKGTrayNotifyMain(const TTrayNotifyContext& context, QWidget* parent)
    : QWidget(parent), fContext(context)
{
    // Closing deletes the window; its destroyed signal is what quits the application in the
    // program's main.
    setAttribute(Qt::WA_DeleteOnClose);
    // May be null here; SetupWebUpdate then points it at the workflow.
    fRestartState = context.RestartState;
    CreateComponents();

    // tmShow stays stopped, so tmShowTimer does not run; CloseTray stops it again.
    tmShow->stop();
    // Zero means no atom held; closeEvent deletes only a non-zero atom.
    fAtomCreated = 0;
    setWindowTitle(QStringLiteral("Tune Forge Tray Notifyer"));

    // Written on every start, before any directive is checked.
    RegistryWriteString(HKEY_CURRENT_USER, QString::fromLatin1(cTrayOptionsKey), false,
                        QString::fromLatin1(cTrayValueProgramPath), fContext.ProgramPath);
    FormatActionCaptions();
    LoadStoredOptions();

    // With no directive the end is requested; it is queued, so the quit arrives once exec() runs.
    if (fContext.Arguments.isEmpty())
        RequestApplicationEnd();
    else
        DispatchDirective(fContext.Arguments.first());

    // Created after dispatch, which is fine because dispatch only posts events; their handlers run
    // once the event loop turns, when fWorkflow and fRestartState are already set.
    fShutdownEvent = std::make_unique<TManualResetEvent>();
    SetupWebUpdate();

    // An instance that ends at once docks nothing: the icon appears only for an alert.
    if (!fEndRequested) {
        // An instance that requested its end keeps the icon hidden.
        LogTrayLine(QStringLiteral("Tray alert path: %1").arg(TrayAlertPathName(TrayIcon->AlertPath())));
        TrayIcon->SetVisible(true);
    }
}

TfrmKGTrayNotifyMain::~TfrmKGTrayNotifyMain()
{
    // Sets the event for any waiter, pauses 2 ms so it can be seen, then destroys it before the
    // workflow is released.
    if (fShutdownEvent) {
        fShutdownEvent->Set();
        QThread::msleep(2);
        fShutdownEvent.reset();
    }
    ReleaseWebUpdate();
}

void TfrmKGTrayNotifyMain::CreateComponents()
{
    ilDormant = TovraImageList::FromResource(QStringLiteral("ilDormant"), 1);
    ilBusy = TovraImageList::FromResource(QStringLiteral("ilBusy"), 20);
    ilQuickAmberCycle = TovraImageList::FromResource(QStringLiteral("ilQuickAmberCycle"), 20);

    TrayIcon = new TovraTrayIcon(this, fContext.AlertPresenter);
    TrayIcon->SetIconList(&ilDormant);
    TrayIcon->SetIconIndex(0);
    TrayIcon->SetCycleInterval(100);
    TrayIcon->SetCycleIcons(true);
    TrayIcon->SetLeftPopup(true);
    connect(TrayIcon, &TovraTrayIcon::BalloonHintClicked, this, &TfrmKGTrayNotifyMain::TrayIconBalloonClick);
    connect(TrayIcon, &TovraTrayIcon::AlertWithdrawn, this, &TfrmKGTrayNotifyMain::TrayIconAlertWithdrawn);

    // Every action made here joins ActionList1, which is how FormatActionCaptions reaches the "%s"
    // captions.
    const auto makeAction = [this](const char* name, const char* caption) {
        auto* action = new QAction(QString::fromLatin1(caption), this);
        action->setObjectName(QString::fromLatin1(name));
        ActionList1.append(action);
        return action;
    };
    actIgnore = makeAction("actIgnore", "Ignore this alert");
    // The "?" caption is replaced by DisplayCustomMessage before the custom menu can be shown.
    actCustomAction = makeAction("actCustomAction", "?");
    actReboot = makeAction("actReboot", "Reboot Now");
    actShowCrticalAlerts = makeAction("actShowCrticalAlerts", "Show important system alerts (recommended)");
    actShowNonCriticalAlerts = makeAction("actShowNonCriticalAlerts", "Show general alerts");
    actShowDownloadProgress = makeAction("actShowDownloadProgress", "Show download progress");
    actDownloadandinstallUpdates =
        makeAction("actDownloadandinstallUpdates", "Download and install %s updates");
    actInstallWaitingUpdates = makeAction("actInstallWaitingUpdates", "Install %s updates");
    actCancelDownloadandInstallUpdates =
        makeAction("actCancelDownloadandInstallUpdates", "Cancel update process");
    // Only these three are checkable; LoadStoredOptions sets their states.
    for (QAction* action : {actShowCrticalAlerts, actShowNonCriticalAlerts, actShowDownloadProgress})
        action->setCheckable(true);

    // Ignore and the custom action both lead to CloseTray, so either choice ends the program the
    // same way.
    connect(actIgnore, &QAction::triggered, this, &TfrmKGTrayNotifyMain::CloseTray);
    connect(actCustomAction, &QAction::triggered, this, &TfrmKGTrayNotifyMain::CloseTray);
    connect(actReboot, &QAction::triggered, this, &TfrmKGTrayNotifyMain::actRebootExecute);
    connect(actShowDownloadProgress, &QAction::triggered, this,
            &TfrmKGTrayNotifyMain::actShowDownloadProgressExecute);
    connect(actDownloadandinstallUpdates, &QAction::triggered, this,
            &TfrmKGTrayNotifyMain::actDownloadandinstallUpdatesExecute);
    connect(actInstallWaitingUpdates, &QAction::triggered, this,
            &TfrmKGTrayNotifyMain::actInstallWaitingUpdatesExecute);
    connect(actCancelDownloadandInstallUpdates, &QAction::triggered, this,
            &TfrmKGTrayNotifyMain::actCancelDownloadandInstallUpdatesExecute);

    const auto makeMenu = [this](const char* name) {
        auto* menu = new QMenu(this);
        menu->setObjectName(QString::fromLatin1(name));
        return menu;
    };
    pmDownloadandInstallUpdates = makeMenu("pmDownloadandInstallUpdates");
    pmDownloadandInstallUpdates->addAction(actShowDownloadProgress);
    pmDownloadandInstallUpdates->addSeparator();
    // actIgnore sits in several menus; one QAction can, and triggering it from any of them closes
    // the tray.
    pmDownloadandInstallUpdates->addAction(actIgnore);
    pmDownloadandInstallUpdates->addAction(actDownloadandinstallUpdates);
    pmDownloadandInstallUpdates->setDefaultAction(actDownloadandinstallUpdates);

    pmCancelDownloadandInstallUpdates = makeMenu("pmCancelDownloadandInstallUpdates");
    pmCancelDownloadandInstallUpdates->addAction(actCancelDownloadandInstallUpdates);

    pmInstallWaitingUpdates = makeMenu("pmInstallWaitingUpdates");
    QAction* notify =
        pmInstallWaitingUpdates->addAction(QStringLiteral("Notify me when updates are available"));
    notify->setCheckable(true);
    notify->setChecked(true);
    pmInstallWaitingUpdates->addSeparator();
    pmInstallWaitingUpdates->addAction(actIgnore);
    pmInstallWaitingUpdates->addAction(actInstallWaitingUpdates);
    pmInstallWaitingUpdates->setDefaultAction(actInstallWaitingUpdates);

    pmReboot = makeMenu("pmReboot");
    pmReboot->addAction(actReboot);
    pmReboot->addSeparator();
    pmReboot->addAction(actIgnore);
    // The reboot menu's default is Ignore, so the default choice does not restart.
    pmReboot->setDefaultAction(actIgnore);

    pmCustomMessage = makeMenu("pmCustomMessage");
    pmCustomMessage->addAction(actCustomAction);
    // Kept so it can be hidden together with the custom action when there is no caption.
    fCustomSeparator = pmCustomMessage->addSeparator();
    pmCustomMessage->addAction(actIgnore);
    pmCustomMessage->setDefaultAction(actCustomAction);

    tmShow = new QTimer(this);
    // 3,600,000 ms is one hour.
    tmShow->setInterval(3600000);
    connect(tmShow, &QTimer::timeout, this, &TfrmKGTrayNotifyMain::tmShowTimer);

    fCustomTimeout = new QTimer(this);
    // Single shot: it fires once per start, and DisplayCustomMessage starts it with the alert's
    // time-out.
    fCustomTimeout->setSingleShot(true);
    connect(fCustomTimeout, &QTimer::timeout, this, &TfrmKGTrayNotifyMain::CloseTray);
}

void TfrmKGTrayNotifyMain::FormatActionCaptions()
{
    // Replaces in a copy of the caption and sets the result back.
    for (QAction* action : ActionList1)
        action->setText(QString(action->text()).replace(QLatin1String("%s"), ProductName()));
}

void TfrmKGTrayNotifyMain::LoadStoredOptions()
{
    const QString key = QString::fromLatin1(cTrayOptionsKey);
    // The stored values are "No..." flags, so checked is their negation; a missing value reads
    // false, leaving both alert options checked and download progress unchecked.
    actShowNonCriticalAlerts->setChecked(!RegistryReadBool(
        HKEY_CURRENT_USER, key, false, QString::fromLatin1(cTrayValueNoNonCriticalAlerts), false));
    actShowCrticalAlerts->setChecked(!RegistryReadBool(
        HKEY_CURRENT_USER, key, false, QString::fromLatin1(cTrayValueNoCriticalAlerts), false));
    actShowDownloadProgress->setChecked(RegistryReadBool(
        HKEY_CURRENT_USER, key, false, QString::fromLatin1(cTrayValueShowDownloadProgress), false));
}

void TfrmKGTrayNotifyMain::DispatchDirective(const QString& argument)
{
    // Upper-cased only for matching; the original argument goes to StartCustomAlert, so title and
    // body keep their case.
    const QString directive = argument.toUpper();
    const QLatin1String update(cDirectiveDownloadUpdate);
    const QLatin1String custom(cDirectiveCustom);
    // An argument that starts with a directive means that directive, whatever its text names
    // later ("KGTN_CUSTOM:Run KGTN_DOWNLOADUPDATE tomorrow" is a custom alert); anywhere else in
    // the argument the directives are looked for in their order.
    if (directive.startsWith(update)) {
        if (!StartUpdateAlert())
            RequestApplicationEnd();
        return;
    }
    if (directive.startsWith(custom)) {
        if (!StartCustomAlert(argument))
            RequestApplicationEnd();
        return;
    }
    // Without a leading directive the update is tried first; if its atom already exists, the
    // custom alert is still tried.
    if (directive.contains(update) && StartUpdateAlert())
        return;
    if (directive.contains(custom) && StartCustomAlert(argument))
        return;
    RequestApplicationEnd();
}

bool TfrmKGTrayNotifyMain::StartUpdateAlert()
{
    // The atom marks a running alert across processes: a second instance with the same directive
    // finds it and ends. It stays until closeEvent deletes it.
    const QString atom = QString::fromLatin1(cUpdateAlertAtomName);
    if (GlobalAtomExists(atom))
        return false;
    // Kept so closeEvent can delete it; one field serves both alert kinds.
    fAtomCreated = GlobalAddAtom(atom);
    // Posted, not called, so the alert is shown after the constructor and SetupWebUpdate have
    // finished.
    PostMessage(this, cWMDoDownloadUpdate);
    return true;
}

bool TfrmKGTrayNotifyMain::StartCustomAlert(const QString& argument)
{
    const QString atom = QString::fromLatin1(cCustomAlertAtomName);
    if (GlobalAtomExists(atom))
        return false;
    fAtomCreated = GlobalAddAtom(atom);
    // The whole argument is kept; CustomMessageFromDirective finds the prefix again.
    fCustomDirective = argument;
    PostMessage(this, cWMDoCustomMessage);
    return true;
}

void TfrmKGTrayNotifyMain::RequestApplicationEnd()
{
    // Set at once, so the constructor sees it right after dispatch and leaves the icon hidden.
    fEndRequested = true;
    // Queued, so that the request reaches a running event loop.
    QMetaObject::invokeMethod(
        this, [this]() { emit ApplicationEndRequested(); }, Qt::QueuedConnection);
}

void TfrmKGTrayNotifyMain::tmShowTimer()
{
    // Same dispatch as at start-up; if this instance already holds the atom, the repeat finds it
    // and requests the end.
    if (fContext.Arguments.isEmpty())
        RequestApplicationEnd();
    else
        DispatchDirective(fContext.Arguments.first());
}

void TfrmKGTrayNotifyMain::PostMessage(QObject* window, int message, qintptr wParam, qintptr lParam)
{
    // Qt owns the posted event and deletes it after delivery.
    QCoreApplication::postEvent(window, new TTrayMessageEvent(message, wParam, lParam));
}

bool TfrmKGTrayNotifyMain::event(QEvent* event)
{
    // Switching on int lets the plain constants be case labels; the downcasts rely on these types
    // being posted only as TTrayMessageEvent by PostMessage.
    switch (static_cast<int>(event->type())) {
    case cWMDoDownloadUpdate:
        WMDoDownloadUpdate(static_cast<TTrayMessageEvent&>(*event));
        return true;
    case cWMDoCustomMessage:
        WMDoCustomMessage(static_cast<TTrayMessageEvent&>(*event));
        return true;
    case cWMDoRebootMessage:
        WMDoRebootMessage(static_cast<TTrayMessageEvent&>(*event));
        return true;
    // Every other event, the close event included, goes to QWidget, which is how closeEvent is
    // reached.
    default:
        return QWidget::event(event);
    }
}

void TfrmKGTrayNotifyMain::ShowAlert(const TovraImageList& iconList, QMenu* menu, const QString& hint,
                                     const QString& title, const QString& text, TBalloonHintIcon icon,
                                     int timeoutSecs)
{
    TrayIcon->SetIconList(&iconList);
    TrayIcon->SetPopupMenu(menu);
    TrayIcon->SetHint(hint);
    // Set for every alert and not cleared here, so balloon clicks open the menu from the first
    // alert on.
    fBalloonClickOpensMenu = true;
    TrayIcon->ShowBalloonHint(title, text, icon, timeoutSecs);
    LogTrayLine(QStringLiteral("Tray alert: %1 | %2").arg(title, text));
}

void TfrmKGTrayNotifyMain::TrayIconBalloonClick()
{
    if (!fBalloonClickOpensMenu)
        return;
    // The balloon closes on the click; the menu opens where the user is, once it has gone.
    QTimer::singleShot(cBalloonClickDelayMs, this, [this]() { TrayIcon->PopupAtCursor(); });
}

void TfrmKGTrayNotifyMain::TrayIconAlertWithdrawn(TAlertWithdrawal how)
{
    // Without a tray nothing of the alert stays once its notification has gone: a dismissal is
    // "Ignore this alert", an expiry the alert's time-out; both close the tray.
    if (how == TAlertWithdrawal::awDismissed)
        actIgnore->trigger();
    else
        CloseTray();
}

void TfrmKGTrayNotifyMain::WMDoDownloadUpdate(TTrayMessageEvent& /*message*/)
{
    // Nothing is shown while a restart question is up; no end is requested, so the atom stays held
    // until the window closes.
    if (fRestartState->DisplayingRebootMessage())
        return;
    // A pending restart replaces the offer with the reboot menu; the title doubles as the hint.
    if (fRestartState->RegistryRebootFlag()) {
        const QString title = WithProductName("%s update is waiting for a restart");
        ShowAlert(ilQuickAmberCycle, pmReboot, title, title,
                  WithProductName("Your system needs to be restarted to complete an important update to %s. "
                                  "Click here for options"),
                  TBalloonHintIcon::bitWarning, cAlertTimeoutSecs);
        return;
    }
    const QString title = WithProductName("An update is available for %s.");
    ShowAlert(
        ilQuickAmberCycle, pmDownloadandInstallUpdates, title, title,
        WithProductName("An important update for %s is available for download.  Click here for options."),
        TBalloonHintIcon::bitInfo, cAlertTimeoutSecs);
}

void TfrmKGTrayNotifyMain::WMDoCustomMessage(TTrayMessageEvent& /*message*/)
{
    DisplayCustomMessage(fCustomDirective);
}

void TfrmKGTrayNotifyMain::DisplayCustomMessage(const QString& directive)
{
    CustomMessage = CustomMessageFromDirective(directive);
    actCustomAction->setText(AsActionCaption(CustomMessage.ActionCaption));
    // Without a caption the action and its separator are hidden and Ignore becomes the default,
    // leaving Ignore alone in the menu.
    actCustomAction->setVisible(!CustomMessage.ActionCaption.isEmpty());
    fCustomSeparator->setVisible(!CustomMessage.ActionCaption.isEmpty());
    pmCustomMessage->setDefaultAction(CustomMessage.ActionCaption.isEmpty() ? actIgnore : actCustomAction);
    // Another program's text is shown as it stands; each alert path keeps it plain.
    ShowAlert(ilQuickAmberCycle, pmCustomMessage, CustomMessage.TrayHint, CustomMessage.Title,
              CustomMessage.Body, TBalloonHintIcon::bitInfo, CustomMessage.Timeout);
    // Seconds to milliseconds: 30 becomes 30,000 ms; when it fires, CloseTray ends the alert as
    // the balloon's own time-out would.
    fCustomTimeout->start(CustomMessage.Timeout * 1000);
}

void TfrmKGTrayNotifyMain::WMDoRebootMessage(TTrayMessageEvent& /*message*/)
{
    // Marked before asking; with no workflow only the flag changes.
    fDisplayingRebootMessage = true;
    if (fWorkflow)
        fWorkflow->AskRestart();
}

void TfrmKGTrayNotifyMain::CloseTray()
{
    // close() runs closeEvent, after which WA_DeleteOnClose deletes the window.
    tmShow->stop();
    close();
}

void TfrmKGTrayNotifyMain::closeEvent(QCloseEvent* event)
{
    // The shutdown event is set first and briefly given time, then the atom is deleted so another
    // instance can claim it.
    fShutdownEvent->Set();
    QThread::msleep(2);
    if (fAtomCreated != 0) {
        DeleteGlobalAtom(fAtomCreated);
        fAtomCreated = 0;
    }
    fCustomTimeout->stop();
    // Accepting lets the close go ahead, and the deletion follows.
    TrayIcon->SetVisible(false);
    event->accept();
}

void TfrmKGTrayNotifyMain::SetupWebUpdate()
{
    fDisplayingRebootMessage = false;
    // The workflow gets the window and the context's configuration callback.
    fWorkflow = std::make_unique<TTrayUpdateWorkflow>(*this, fContext.ConfigureWebUpdate);
    // A restart state from the context wins; otherwise the workflow answers, which is why
    // ReleaseWebUpdate clears the pointer only when it is the workflow.
    if (fRestartState == nullptr)
        fRestartState = fWorkflow.get();
}

void TfrmKGTrayNotifyMain::ReleaseWebUpdate()
{
    // Cleared so no pointer to the destroyed workflow remains.
    if (fRestartState == fWorkflow.get())
        fRestartState = nullptr;
    fWorkflow.reset();
}

void TfrmKGTrayNotifyMain::actDownloadandinstallUpdatesExecute()
{
    fWorkflow->DownloadAndInstall();
}

void TfrmKGTrayNotifyMain::actInstallWaitingUpdatesExecute()
{
    fWorkflow->InstallWaitingUpdates();
}

void TfrmKGTrayNotifyMain::actCancelDownloadandInstallUpdatesExecute()
{
    fWorkflow->CancelUpdate();
}

void TfrmKGTrayNotifyMain::actRebootExecute()
{
    // The reboot is asked for, then the tray closes as for any other choice.
    fWorkflow->RebootNow();
    CloseTray();
}

void TfrmKGTrayNotifyMain::actShowDownloadProgressExecute()
{
    // Only this option is written back, its new checked state on each toggle.
    RegistryWriteBool(HKEY_CURRENT_USER, QString::fromLatin1(cTrayOptionsKey), false,
                      QString::fromLatin1(cTrayValueShowDownloadProgress),
                      actShowDownloadProgress->isChecked());
}
