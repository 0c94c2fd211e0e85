// The tray window's logic, offscreen: directives and atoms, the stored options, the alerts it
// shows and the closing sequence.

#include "foundation/ovraMutexTools.h"
#include "foundation/ovraRegistryTools.h"
#include "tests/traynotify/TrayWindowFixture.h"
#include "traynotify/TrayStatusMain.h"
#include "traynotify/ovraCheckUpdateForm.h"
#include "webupdate/ovraWebUpdate.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <thread>

using kg::test::ProcessEventsFor;
using kg::test::TrayWindowFixture;
using kg::test::WaitFor;

namespace {

// Drives the tray window offscreen through the fixture's Open path and checks four things: what it
// shows for each command-line directive, which global atom it holds while an alert is up, how
// stored options load into its check actions, and how each closing menu choice deletes the atom
// and frees the window. TrayWindowTest puts a fake restart state and an offline web-update setup
// into each context before opening, so tests steer the alert through fRestart's two flags. Global
// atoms and registry values are machine-wide state, and the tests that add an atom themselves
// delete it at the end. Standalone suites cover the custom-text parser, the restart-state reader
// and the icon cycling.
const QString cUpdateAtom = QString::fromLatin1(cUpdateAlertAtomName);
const QString cCustomAtom = QString::fromLatin1(cCustomAlertAtomName);
const QString cOptionsKey = QString::fromLatin1(cTrayOptionsKey);

class TFakeRestartState final : public ITrayRestartState
{
public:
    bool RegistryRebootFlag() const override { return RebootPending; }
    bool DisplayingRebootMessage() const override { return QuestionShown; }
    // Set by a test before Start; the window reads them through ITrayRestartState while it picks
    // its alert, as the restart-offer tests below show.
    bool RebootPending = false;
    bool QuestionShown = false;
};

// Lists the visible actions of a menu in order, writing a separator as "-", so one comparison
// checks both which items are hidden and how they are grouped; for example a visible action, a
// separator and a hidden action give {caption, "-"}.
QStringList MenuCaptions(const QMenu* menu)
{
    QStringList captions;
    for (const QAction* action : menu->actions()) {
        if (!action->isVisible())
            continue;
        captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return captions;
}

// Reports each reboot request as failed without doing anything.
class TNoRestart final : public ISystemRestarter
{
public:
    bool Reboot() override { return false; }
};

// Offers no proxy from either source the update controller asks.
class TNoProxySource final : public IProxyConfigSource
{
public:
    QString Environment(const QString&) const override { return {}; }
    QStringList DesktopManualProxies() const override { return {}; }
};

// The controller never leaves the machine here: a loopback address nobody answers, no proxy,
// no restart.
void OfflineWebUpdate(TovraWebUpdate& update)
{
    // Static, so the pointers stored in the update object below stay valid after this function
    // returns, for as long as the controller lives.
    static TNoRestart restarter;
    static TNoProxySource proxies;
    update.SetControlFileURLEx(QStringLiteral("http://127.0.0.1:9/control.xml"));
    update.Restarter = &restarter;
    update.ProxySource = &proxies;
    // Keeps any retry pause at 10 so a failing check does not hold up the test.
    update.RetryPauseMs = 10;
}

class TrayWindowTest : public TrayWindowFixture
{
protected:
    // Swaps the fake restart state and the offline update setup into the fixture's context before
    // Open, because the window has already chosen and shown its alert by the time Open returns.
    TfrmKGTrayNotifyMain* Start(const QStringList& arguments)
    {
        TTrayNotifyContext context = Context(arguments);
        context.RestartState = &fRestart;
        context.ConfigureWebUpdate = OfflineWebUpdate;
        return Open(context);
    }

    // Lives as long as the fixture, so the pointer handed to the context stays valid for the
    // window's whole life.
    TFakeRestartState fRestart;
};

// One command line with its expected result; customAlert picks which popup menu is expected when
// an atom is held.
struct TDirectiveCase
{
    const char* name;
    QStringList arguments;
    const char* heldAtom; // the atom the instance holds, or null when it ends at once
    bool customAlert;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const TDirectiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class DirectiveTest : public TrayWindowTest, public ::testing::WithParamInterface<TDirectiveCase>
{
};

TEST_P(DirectiveTest, HoldsTheAtomAndShowsTheAlertOrEnds)
{
    const TDirectiveCase& c = GetParam();
    TfrmKGTrayNotifyMain* window = Start(c.arguments);
    // Ending case: the window asks to end exactly once, creates no atom, shows no balloon and
    // keeps the tray icon hidden.
    if (c.heldAtom == nullptr) {
        EXPECT_TRUE(window->EndRequested());
        EXPECT_EQ(fEndSignals, 1);
        EXPECT_EQ(window->AtomCreated(), 0);
        EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
        EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
        EXPECT_TRUE(window->TrayIcon->LastBalloon().Title.isEmpty());
        EXPECT_FALSE(window->TrayIcon->Visible());
        return;
    }
    // Held case: no end request, the named atom exists, the amber cycle runs, and the menu matches
    // the alert kind.
    EXPECT_FALSE(window->EndRequested());
    EXPECT_EQ(fEndSignals, 0);
    EXPECT_NE(window->AtomCreated(), 0);
    EXPECT_TRUE(GlobalAtomExists(QString::fromLatin1(c.heldAtom)));
    EXPECT_EQ(window->TrayIcon->IconList(), &window->ilQuickAmberCycle);
    EXPECT_EQ(window->TrayIcon->PopupMenu(),
              c.customAlert ? window->pmCustomMessage : window->pmDownloadandInstallUpdates);
    EXPECT_FALSE(window->TrayIcon->LastBalloon().Title.isEmpty());
}

// The cases show how the first argument is searched: case is ignored, text may come before a
// directive, later arguments are never read, and a directive at the start wins, while deeper
// inside the argument the download directive is preferred; so "x KGTN_CUSTOM:a|b
// KGTN_DOWNLOADUPDATE" gives the update alert, yet "KGTN_CUSTOM:Reminder|Run KGTN_DOWNLOADUPDATE
// tomorrow" gives the custom one.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DirectiveTest,
    ::testing::Values(
        TDirectiveCase{"NoArgument", {}, nullptr, false},
        TDirectiveCase{"EmptyArgument", {QString()}, nullptr, false},
        TDirectiveCase{"UnknownDirective", {QStringLiteral("KGTN_SOMETHINGELSE")}, nullptr, false},
        TDirectiveCase{
            "DownloadUpdate", {QStringLiteral("KGTN_DOWNLOADUPDATE")}, cUpdateAlertAtomName, false},
        TDirectiveCase{"LowerCaseAfterPrefix",
                       {QStringLiteral("prefix-kgtn_downloadupdate")},
                       cUpdateAlertAtomName,
                       false},
        TDirectiveCase{
            "MixedCaseCustom", {QStringLiteral("/Kgtn_Custom:Title|Body")}, cCustomAlertAtomName, true},
        TDirectiveCase{"OnlyTheFirstArgumentCounts",
                       {QStringLiteral("none"), QStringLiteral("KGTN_DOWNLOADUPDATE")},
                       nullptr,
                       false},
        TDirectiveCase{"DownloadWinsOverCustomInside",
                       {QStringLiteral("x KGTN_CUSTOM:a|b KGTN_DOWNLOADUPDATE")},
                       cUpdateAlertAtomName,
                       false},
        TDirectiveCase{"LeadingCustomWinsOverDownloadInItsText",
                       {QStringLiteral("KGTN_CUSTOM:Reminder|Run KGTN_DOWNLOADUPDATE tomorrow")},
                       cCustomAlertAtomName,
                       true},
        TDirectiveCase{"LeadingDownloadWinsInAnyCase",
                       {QStringLiteral("kgtn_downloadupdate KGTN_CUSTOM:a|b")},
                       cUpdateAlertAtomName,
                       false}),
    [](const ::testing::TestParamInfo<TDirectiveCase>& info) { return std::string(info.param.name); });

TEST_F(TrayWindowTest, AnAlertAlreadyOnScreenEndsTheNewInstanceButNotTheOtherDirective)
{
    // An atom already held stands for an update alert already on screen, so a new instance with
    // the same directive ends without creating its own atom.
    const quint16 other = GlobalAddAtom(cUpdateAtom);
    ASSERT_NE(other, 0);
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    EXPECT_TRUE(window->EndRequested());
    EXPECT_EQ(window->AtomCreated(), 0);
    // The foreign atom stays held across all three starts; each window is deleted before the next
    // Start opens a fresh one.
    delete window;

    // A leading directive is the one meant: its alert is up, so nothing else is shown.
    window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE KGTN_CUSTOM:Hello|World")});
    EXPECT_TRUE(window->EndRequested());
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
    delete window;

    // Found inside the argument, the first match falls through to the next directive when its
    // alert is up, and the update alert's atom does not suppress a custom alert.
    window = Start({QStringLiteral("/ KGTN_DOWNLOADUPDATE KGTN_CUSTOM:Hello|World")});
    EXPECT_FALSE(window->EndRequested());
    EXPECT_TRUE(GlobalAtomExists(cCustomAtom));
    // The custom text after the second directive still parses, with the part before the bar as the
    // title.
    EXPECT_EQ(window->CustomMessage.Title, QStringLiteral("Hello"));
    // Releases the atom added at the start so later tests see no alert on screen.
    DeleteGlobalAtom(other);
}

TEST_F(TrayWindowTest, UpdateOfferShowsTheOfferMenuAndTexts)
{
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    const TBalloonHint& balloon = window->TrayIcon->LastBalloon();
    EXPECT_EQ(balloon.Title, QStringLiteral("An update is available for Keel Guard."));
    EXPECT_EQ(balloon.Text,
              QStringLiteral(
                  "An important update for Keel Guard is available for download.  Click here for options."));
    EXPECT_EQ(balloon.Icon, TBalloonHintIcon::bitInfo);
    // The tray hint repeats the balloon title, and the balloon stays for 60 seconds.
    EXPECT_EQ(balloon.TimeoutSecs, 60);
    EXPECT_EQ(window->TrayIcon->Hint(), balloon.Title);
    // Captions come with the product name already filled in, and the progress option sits above
    // the separator.
    EXPECT_EQ(MenuCaptions(window->pmDownloadandInstallUpdates),
              (QStringList{"Show download progress", "-", "Ignore this alert",
                           "Download and install Keel Guard updates"}));
    EXPECT_EQ(window->pmDownloadandInstallUpdates->defaultAction(), window->actDownloadandinstallUpdates);
    EXPECT_TRUE(window->TrayIcon->Visible());
}

TEST_F(TrayWindowTest, PendingRestartOffersTheRestartInstead)
{
    // A pending reboot flag turns the update directive into a restart offer: warning icon, reboot
    // menu, and Ignore rather than Reboot Now as the default action.
    fRestart.RebootPending = true;
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    const TBalloonHint& balloon = window->TrayIcon->LastBalloon();
    EXPECT_EQ(window->TrayIcon->PopupMenu(), window->pmReboot);
    EXPECT_EQ(window->TrayIcon->IconList(), &window->ilQuickAmberCycle);
    EXPECT_EQ(balloon.Title, QStringLiteral("Keel Guard update is waiting for a restart"));
    EXPECT_EQ(balloon.Text,
              QStringLiteral("Your system needs to be restarted to complete an important update to "
                             "Keel Guard. Click here for options"));
    EXPECT_EQ(balloon.Icon, TBalloonHintIcon::bitWarning);
    EXPECT_EQ(balloon.TimeoutSecs, 60);
    EXPECT_EQ(MenuCaptions(window->pmReboot), (QStringList{"Reboot Now", "-", "Ignore this alert"}));
    EXPECT_EQ(window->pmReboot->defaultAction(), window->actIgnore);
}

TEST_F(TrayWindowTest, RestartQuestionOnScreenOffersNothing)
{
    // With the restart question on screen the window shows no balloon and no menu and falls back
    // to the dormant icon, even with a reboot pending, so the question outranks the flag.
    fRestart.QuestionShown = true;
    fRestart.RebootPending = true;
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    EXPECT_TRUE(window->TrayIcon->LastBalloon().Title.isEmpty());
    EXPECT_EQ(window->TrayIcon->PopupMenu(), nullptr);
    EXPECT_EQ(window->TrayIcon->IconList(), &window->ilDormant);
}

// Machine state to set up and what TovraWebUpdate should read from it: rebootFlag comes from the
// run-once value, and displaying comes from the question atom.
struct TRestartStateCase
{
    const char* name;
    const char* runOnceValue; // written under the machine's run-once key, or null
    bool questionAtom;
    bool rebootFlag;
    bool displaying;
};

void PrintTo(const TRestartStateCase& c, std::ostream* os)
{
    *os << c.name;
}

class RestartStateTest : public ::testing::TestWithParam<TRestartStateCase>
{
};

TEST_P(RestartStateTest, ReadsTheMarkerAndTheQuestionAtom)
{
    const TRestartStateCase& c = GetParam();
    // The value's data is a placeholder; only its name decides the flag, as the OtherValue case
    // shows.
    if (c.runOnceValue != nullptr) {
        ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, QString::fromLatin1(cRunOnceKey), false,
                                        QString::fromLatin1(c.runOnceValue), QStringLiteral("x")));
    }
    quint16 atom = 0;
    if (c.questionAtom)
        atom = GlobalAddAtom(QString::fromLatin1(cRestartQuestionAtomName));
    TovraWebUpdate state;
    // The flag is read only under the configured value name.
    state.RebootValueName = QString::fromLatin1(cRebootValueName);
    EXPECT_EQ(state.RegistryRebootFlag(), c.rebootFlag);
    EXPECT_EQ(state.DisplayingRebootMessage(), c.displaying);
    // A default-constructed object has no value name set and reports no flag, even when the marker
    // exists.
    EXPECT_FALSE(TovraWebUpdate().RegistryRebootFlag());
    DeleteGlobalAtom(atom);
}

