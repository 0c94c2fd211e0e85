#include "avengine/ovraClamEngine.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/NamedObjects.h"
#include "scanrunner/KGSysAnalyzerMain.h"
#include "tests/TestPaths.h"
#include "tests/scanrunner/ScanRunnerSetup.h"
#include "tests/services/SettingsBus.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>
#include <vector>

// KGSysAnalyzer as the product runs it: a real full-system scan of a "drive" (a folder the private
// mount table names) on a private X display whose work area leaves a 24-pixel taskbar at the
// bottom, with the settings server on a private bus.

namespace {

using kg::test::TSample;

constexpr int cTaskbarTop = 768 - 24;

class ScanRunnerRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString error = fDisplay.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_TRUE(fBus.Started());
        ASSERT_TRUE(fBus.StartServer());
        kg::test::InstallProductForScans();
    }

    void TearDown() override
    {
        // A name that is not UTF-8 has no QString form, so the root's own clean-up cannot remove
        // the sample or its quarantined copy; rm works on the bytes.
        const QString root = QFile::decodeName(qgetenv("KG_PLATFORM_ROOT"));
        QProcess::execute(QStringLiteral("rm"),
                          {QStringLiteral("-rf"), kg::test::DriveFolder(),
                           root + QStringLiteral("/var/lib/ovra/Keel Guard/Quarantined")});
    }

    // The viewable windows of the run; every one seen is remembered.
    void Watch(qint64 pid)
    {
        for (const auto& window : fDisplay.ProcessWindows(pid))
            fSeen[window.Id] = window.Geometry;
    }

    // By the native name: one sample's name is not UTF-8, so it has no QString form.
    static bool Intact(const TSample& sample)
    {
        FILE* file = std::fopen(sample.Path.constData(), "rb");
        if (file == nullptr)
            return false;
        QByteArray content(sample.Content.size() + 1, '\0');
        const size_t read = std::fread(content.data(), 1, size_t(content.size()), file);
        std::fclose(file);
        return content.left(qsizetype(read)) == sample.Content;
    }

    static bool Exists(const TSample& sample) { return ::access(sample.Path.constData(), F_OK) == 0; }

    static bool MarkerHeld() { return WaitNamedEvent(QString::fromLatin1(cRunningMarker), 0); }

    kg::test::TTrayDisplay fDisplay{false};
    kg::test::TPrivateSettingsBus fBus;
    std::map<unsigned long, QRect> fSeen;
};