// Only a value whose name matches the reboot value raises the flag, and the question atom alone
// sets displaying, whatever the registry holds.
INSTANTIATE_TEST_SUITE_P(
    Machine, RestartStateTest,
    ::testing::Values(TRestartStateCase{"Nothing", nullptr, false, false, false},
                      TRestartStateCase{"Marker", "ovra WebUpdate Reboot", false, true, false},
                      TRestartStateCase{"OtherValue", "Something else", false, false, false},
                      TRestartStateCase{"Question", nullptr, true, false, true}),
    [](const ::testing::TestParamInfo<TRestartStateCase>& info) { return std::string(info.param.name); });

TEST_F(TrayWindowTest, MarkerInTheMachineHiveGivesTheRestartAlert)
{
    // Here the context keeps the restart state that Context supplies, and the marker written under
    // the machine hive is enough to switch the alert to the reboot menu.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, QString::fromLatin1(cRunOnceKey), false,
                                    QString::fromLatin1(cRebootValueName), QStringLiteral("1")));
    TTrayNotifyContext context = Context({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    context.ConfigureWebUpdate = OfflineWebUpdate;
    TfrmKGTrayNotifyMain* window = Open(context);
    EXPECT_EQ(window->TrayIcon->PopupMenu(), window->pmReboot);
}

// Registry values to store under the tray options key, and the check states expected after start;
// the two "no" values appear inverted in the show actions.
struct TOptionsCase
{
    const char* name;
    int noCritical; // -1: value absent
    int noNonCritical;
    int showProgress;
    bool criticalChecked;
    bool nonCriticalChecked;
    bool progressChecked;
};

void PrintTo(const TOptionsCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoredOptionsTest : public TrayWindowTest, public ::testing::WithParamInterface<TOptionsCase>
{
};

TEST_P(StoredOptionsTest, LoadIntoTheCheckActions)
{
    const TOptionsCase& c = GetParam();
    // Writes nothing for a negative value, which leaves the option absent so its default applies.
    const auto write = [](const char* name, int value) {
        if (value >= 0) {
            ASSERT_TRUE(RegistryWriteInteger(HKEY_CURRENT_USER, cOptionsKey, false, QString::fromLatin1(name),
                                             value));
        }
    };
    write(cTrayValueNoCriticalAlerts, c.noCritical);
    write(cTrayValueNoNonCriticalAlerts, c.noNonCritical);
    write(cTrayValueShowDownloadProgress, c.showProgress);
    // An empty command line ends the instance at once, yet the options are still loaded.
    TfrmKGTrayNotifyMain* window = Start({});
    EXPECT_EQ(window->actShowCrticalAlerts->isChecked(), c.criticalChecked);
    EXPECT_EQ(window->actShowNonCriticalAlerts->isChecked(), c.nonCriticalChecked);
    EXPECT_EQ(window->actShowDownloadProgress->isChecked(), c.progressChecked);
    // Recorded at every start, also one that ends at once.
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, cOptionsKey, false,
                                 QString::fromLatin1(cTrayValueProgramPath), QString()),
              QStringLiteral("/opt/keelguard/bin/KGTrayNotify"));
}