TEST_F(ScanRunnerRun, QuarantinesWhatItFindsInItsWindowAboveTheTaskbar)
{
    const QString drive = kg::test::DriveFolder();
    const QList<TSample> samples = kg::test::WriteSampleTree(drive + QStringLiteral("/samples"));
    kg::test::WriteCleanFiles(drive + QStringLiteral("/tidy"), 600);
    const QString letter = drive + QStringLiteral("/tidy/part000/note0.txt");
    const QByteArray letterBytes = kg::test::ReadFile(letter);

    auto process = kg::test::StartScanRunner();
    const qint64 pid = process->processId();
    bool shot = false;
    const int code = kg::test::WaitForScanRunner(*process, [&] {
        Watch(pid);
        // Once the first finding is in the quarantine the window shows the walk of the drive.
        if (!shot && !fSeen.empty() && !Exists(samples.front())) {
            shot =
                fDisplay.Grab(QRect(1024 - 300, cTaskbarTop - 160, 300, 184))
                    .save(kg::test::ArtefactPath(QStringLiteral("scanrunner/progress-window-mid-scan.png")));
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shot);

    // One window: the progress window in the lower right, its bottom edge one pixel above the
    // taskbar. The hidden main form was never mapped.
    ASSERT_EQ(fSeen.size(), 1u);
    const QRect window = fSeen.begin()->second;
    EXPECT_EQ(window.size(), QSize(270, 138));
    EXPECT_EQ(window.x() + window.width(), 1024 - 1);
    EXPECT_EQ(window.y() + window.height(), cTaskbarTop - 1);

    for (const TSample& sample : samples)
        EXPECT_FALSE(Exists(sample)) << sample.Path.toStdString();
    EXPECT_EQ(kg::test::ReadFile(letter), letterBytes);
    const QStringList quarantine = kg::test::QuarantineList();
    EXPECT_EQ(quarantine.size(), samples.size()) << quarantine.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(quarantine.join(QLatin1Char('\n')).contains(drive + QStringLiteral("/samples/two.zip")));
    // One history row per detection: two.zip holds two infected members.
    const int detections = int(samples.size()) + 1;
    const QStringList history = kg::test::HistoryLines();
    EXPECT_EQ(history.filter(QStringLiteral("\tQuarantined")).size(), detections)
        << history.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(
        history.filter(QRegularExpression(QStringLiteral("^scan .*, %1 infected$").arg(detections))).size(),
        1)
        << history.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(MarkerHeld());
}

// How a cancel reaches the run while it scans the tree.
enum class TCancelBy
{
    cbEvent,
    cbButton,
    cbSignal,
};

class ScanRunnerCancel : public ScanRunnerRun, public ::testing::WithParamInterface<TCancelBy>
{
};

TEST_P(ScanRunnerCancel, StopsTheScanMidwayWithNothingLost)
{
    // The walk goes in name order: "a-first" is done long before "z-last".
    const QString drive = kg::test::DriveFolder();
    const QList<TSample> first = kg::test::WriteSampleTree(drive + QStringLiteral("/a-first"));
    kg::test::WriteCleanFiles(drive + QStringLiteral("/m-middle"), 4000);
    const QList<TSample> last = kg::test::WriteSampleTree(drive + QStringLiteral("/z-last"));
    kg::platform::TNamedEvent cancel(QString::fromLatin1(cCancelEvent));
    ASSERT_TRUE(cancel.IsValid());

    auto process = kg::test::StartScanRunner();
    const qint64 pid = process->processId();
    bool cancelled = false;
    const int code = kg::test::WaitForScanRunner(*process, [&] {
        Watch(pid);
        if (cancelled || Exists(first.front()) || fSeen.empty())
            return;
        cancelled = true;
        if (GetParam() == TCancelBy::cbEvent) {
            cancel.Set();
            return;
        }
        if (GetParam() == TCancelBy::cbSignal) {
            ::kill(pid_t(pid), SIGTERM);
            return;
        }
        // The Cancel button at its design place: 8 pixels left of Hide, both on the bar's right.
        const QRect window = fSeen.begin()->second;
        const QPoint button = window.topLeft() + QPoint(69 + 37, 101 + 11);
        EXPECT_TRUE(
            kg::test::XdoTool({QStringLiteral("mousemove"), QString::number(button.x()),
                               QString::number(button.y()), QStringLiteral("click"), QStringLiteral("1")}));
    });
    cancel.Reset();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(code, 1);

    // Every sample is either where it was, unchanged, or gone and in the quarantine; the last
    // folder was never reached.
    const QString quarantine = kg::test::QuarantineList().join(QLatin1Char('\n'));
    int quarantined = 0;
    for (const TSample& sample : first + last) {
        if (Exists(sample)) {
            EXPECT_TRUE(Intact(sample)) << sample.Path.toStdString();
        } else {
            ++quarantined;
            if (sample.Path.contains("eicar.com")) {
                EXPECT_TRUE(quarantine.contains(QFile::decodeName(sample.Path))) << quarantine.toStdString();
            }
        }
    }
    EXPECT_GE(quarantined, 1);
    EXPECT_EQ(quarantine.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), quarantined);
    for (const TSample& sample : last)
        EXPECT_TRUE(Intact(sample)) << sample.Path.toStdString();
    EXPECT_FALSE(MarkerHeld());
}

INSTANTIATE_TEST_SUITE_P(Ways, ScanRunnerCancel,
                         ::testing::Values(TCancelBy::cbEvent, TCancelBy::cbButton, TCancelBy::cbSignal),
                         [](const auto& info) {
                             switch (info.param) {
                             case TCancelBy::cbEvent:
                                 return std::string("CancelEvent");
                             case TCancelBy::cbButton:
                                 return std::string("CancelButton");
                             default:
                                 return std::string("Sigterm");
                             }
                         });

TEST_F(ScanRunnerRun, CancelEventBeforeTheWindowEndsTheRunWithOne)
{
    kg::test::WriteSampleTree(kg::test::DriveFolder());
    kg::platform::TNamedEvent cancel(QString::fromLatin1(cCancelEvent));
    ASSERT_TRUE(cancel.Set());
    auto process = kg::test::StartScanRunner();
    EXPECT_EQ(kg::test::WaitForScanRunner(*process), 1);
    cancel.Reset();
    EXPECT_FALSE(MarkerHeld());
}

TEST_F(ScanRunnerRun, BackgroundCareOffShowsNothingAndEndsWithZero)
{
    const QList<TSample> samples = kg::test::WriteSampleTree(kg::test::DriveFolder());
    kg::test::SetSetting(QStringLiteral("background"), QStringLiteral("amenabled"), QStringLiteral("false"));
    auto process = kg::test::StartScanRunner();
    const qint64 pid = process->processId();
    EXPECT_EQ(kg::test::WaitForScanRunner(*process, [&] { Watch(pid); }), 0);
    EXPECT_TRUE(fSeen.empty());
    for (const TSample& sample : samples)
        EXPECT_TRUE(Intact(sample)) << sample.Path.toStdString();
}

TEST_F(ScanRunnerRun, AKilledRunLeavesNoMarkerBehind)
{
    kg::test::WriteCleanFiles(kg::test::DriveFolder(), 3000);
    auto process = kg::test::StartScanRunner();
    const qint64 pid = process->processId();
    const int code = kg::test::WaitForScanRunner(*process, [&] {
        Watch(pid);
        if (!fSeen.empty())
            ::kill(pid_t(pid), SIGKILL);
    });
    EXPECT_EQ(code, -3);
    EXPECT_FALSE(MarkerHeld());
    // The next start is accepted: with background care off it ends with 0 rather than 255.
    kg::test::SetSetting(QStringLiteral("background"), QStringLiteral("amenabled"), QStringLiteral("false"));
    auto next = kg::test::StartScanRunner();
    EXPECT_EQ(kg::test::WaitForScanRunner(*next), 0);
}

TEST_F(ScanRunnerRun, OfFiftyStartsAtOnceExactlyOneScans)
{
    const QList<TSample> samples =
        kg::test::WriteSampleTree(kg::test::DriveFolder() + QStringLiteral("/samples"));
    kg::test::WriteCleanFiles(kg::test::DriveFolder() + QStringLiteral("/clean"), 1500);
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 50; ++i)
        starts.push_back(kg::test::StartScanRunner());
    // The refused starts end while the one that scans still runs.
    std::vector<int> codes(starts.size(), -4);
    std::vector<int> order;
    QElapsedTimer timer;
    timer.start();
    while (order.size() < starts.size() && timer.elapsed() < 180000) {
        for (size_t i = 0; i < starts.size(); ++i) {
            if (codes[i] != -4)
                continue;
            starts[i]->waitForFinished(10);
            if (starts[i]->state() == QProcess::NotRunning) {
                codes[i] = starts[i]->exitStatus() == QProcess::NormalExit ? starts[i]->exitCode() : -3;
                order.push_back(int(i));
            }
        }
    }
    ASSERT_EQ(order.size(), starts.size());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 255), 49);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(codes[size_t(order.back())], 0);
    EXPECT_EQ(kg::test::QuarantineList().size(), samples.size());
    EXPECT_FALSE(MarkerHeld());
}