// With nothing stored, both alert kinds show and progress stays off; a nonzero "no" value clears
// the matching show action, while a stored zero leaves it checked, as in NoGeneralAlerts.
INSTANTIATE_TEST_SUITE_P(Registry, StoredOptionsTest,
                         ::testing::Values(TOptionsCase{"AllAbsent", -1, -1, -1, true, true, false},
                                           TOptionsCase{"NoImportantAlerts", 1, -1, -1, false, true, false},
                                           TOptionsCase{"NoGeneralAlerts", 0, 1, -1, true, false, false},
                                           TOptionsCase{"ShowProgress", -1, -1, 1, true, true, true}),
                         [](const ::testing::TestParamInfo<TOptionsCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrayWindowTest, TogglingDownloadProgressStoresIt)
{
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    const QString name = QString::fromLatin1(cTrayValueShowDownloadProgress);
    // Each trigger flips the checked state and stores it, so the first stores true and the second
    // stores false rather than removing the value.
    window->actShowDownloadProgress->trigger();
    EXPECT_TRUE(RegistryReadBool(HKEY_CURRENT_USER, cOptionsKey, false, name, false));
    window->actShowDownloadProgress->trigger();
    EXPECT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, cOptionsKey, false, name));
    EXPECT_FALSE(RegistryReadBool(HKEY_CURRENT_USER, cOptionsKey, false, name, true));
}