TEST_F(ScanRunnerRun, DefinitionsThatCannotBeLoadedAreReportedAndEndTheRunCleanly)
{
    // Garbage in place of the signatures; the error goes to standard error on the platforms where
    // nobody sees a window, and the progress window that was fading in goes away with the run.
    const QDir definitions(EngineDefinitionsFolder());
    for (const QString& name : definitions.entryList(QDir::Files))
        ASSERT_TRUE(QFile::remove(definitions.filePath(name)));
    kg::test::WriteFile(definitions.filePath(QStringLiteral("garbage.ndb")),
                        QByteArray("\x01\x02 no signature\n"));
    for (const char* platform : {"offscreen", "minimal"}) {
        SCOPED_TRACE(platform);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platform));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KG_BIN_DIR "/KGSysAnalyzer"), {});
        ASSERT_TRUE(process.waitForFinished(60000));
        const QByteArray errors = process.readAllStandardError();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
        EXPECT_TRUE(errors.contains("KGSysAnalyzer: ")) << errors.toStdString();
        EXPECT_FALSE(MarkerHeld());
    }
}

TEST_F(ScanRunnerRun, AToolThatCannotBeCreatedIsReportedAndEndsTheRun)
{
    // No bus for the settings server: the report is a message box, and the run ends once it is
    // dismissed.
    qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    auto process = kg::test::StartScanRunner();
    const qint64 pid = process->processId();
    bool dismissed = false;
    const int code = kg::test::WaitForScanRunner(
        *process,
        [&] {
            const auto windows = fDisplay.ProcessWindows(pid);
            if (dismissed || windows.isEmpty())
                return;
            QThread::msleep(300);
            const QRect box = windows.front().Geometry;
            fDisplay.Grab(box).save(kg::test::ArtefactPath(QStringLiteral("scanrunner/tool-error.png")));
            dismissed = kg::test::XdoTool({QStringLiteral("mousemove"), QString::number(box.center().x()),
                                           QString::number(box.center().y()), QStringLiteral("key"),
                                           QStringLiteral("Return")});
            EXPECT_NE(box.size(), QSize(270, 138)) << "the progress window, not the message box";
        },
        60000);
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(MarkerHeld());
    EXPECT_TRUE(kg::test::ReadFile(GetLogFilePath(QStringLiteral("Common.log")))
                    .contains("KGSysAnalyzer: the anti-virus tool could not be created"));
}

} // namespace