TEST_F(TrayWindowTest, CaptionsCarryTheProductName)
{
    TfrmKGTrayNotifyMain* window = Start({});
    // No caption keeps a %s placeholder, so the product name was put into every action in
    // ActionList1.
    for (const QAction* action : window->ActionList1)
        EXPECT_FALSE(action->text().contains(QStringLiteral("%s"))) << action->objectName().toStdString();
    EXPECT_EQ(window->actInstallWaitingUpdates->text(), QStringLiteral("Install Keel Guard updates"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tune Forge Tray Notifyer"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(MenuCaptions(window->pmInstallWaitingUpdates),
              (QStringList{"Notify me when updates are available", "-", "Ignore this alert",
                           "Install Keel Guard updates"}));
    EXPECT_EQ(MenuCaptions(window->pmCancelDownloadandInstallUpdates), QStringList{"Cancel update process"});
    // The show timer is idle after start, with its interval set to 3600000 ms, one hour.
    EXPECT_FALSE(window->tmShow->isActive());
    EXPECT_EQ(window->tmShow->interval(), 3600000);
}

// Every menu choice that ends the alert goes through the one closing sequence.
class ClosingTest : public TrayWindowTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(ClosingTest, DeletesTheAtomAndFreesTheWindow)
{
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    ASSERT_TRUE(GlobalAtomExists(cUpdateAtom));
    // The action is looked up by object name, so renaming any listed action makes the ASSERT fail
    // instead of skipping the case.
    QAction* action = window->findChild<QAction*>(QString::fromLatin1(GetParam()));
    ASSERT_NE(action, nullptr);
    EXPECT_FALSE(window->ShutdownEvent().IsSet());
    // Nobody answers the update check here: the download choice tells so before the tray closes.
    QTimer acknowledge;
    // trigger does not return while the failure dialog is up, so this timer clicks its OK from
    // inside trigger's event loop, every 50 ms.
    QObject::connect(&acknowledge, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* failed = qobject_cast<TfrmUpdateFailed*>(widget); failed && failed->isVisible())
                failed->btOK->click();
        }
    });
    acknowledge.start(50);
    action->trigger();
    acknowledge.stop();
    // Shutdown is signalled and the atom is deleted by the time trigger returns, while the window
    // is freed later, hence the wait on the guarded pointer.
    EXPECT_TRUE(window->ShutdownEvent().IsSet());
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
    EXPECT_EQ(window->AtomCreated(), 0);
    EXPECT_TRUE(WaitFor([this]() { return fWindow.isNull(); }));
}

INSTANTIATE_TEST_SUITE_P(Actions, ClosingTest,
                         ::testing::Values("actIgnore", "actDownloadandinstallUpdates", "actReboot",
                                           "actCancelDownloadandInstallUpdates"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(TrayWindowTest, MessagesPostedFromAnotherThreadReachTheWindow)
{
    // An unknown directive leaves no balloon, so any balloon seen afterwards comes from the posted
    // message.
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_SOMETHINGELSE")});
    ASSERT_TRUE(window->TrayIcon->LastBalloon().Title.isEmpty());
    // PostMessage is called from a plain std::thread, so the request reaches the window only
    // through its event queue, and the balloon appears only once events are processed.
    std::thread poster([window]() { TfrmKGTrayNotifyMain::PostMessage(window, cWMDoDownloadUpdate); });
    poster.join();
    EXPECT_TRUE(WaitFor([window]() { return !window->TrayIcon->LastBalloon().Title.isEmpty(); }));
    EXPECT_EQ(window->TrayIcon->PopupMenu(), window->pmDownloadandInstallUpdates);
}

TEST_F(TrayWindowTest, BalloonClickOpensTheCurrentMenuOnceOrNothing)
{
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    QMenu* menu = window->pmDownloadandInstallUpdates;
    ASSERT_FALSE(menu->isVisible());
    // Two clicks in a row still open the menu only once, and only after a delay, never within the
    // emit itself.
    emit window->TrayIcon->BalloonHintClicked();
    emit window->TrayIcon->BalloonHintClicked();
    EXPECT_FALSE(menu->isVisible()); // not before the delay
    EXPECT_TRUE(WaitFor([menu]() { return menu->isVisible(); }));
    menu->hide();

    // With no current popup menu a click opens nothing; the check comes after 400 ms of processed
    // events.
    window->TrayIcon->SetPopupMenu(nullptr);
    emit window->TrayIcon->BalloonHintClicked();
    ProcessEventsFor(400);
    EXPECT_FALSE(menu->isVisible());
}

TEST(TrayIconTest, CyclesThroughTheWholeListAndWraps)
{
    const TovraImageList busy = TovraImageList::FromResource(QStringLiteral("ilBusy"), 20);
    ASSERT_EQ(busy.Count(), 20);
    ASSERT_EQ(TovraImageList::FromResource(QStringLiteral("ilQuickAmberCycle"), 20).Count(), 20);
    const TovraImageList dormant = TovraImageList::FromResource(QStringLiteral("ilDormant"), 1);
    ASSERT_EQ(dormant.Count(), 1);
    EXPECT_FALSE(busy.Image(19).pixmap(16, 16).isNull());
    EXPECT_FALSE(busy.Image(0).pixmap(32, 32).isNull());
    // A missing resource gives an empty list rather than a partial one.
    EXPECT_EQ(TovraImageList::FromResource(QStringLiteral("ilMissing"), 3).Count(), 0);

    TovraTrayIcon icon;
    icon.SetIconList(&busy);
    icon.SetCycleInterval(10);
    icon.SetCycleIcons(true);
    QList<int> seen;
    // IconCycled reports each new index; starting from 0, the 21 indices seen are 1 to 19, then 0,
    // then 1, so the list wraps after its last image.
    QObject::connect(&icon, &TovraTrayIcon::IconCycled, [&seen](int index) { seen.append(index); });
    ASSERT_TRUE(WaitFor([&seen]() { return seen.size() >= 21; }));
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(seen.at(i), (i + 1) % 20);
    // Switching to a one-image list resets the index to 0 so it stays in range.
    icon.SetIconList(&dormant);
    EXPECT_EQ(icon.IconIndex(), 0);
}

// Custom text and the message it should give; fits tells whether the layout
// Title|Body[|Timeout[|Hint[|Action]]] is accepted, and the other fields are the result.
struct TCustomCase
{
    const char* name;
    const char* text;
    bool fits;
    const char* title;
    const char* body;
    int timeout;
    const char* hint;
    const char* action;
};

void PrintTo(const TCustomCase& c, std::ostream* os)
{
    *os << c.name;
}

class CustomLayoutTest : public ::testing::TestWithParam<TCustomCase>
{
};

TEST_P(CustomLayoutTest, FillsTheMessageOrFallsBackToPlain)
{
    const TCustomCase& c = GetParam();
    TCustomTFTNMessage parsed;
    // The parser only reports whether the text fits; the message is built from a lowercase
    // directive with text before it, so the prefix is found whatever its case.
    EXPECT_EQ(ParseCustomMessageText(QString::fromUtf8(c.text), parsed), c.fits);
    const TCustomTFTNMessage message =
        CustomMessageFromDirective(QStringLiteral("x-kgtn_custom:") + QString::fromUtf8(c.text));
    EXPECT_EQ(message.Title, QString::fromUtf8(c.title));
    EXPECT_EQ(message.Body, QString::fromUtf8(c.body));
    EXPECT_EQ(message.Timeout, c.timeout);
    EXPECT_EQ(message.TrayHint, QString::fromUtf8(c.hint));
    EXPECT_EQ(message.ActionCaption, QString::fromUtf8(c.action));
}

// Rejected text becomes a plain alert with the product name as title, the whole text as body and a
// 60-second timeout. Accepted text needs a non-blank title and at most five fields, and its
// timeout must be a number between 1 and 86400. The only escapes allowed are \|, \n and \\. An
// empty or missing hint falls back to the title, and an empty or missing timeout falls back to 60.
INSTANTIATE_TEST_SUITE_P(
    Layout, CustomLayoutTest,
    ::testing::Values(
        TCustomCase{"Full", "Scan done|No threats found.|30|Keel Guard scan|Open report", true, "Scan done",
                    "No threats found.", 30, "Keel Guard scan", "Open report"},
        TCustomCase{"TitleAndBody", "Title|Body", true, "Title", "Body", 60, "Title", ""},
        TCustomCase{"EmptyOptionals", "Title|Body|||", true, "Title", "Body", 60, "Title", ""},
        TCustomCase{"EmptyBody", "Title|", true, "Title", "", 60, "Title", ""},
        TCustomCase{"Escapes", "A\\|B|line1\\nline2 \\\\ end|5", true, "A|B", "line1\nline2 \\ end", 5, "A|B",
                    ""},
        TCustomCase{"Unicode", "Überprüfung|Fertig ✓", true, "Überprüfung", "Fertig ✓", 60, "Überprüfung",
                    ""},
        TCustomCase{"NoBar", "Just some words", false, "Keel Guard", "Just some words", 60, "Keel Guard", ""},
        TCustomCase{"Empty", "", false, "Keel Guard", "", 60, "Keel Guard", ""},
        TCustomCase{"EmptyTitle", " |Body", false, "Keel Guard", " |Body", 60, "Keel Guard", ""},
        TCustomCase{"TooManyFields", "a|b|1|c|d|e", false, "Keel Guard", "a|b|1|c|d|e", 60, "Keel Guard", ""},
        TCustomCase{"TimeoutNotANumber", "a|b|soon", false, "Keel Guard", "a|b|soon", 60, "Keel Guard", ""},
        TCustomCase{"TimeoutZero", "a|b|0", false, "Keel Guard", "a|b|0", 60, "Keel Guard", ""},
        TCustomCase{"TimeoutTooLarge", "a|b|86401", false, "Keel Guard", "a|b|86401", 60, "Keel Guard", ""},
        TCustomCase{"TimeoutOverflow", "a|b|99999999999999999999", false, "Keel Guard",
                    "a|b|99999999999999999999", 60, "Keel Guard", ""},
        TCustomCase{"UnknownEscape", "a|b\\t", false, "Keel Guard", "a|b\\t", 60, "Keel Guard", ""},
        TCustomCase{"DanglingEscape", "a|b\\", false, "Keel Guard", "a|b\\", 60, "Keel Guard", ""}),
    [](const ::testing::TestParamInfo<TCustomCase>& info) { return std::string(info.param.name); });

TEST_F(TrayWindowTest, CustomAlertShowsItsPartsAndItsAction)
{
    TfrmKGTrayNotifyMain* window =
        Start({QStringLiteral("KGTN_CUSTOM:Scan done|<b>No</b> threats|30|Keel Guard scan|Save & close")});
    const TBalloonHint& balloon = window->TrayIcon->LastBalloon();
    EXPECT_EQ(balloon.Title, QStringLiteral("Scan done"));
    // Another program's text reaches the alert path as it stands; each path keeps it plain.
    EXPECT_EQ(balloon.Text, QStringLiteral("<b>No</b> threats"));
    EXPECT_EQ(balloon.TimeoutSecs, 30);
    EXPECT_EQ(window->TrayIcon->Hint(), QStringLiteral("Keel Guard scan"));
    // The ampersand in the action caption is doubled so the menu shows it as text instead of a
    // shortcut marker.
    EXPECT_EQ(MenuCaptions(window->pmCustomMessage),
              (QStringList{"Save && close", "-", "Ignore this alert"}));
    EXPECT_EQ(window->pmCustomMessage->defaultAction(), window->actCustomAction);
    // The custom action also ends the alert: the atom is deleted and the window freed.
    window->actCustomAction->trigger();
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
    EXPECT_TRUE(WaitFor([this]() { return fWindow.isNull(); }));
}

TEST_F(TrayWindowTest, CustomAlertWithoutActionAndItsTimeOut)
{
    // A timeout of 1 second closes the alert without any choice; the wait allows up to 10000 ms,
    // and the atom is gone afterwards.
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_CUSTOM:Short|Goes away soon|1")});
    EXPECT_EQ(MenuCaptions(window->pmCustomMessage), QStringList{"Ignore this alert"});
    EXPECT_TRUE(GlobalAtomExists(cCustomAtom));
    EXPECT_TRUE(WaitFor([this]() { return fWindow.isNull(); }, 10000));
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
}

TEST_F(TrayWindowTest, PlainCustomAlertForTextOutsideTheLayout)
{
    // The text has no bar, so it falls back to a plain alert with the default title, a 60-second
    // timeout and the custom action hidden.
    TfrmKGTrayNotifyMain* window = Start({QStringLiteral("KGTN_CUSTOM:Your licence ends in 3 days")});
    EXPECT_EQ(window->TrayIcon->LastBalloon().Title, QStringLiteral("Keel Guard"));
    EXPECT_EQ(window->TrayIcon->LastBalloon().Text, QStringLiteral("Your licence ends in 3 days"));
    EXPECT_EQ(window->TrayIcon->LastBalloon().TimeoutSecs, 60);
    EXPECT_FALSE(window->actCustomAction->isVisible());
}

} // namespace
