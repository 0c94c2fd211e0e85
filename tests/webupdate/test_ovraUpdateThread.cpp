/*
 * Exercises TovraUpdateThread end to end against a local TTestHttpServer, or a TFakeHttpClient
 * made by a factory, that serves a 100000-byte pattern file, injects faults and records each
 * request. Each case builds a thread through MakeThread and runs it with RunToEnd. The thread's
 * callbacks and the TLinesRecorder gather progress text, log lines and counters into fixture
 * fields. The case then checks the result file, its digests, the log and the "method range" list
 * that RequestLines builds. Parameterised suites cover fresh downloads, resumes from partial
 * files, hostile or failing servers and stale partials, and the closing tests check size text and
 * TMD5FileStream digests.
 */
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/FakeHttpClient.h"
#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraUpdateThread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <cctype>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>

using kg::test::ReadFile;
using kg::test::TTestHttpServer;
using kg::test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

// Size of the served pattern file: 100000 / 1024 gives the "97.66 KB" of the last progress text.
constexpr qint64 kFileSize = 100000;

// Collects every line the thread reports, in order, so tests can compare the whole log with
// ElementsAre or Contains.
class TLinesRecorder final : public IDownloadManagerNotify
{
public:
    void DownloadManagerNotify(const QString& line) override { Lines.append(line); }
    QStringList Lines;
};

// Lower-case hex SHA-1, the form ExpectedSHA1 is given in and the form AdditionalInfo quotes back
// in the digest failure text.
QByteArray Sha1Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// Each case gets its own temporary folder with a serve subfolder for the server and a work
// subfolder for the thread's files, so a partial file from one case never reaches another.
class UpdateThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(kg::platform::TempFolder());
        // The XXXXXX template makes the name unique, and the QTemporaryDir removes the folder when
        // the fixture ends.
        fCaseDir = std::make_unique<QTemporaryDir>(kg::platform::TempFolder() + "/case-XXXXXX");
        fServeFolder = fCaseDir->path() + "/serve";
        fWorkFolder = fCaseDir->path() + "/work";
        QDir().mkpath(fServeFolder);
        QDir().mkpath(fWorkFolder);
        kg::test::WritePatternFile(fServeFolder + "/file.bin", kFileSize);
        // Kept in memory as the reference for every downloaded file and digest.
        fContent = ReadFile(fServeFolder + "/file.bin");
        fServer = std::make_unique<TTestHttpServer>(fServeFolder);
        // Ends the case in SetUp when the server did not start, instead of failing later on every
        // request.
        ASSERT_TRUE(fServer->Started());
    }

    // Builds a thread aimed at one path of the server, with the pattern file's size and SHA-1,
    // three passes, short pauses, the recorder as log sink and callbacks that feed the fixture's
    // counters. Tests then change single fields before RunToEnd. A factory is passed only to
    // replace the server with a fake client.
    std::unique_ptr<TovraUpdateThread> MakeThread(const QString& path = "/file.bin",
                                                  THttpClientFactory factory = THttpClientFactory())
    {
        auto thread = std::make_unique<TovraUpdateThread>(true, QString(), QString(), std::move(factory));
        thread->DownloadURL = fServer->Url(path);
        thread->DownloadedFile = fWorkFolder + "/file.bin.tmp";
        thread->DownloadFileName = "file.bin";
        thread->DownloadSize = kFileSize;
        thread->ExpectedSHA1 = Sha1Hex(fContent);
        thread->RepeatTimes = 3;
        thread->RetryPauseMs = 20;
        thread->ReadTimeoutMs = 2000;
        thread->DMN = &fLines;
        // Every progress report must be in percent, so max is checked on each call. The last
        // position and resume position are kept for the assertions.
        thread->OnProgress = [this](TovraUpdateThread*, int position, int resumePosition, int max, qint64,
                                    qint64, const QString& message) {
            fProgress.append(message);
            fLastPosition = position;
            fLastResumePosition = resumePosition;
            EXPECT_EQ(max, 100);
        };
        thread->OnUpdateRetry = [this](TovraUpdateThread*) { ++fRetries; };
        thread->OnUpdateCanNotConnect = [this](TovraUpdateThread*) { ++fCanNotConnect; };
        thread->OnUpdateConnected = [this](TovraUpdateThread*) { ++fConnected; };
        thread->OnDownloadHostChanged = [this](TovraUpdateThread*, const QString& host) { fHost = host; };
        return thread;
    }

    // Runs the body to its end while this (main) thread serves its synchronised calls.
    static void RunToEnd(TovraUpdateThread& thread)
    {
        QEventLoop loop;
        // Connected before Resume so that a body which ends at once still quits the loop. wait
        // then joins the thread once finished has been seen.
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.Resume();
        loop.exec();
        thread.wait();
    }

    // Turns each recorded request into "method range" from fields 0 and 2 of the server's JSON
    // entry, e.g. "HEAD " for an unranged request and "GET bytes=40000-" for a resume.
    QStringList RequestLines()
    {
        QStringList result;
        for (const auto& entry : fServer->Requests()) {
            const QJsonArray request = entry.toArray();
            result.append(request[0].toString() + " " + request[2].toString());
        }
        return result;
    }

    std::unique_ptr<QTemporaryDir> fCaseDir;
    QString fServeFolder;
    QString fWorkFolder;
    QByteArray fContent;
    std::unique_ptr<TTestHttpServer> fServer;
    TLinesRecorder fLines;
    QStringList fProgress;
    int fLastPosition = -1;
    int fLastResumePosition = -1;
    int fRetries = 0;
    int fCanNotConnect = 0;
    int fConnected = 0;
    QString fHost;
};

// With ExistingFileToVerify holding the right bytes, the thread must switch DownloadedFile to that
// file, report its size and send no request at all.
TEST_F(UpdateThreadTest, ReusesAVerifiedEarlierDownloadWithoutAnyRequest)
{
    WriteFile(fWorkFolder + "/file.bin", fContent);
    auto thread = MakeThread();
    thread->ExistingFileToVerify = fWorkFolder + "/file.bin";
    RunToEnd(*thread);

    EXPECT_TRUE(thread->Downloaded());
    EXPECT_TRUE(thread->AlreadyExisted());
    EXPECT_EQ(thread->DownloadedFile, fWorkFolder + "/file.bin");
    EXPECT_EQ(thread->BytesDownloaded(), kFileSize);
    EXPECT_TRUE(RequestLines().isEmpty());
    EXPECT_THAT(fLines.Lines, ElementsAre("File already exists, verifying", "File already downloaded."));
    EXPECT_EQ(thread->ReturnValue(), 1);
}

TEST_F(UpdateThreadTest, EarlierDownloadWithAnotherDigestIsDownloadedAgain)
{
    QByteArray stale = fContent;
    // Flipping one bit of byte 5 keeps the size but changes the SHA-1, so the earlier file must be
    // rejected and a fresh copy written to the .tmp name.
    stale[5] = static_cast<char>(stale[5] ^ 1);
    WriteFile(fWorkFolder + "/file.bin", stale);
    auto thread = MakeThread();
    thread->ExistingFileToVerify = fWorkFolder + "/file.bin";
    RunToEnd(*thread);

    EXPECT_TRUE(thread->Downloaded());
    EXPECT_FALSE(thread->AlreadyExisted());
    EXPECT_EQ(ReadFile(fWorkFolder + "/file.bin.tmp"), fContent);
}

// Runs once for the plain path and once through the server's redirect, so a followed redirect must
// give the same bytes, log and host.
class FreshDownloadTest : public UpdateThreadTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FreshDownloadTest, DownloadsVerifiesAndReportsEachStep)
{
    auto thread = MakeThread(GetParam());
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(ReadFile(thread->DownloadedFile), fContent);
    EXPECT_EQ(thread->DownloadedSHA1().toHex(), Sha1Hex(fContent));
    EXPECT_EQ(thread->DownloadedMD5(), QCryptographicHash::hash(fContent, QCryptographicHash::Md5));
    EXPECT_EQ(thread->BytesDownloaded(), kFileSize);
    EXPECT_THAT(fLines.Lines, ElementsAre("Starting download", "Verifying finished download", "File matches",
                                          "File completely downloaded = True"));
    // 100000 bytes / 1024 = 97.656, shown with two decimals.
    EXPECT_EQ(fProgress.last(), "Receiving file.bin (97.66 KB transferred)");
    EXPECT_EQ(fLastPosition, 100);
    EXPECT_EQ(fLastResumePosition, 0);
    // The reported host is the test server's own, also after the redirect.
    EXPECT_EQ(fHost, "127.0.0.1");
    EXPECT_GE(fConnected, 1);
    EXPECT_EQ(fRetries, 0);
}

// "/redirect/file.bin" -> "redirect_file_bin"
std::string PathName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name;
    for (const char* c = info.param; *c; ++c) {
        // Leading separators are dropped and each run of them becomes one underscore, so the
        // result is a valid test name.
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Addresses, FreshDownloadTest, ::testing::Values("/file.bin", "/redirect/file.bin"),
                         PathName);

// 8191 bytes is one short of the 8192-byte block the resume cases compare, so no resume is tried:
// only a HEAD and one unranged GET are sent.
TEST_F(UpdateThreadTest, PartialBelowOneCompareBlockStartsOver)
{
    WriteFile(fWorkFolder + "/file.bin.tmp", fContent.left(8191));
    auto thread = MakeThread();
    RunToEnd(*thread);

    EXPECT_TRUE(thread->Downloaded());
    EXPECT_EQ(ReadFile(thread->DownloadedFile), fContent);
    EXPECT_THAT(RequestLines(), ElementsAre("HEAD ", "GET "));
}

// One resume scenario: how the partial file is built and where the download is expected to
// continue.
struct TResumeCase
{
    const char* Name;
    int PartialSize;
    int CorruptFrom; // -1: the partial file is an exact prefix
    // Flips byte 100, inside the first 8192-byte block, while the rest stays a true prefix.
    bool ChangeFirstBlock;
    // 0 means the file is fetched again from its start with an unranged GET.
    qint64 ExpectedResume;
    const char* MatchLine;
};

// Lets gtest show the row's Name in failure output.
void PrintTo(const TResumeCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ResumeTest : public UpdateThreadTest, public ::testing::WithParamInterface<TResumeCase>
{
};

TEST_P(ResumeTest, ResumesOnlyWhereTheServerAgrees)
{
    const TResumeCase& c = GetParam();
    QByteArray partial = fContent.left(c.PartialSize);
    // Overwrites from CorruptFrom to the end with 'x' and keeps the length. For LastBlockCut,
    // bytes 35000..39999 differ, so the block ending at 40000 fails and the one ending at 31808
    // (40000 - 8192) matches.
    if (c.CorruptFrom >= 0)
        partial.replace(c.CorruptFrom, partial.size() - c.CorruptFrom,
                        QByteArray(partial.size() - c.CorruptFrom, 'x'));
    if (c.ChangeFirstBlock)
        partial[100] = static_cast<char>(partial[100] ^ 0x55);
    WriteFile(fWorkFolder + "/file.bin.tmp", partial);
    auto thread = MakeThread();
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(ReadFile(fWorkFolder + "/file.bin.tmp"), fContent);
    EXPECT_THAT(fLines.Lines, Contains(QString(c.MatchLine)));
    // No .buf file may remain beside the finished download.
    EXPECT_FALSE(QFile::exists(fWorkFolder + "/file.bin.buf"));
    if (c.ExpectedResume > 0) {
        EXPECT_THAT(fLines.Lines, Contains(QString("Resume starting at %1 bytes").arg(c.ExpectedResume)));
        EXPECT_EQ(RequestLines().last(), QString("GET bytes=%1-").arg(c.ExpectedResume));
        // The resume position is reported in percent of the file, e.g. 31808 * 100 / 100000 =
        // 31.8, rounded to 32.
        EXPECT_EQ(fLastResumePosition, qRound(c.ExpectedResume * 100.0 / kFileSize));
    } else {
        EXPECT_EQ(RequestLines().last(), "GET ");
    }
}

// The expected values follow 8192-byte blocks compared backwards from the end of the partial, for
// at most eight steps. AllButFirstBlockCut (65536 bytes) needs all eight steps to reach the intact
// block [0, 8192). In NoMatchWithinEight (81920 bytes), the eighth block [16384, 24576) is still
// corrupt, so the download restarts.
INSTANTIATE_TEST_SUITE_P(
    Partials, ResumeTest,
    ::testing::Values(
        TResumeCase{"LastBlockMatches", 40000, -1, false, 40000, "Match found in 1 step(s) out of 8"},
        TResumeCase{"LastBlockCut", 40000, 35000, false, 31808, "Match found in 2 step(s) out of 8"},
        TResumeCase{"AllButFirstBlockCut", 8 * 8192, 8192, false, 8192, "Match found in 8 step(s) out of 8"},
        TResumeCase{"ChangedOnServer", 40000, -1, true, 0, "Doesn't match, aborting with partial"},
        TResumeCase{"NoMatchWithinEight", 10 * 8192, 8192, false, 0,
                    "Match not found after 8 attempts made, aborting with partial"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(UpdateThreadTest, AResumeAnsweredWithTheWholeFileTakesItFromTheStart)
{
    WriteFile(fWorkFolder + "/file.bin.tmp", fContent.left(40000));
    const QByteArray content = fContent;
    // The fake answers every bounded range check normally, but gives the open-ended resume request
    // a 200 with the whole file. The result must equal the content, not the 40000-byte prefix with
    // the whole file appended.
    auto thread = MakeThread("/file.bin", [content] {
        return std::make_unique<kg::test::TFakeHttpClient>([content](const THttpRequest& request) {
            kg::test::TFakeAnswer answer = kg::test::ServeContent(content, request);
            // Ranged checks are answered; the resumed request gets everything.
            if (request.RangeFrom > 0 && request.RangeTo < 0)
                answer = kg::test::TFakeAnswer{200, content.size(), content, false};
            return answer;
        });
    });
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_THAT(fLines.Lines, Contains(QString("Resume starting at 40000 bytes")));
    EXPECT_EQ(ReadFile(fWorkFolder + "/file.bin.tmp"), fContent);
}

// A signed size one byte above what the HEAD announces ends the run after that HEAD, with no GET
// and no retry.
TEST_F(UpdateThreadTest, AnnouncedSizeThatDiffersEndsWithoutRetry)
{
    auto thread = MakeThread();
    thread->DownloadSize = kFileSize + 1;
    RunToEnd(*thread);

    EXPECT_FALSE(thread->Downloaded());
    EXPECT_THAT(RequestLines(), ElementsAre("HEAD "));
    EXPECT_EQ(fRetries, 0);
    EXPECT_THAT(fLines.Lines, ElementsAre("File completely downloaded = False",
                                          "Hard retries performed since last success 0",
                                          "ERROR: " + thread->AdditionalInfo()));
    EXPECT_EQ(thread->AdditionalInfo(), "The size check of \"file.bin\" failed: expected 100001 bytes, the "
                                        "server announces 100000 bytes.");
    EXPECT_FALSE(QFile::exists(fWorkFolder + "/file.bin.tmp")); // empty, so not kept
}

TEST_F(UpdateThreadTest, UnknownSizeAcceptsAnyCompletedTransfer)
{
    // The HEAD fault would announce a length off by 5. With the size unknown and
    // VerifyDownloadSize off, no HEAD is sent, and the GET alone decides the size.
    fServer->AddFault("path=/file.bin&kind=length&delta=5&methods=HEAD");
    auto thread = MakeThread();
    thread->DownloadSize = -1;
    thread->VerifyDownloadSize = false;
    thread->ExpectedSHA1.clear();
    RunToEnd(*thread);

    EXPECT_TRUE(thread->Downloaded());
    EXPECT_EQ(thread->BytesDownloaded(), kFileSize);
    EXPECT_THAT(RequestLines(), ElementsAre("GET "));
}

TEST_F(UpdateThreadTest, UnknownSizeTakesTheAnnouncedOne)
{
    auto thread = MakeThread();
    thread->DownloadSize = -1;
    // With DownloadSize -1, the thread adopts the announced 100000 bytes.
    RunToEnd(*thread);

    EXPECT_TRUE(thread->Downloaded());
    EXPECT_EQ(thread->DownloadSize, kFileSize);
}

TEST_F(UpdateThreadTest, DigestMismatchDeletesTheFileAndStops)
{
    auto thread = MakeThread();
    // An expected digest that differs from the content's: the complete file fails verification, is
    // deleted, and no second pass follows.
    thread->ExpectedSHA1 = QByteArray(40, '0');
    RunToEnd(*thread);

    EXPECT_FALSE(thread->Downloaded());
    EXPECT_FALSE(QFile::exists(fWorkFolder + "/file.bin.tmp"));
    EXPECT_THAT(fLines.Lines,
                ElementsAre("Starting download", "Verifying finished download",
                            "File completely downloaded = False", "ERROR: " + thread->AdditionalInfo()));
    EXPECT_EQ(thread->AdditionalInfo(), "The SHA-1 check of \"file.bin\" failed: expected " +
                                            QString(40, '0') + ", received " + Sha1Hex(fContent) + ".");
    EXPECT_THAT(RequestLines(), ElementsAre("HEAD ", "GET "));
}

// A server that never stops, drips, or always cuts the answer short: each download ends on its
// own, within its limits, and leaves no partial file behind that is larger than the signed size.
struct THostileAnswer
{
    const char* Name;
    const char* Fault;
    const char* Message;
    int MaxGets;
};

void PrintTo(const THostileAnswer& c, std::ostream* out)
{
    *out << c.Name;
}

class HostileAnswerTest : public UpdateThreadTest, public ::testing::WithParamInterface<THostileAnswer>
{
};

TEST_P(HostileAnswerTest, EndsWithinItsLimitsAndSaysWhy)
{
    fServer->AddFault(GetParam().Fault);
    auto thread = MakeThread();
    // Five passes and four retries leave room for repeated attempts. MaxGets bounds how many GETs
    // each fault may cost.
    thread->RepeatTimes = 5;
    thread->RetryCount = 4;
    thread->RetryPauseMs = 1;
    thread->VerifyDownloadSize = false;
    // Tightened transfer limits, so the dripping row meets its deadline quickly.
    thread->Limits.BaseMs = 700;
    thread->Limits.MinBytesPerSecond = qint64(1) << 40;
    RunToEnd(*thread);

    EXPECT_FALSE(thread->Downloaded());
    EXPECT_THAT(thread->AdditionalInfo().toStdString(), ::testing::HasSubstr(GetParam().Message));
    EXPECT_LE(RequestLines().filter("GET").size(), GetParam().MaxGets);
    // Even an endless answer may leave at most the signed 100000 bytes on disk.
    EXPECT_LE(QFileInfo(fWorkFolder + "/file.bin.tmp").size(), kFileSize);
}

// Endless is refused on its first GET once it passes the signed size. The cut row's empty Message
// matches any reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
        THostileAnswer{"Endless", "path=/file.bin&kind=endless",
                       "The size check of \"file.bin\" failed: expected 100000 bytes, the server sent more.",
                       1},
        THostileAnswer{"Dripping", "path=/file.bin&kind=rate&bps=1", "did not complete within 1 s", 4},
        THostileAnswer{"AlwaysCutAfter50Bytes", "path=/file.bin&kind=cut&after=50", "", 4}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(UpdateThreadTest, APartialLargerThanTheSignedSizeIsDiscarded)
{
    WriteFile(fWorkFolder + "/file.bin.tmp", fContent + "tail");
    auto thread = MakeThread();
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(ReadFile(fWorkFolder + "/file.bin.tmp"), fContent);
    // Extra bytes past the signed size rule out a resume: a HEAD, then one full GET.
    EXPECT_THAT(RequestLines(), ElementsAre("HEAD ", "GET "));
}

TEST_F(UpdateThreadTest, Md5IsCheckedWhenNoSha1IsExpected)
{
    auto thread = MakeThread();
    thread->ExpectedSHA1.clear();
    // Upper-case hex: the expected MD5 must still match, whatever the case of its digits.
    thread->ExpectedMD5 = QCryptographicHash::hash(fContent, QCryptographicHash::Md5).toHex().toUpper();
    RunToEnd(*thread);
    EXPECT_TRUE(thread->Downloaded());
}

class FailingServerTest : public UpdateThreadTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FailingServerTest, GivesUpAfterRepeatTimesPasses)
{
    // Each fault fails every attempt: a 404, a 500, or a silent server that the 300 ms read
    // timeout ends.
    fServer->AddFault(GetParam());
    auto thread = MakeThread();
    thread->ReadTimeoutMs = 300;
    RunToEnd(*thread);

    EXPECT_FALSE(thread->Downloaded());
    // RepeatTimes 3 gives three requests. Between passes come a retry notice and a "Preparing next
    // download attempt" line, hence two of each, plus one can-not-connect report.
    EXPECT_EQ(fRetries, 2);
    EXPECT_EQ(fCanNotConnect, 1);
    EXPECT_FALSE(thread->AdditionalInfo().isEmpty());
    EXPECT_EQ(fLines.Lines.count("Preparing next download attempt"), 2);
    EXPECT_EQ(fProgress.count("Preparing next download attempt"), 2);
    EXPECT_THAT(fLines.Lines, Contains(QString("Download aborted, hard retry count is beyond maximum 3")));
    EXPECT_EQ(fLines.Lines.last(), "ERROR: " + thread->AdditionalInfo());
    EXPECT_EQ(RequestLines().size(), 3);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingServerTest,
                         ::testing::Values("path=/file.bin&kind=status&code=404",
                                           "path=/file.bin&kind=status&code=500",
                                           "path=/file.bin&kind=silent"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Names the rows "status404", "status500" or "silent" from the fault
                             // text.
                             const std::string fault = info.param;
                             return fault.substr(fault.find("kind=") + 5) == "silent"
                                        ? std::string("silent")
                                        : "status" + fault.substr(fault.find("code=") + 5);
                         });

// Answers of a server whose bytes do not fit the partial file: each must count as a mismatch,
// so the file is downloaded again from its start instead of failing every attempt.
struct TStalePartialCase
{
    const char* Name;
    QByteArray (*Partial)(const QByteArray& content);
    kg::test::TFakeAnswer (*Answer)(const QByteArray& content, const THttpRequest& request);
};

void PrintTo(const TStalePartialCase& c, std::ostream* out)
{
    *out << c.Name;
}

class StalePartialTest : public UpdateThreadTest, public ::testing::WithParamInterface<TStalePartialCase>
{
};

TEST_P(StalePartialTest, IsDownloadedAgainFromTheStart)
{
    const TStalePartialCase& c = GetParam();
    WriteFile(fWorkFolder + "/file.bin.tmp", c.Partial(fContent));
    // Shared by every client the factory makes, so the requests of all attempts are logged
    // together.
    auto log = std::make_shared<kg::test::TFakeRequestLog>();
    const QByteArray content = fContent;
    auto thread = MakeThread("/file.bin", [content, log, answer = c.Answer] {
        return std::make_unique<kg::test::TFakeHttpClient>(
            [content, answer](const THttpRequest& request) { return answer(content, request); }, log);
    });
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(ReadFile(fWorkFolder + "/file.bin.tmp"), fContent);
    EXPECT_EQ(fRetries, 0);
    EXPECT_TRUE(fLines.Lines.filter("Resume starting at").isEmpty()) << fLines.Lines.join('|').toStdString();
    ASSERT_FALSE(log->Requests.isEmpty());
    // The last request carries no range: the file came from its start.
    EXPECT_EQ(log->Requests.last().RangeFrom, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StalePartialTest,
    ::testing::Values(
        TStalePartialCase{"LongerThanTheServersFile",
                          [](const QByteArray& content) { return content + QByteArray(20000, 'x'); },
                          &kg::test::ServeContent},
        TStalePartialCase{"RangeNotSatisfiable",
                          [](const QByteArray& content) { return content.left(40000); },
                          [](const QByteArray& content, const THttpRequest& request) {
                              kg::test::TFakeAnswer answer = kg::test::ServeContent(content, request);
                              // Any ranged request, block check or resume, gets a 416 with no
                              // body.
                              if (request.RangeFrom >= 0)
                                  answer = kg::test::TFakeAnswer{416, -1, {}, false};
                              return answer;
                          }},
        TStalePartialCase{"RangedAnswerLongerThanTheBlock",
                          [](const QByteArray& content) { return content.left(40000); },
                          [](const QByteArray& content, const THttpRequest& request) {
                              kg::test::TFakeAnswer answer = kg::test::ServeContent(content, request);
                              // Bounded block checks get 100 bytes more than the block they asked
                              // for, which must count as a mismatch, not as a failed attempt.
                              if (request.RangeTo >= 0)
                                  answer.Body = content.mid(static_cast<int>(request.RangeFrom), 8192 + 100);
                              return answer;
                          }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(UpdateThreadTest, CutTransfersResumeWhereTheyStopped)
{
    // The first two GETs are cut after 30000 bytes. Each must be resumed rather than restarted,
    // giving two retries.
    fServer->AddFault("path=/file.bin&kind=cut&after=30000&times=2");
    auto thread = MakeThread();
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(ReadFile(thread->DownloadedFile), fContent);
    EXPECT_EQ(fRetries, 2);
    EXPECT_THAT(fLines.Lines, Contains(QString("Resume retries performed since last success 1")));
}

TEST_F(UpdateThreadTest, TerminateMidTransferCancels)
{
    // 4 MiB served at 200000 bytes per second takes about 21 s, so Terminate lands mid-transfer.
    kg::test::WritePatternFile(fServeFolder + "/slow.bin", 4 << 20);
    fServer->AddFault("path=/slow.bin&kind=rate&bps=200000");
    auto thread = MakeThread("/slow.bin");
    thread->DownloadSize = 4 << 20;
    thread->ExpectedSHA1.clear();
    thread->Resume();
    // Events are pumped because the body's synchronised calls need this thread.
    while (thread->BytesDownloaded() == 0 && !thread->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    thread->Terminate();
    // ReturnValue is 2 right after Terminate and 1 once the body has ended.
    EXPECT_EQ(thread->ReturnValue(), 2);
    while (!thread->wait(5))
        QCoreApplication::processEvents();

    // The cancel ended the transfer itself: the file never reached its full size.
    EXPECT_LT(thread->BytesDownloaded(), 4 << 20);
    EXPECT_LT(QFileInfo(thread->DownloadedFile).size(), 4 << 20);
    EXPECT_LT(fServer->ServedBytes(), 4 << 20);
    EXPECT_FALSE(thread->Downloaded());
    EXPECT_EQ(thread->ReturnValue(), 1);
    EXPECT_THAT(fLines.Lines, Contains(QString("Download cancelled")));
    EXPECT_THAT(fLines.Lines, Not(Contains(QString("Preparing next download attempt"))));
    // A cancelled partial download stays for a later resume.
    EXPECT_TRUE(QFile::exists(thread->DownloadedFile));
}

TEST_F(UpdateThreadTest, HandsOverTheOpenStreamWhenAsked)
{
    auto thread = MakeThread();
    thread->CloseFileStream = false;
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded());
    // With CloseFileStream false, the finished stream is handed over still open. Reading from 0
    // checks that it holds the downloaded bytes.
    std::unique_ptr<TMD5FileStream> stream = thread->TakeOpenedFileStream();
    ASSERT_TRUE(stream);
    QByteArray head(16, '\0');
    stream->Seek(0);
    EXPECT_EQ(stream->Read(head.data(), head.size()), 16);
    EXPECT_EQ(head, fContent.left(16));
}

TEST(UpdateThreadProxy, SetProxyParamsAndProxyUseGoTogether)
{
    // SetProxyParams turns ProxyUse on only for a non-empty server name. SetProxyUse(false) clears
    // the server and the password.
    TovraUpdateThread thread(true);
    thread.SetProxyParams("proxy.local", "user", "secret", 3128);
    EXPECT_TRUE(thread.ProxyUse());
    EXPECT_EQ(thread.ProxyServer(), "proxy.local");
    EXPECT_EQ(thread.ProxyPort(), 3128);
    EXPECT_EQ(thread.ProxyPassword(), "secret");
    thread.SetProxyUse(false);
    EXPECT_TRUE(thread.ProxyServer().isEmpty());
    EXPECT_TRUE(thread.ProxyPassword().isEmpty());
    thread.SetProxyParams("", "user", "secret", 3128);
    EXPECT_FALSE(thread.ProxyUse());
}

struct TSizeTextCase
{
    qint64 Bytes;
    const char* Text;
};

void PrintTo(const TSizeTextCase& c, std::ostream* out)
{
    *out << c.Bytes;
}

class SizeTextTest : public ::testing::TestWithParam<TSizeTextCase>
{
};

TEST_P(SizeTextTest, UsesTheLargestUnitReached)
{
    EXPECT_EQ(FormatSizeText(GetParam().Bytes), GetParam().Text);
}

// Units step by 1024. Whole multiples show no decimals (2048 -> "2 KB") and others show two (1536
// -> "1.50 KB"). 1048575 is one byte short of 1 MB, so it stays in KB as 1024.00. 7 << 29 is 3.5 *
// 2^30.
INSTANTIATE_TEST_SUITE_P(Examples, SizeTextTest,
                         ::testing::Values(TSizeTextCase{1536, "1.50 KB"}, TSizeTextCase{2048, "2 KB"},
                                           TSizeTextCase{1048575, "1024.00 KB"},
                                           TSizeTextCase{500, "500 bytes"}, TSizeTextCase{1048576, "1 MB"},
                                           TSizeTextCase{0, "0 bytes"},
                                           TSizeTextCase{(qint64(7) << 29), "3.50 GB"},
                                           TSizeTextCase{(qint64(1) << 40) + 1, "1.00 TB"}),
                         [](const auto& info) { return std::to_string(info.param.Bytes) + "_bytes"; });

TEST(MD5FileStream, DigestsRestartAtPositionZero)
{
    const QString name = kg::platform::TempFolder() + "/digest.bin";
    QDir().mkpath(kg::platform::TempFolder());
    // Writing "garbage" and then seeking to 0 restarts both digests, so they cover only "abc": the
    // values are the MD5 and SHA-1 of "abc".
    TMD5FileStream stream(name, TMD5FileStream::omCreateReadWrite);
    stream.Write("garbage", 7);
    stream.Seek(0);
    stream.Write("ab", 2);
    stream.Write("c", 1);
    EXPECT_EQ(stream.MD5().toHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(stream.SHA1().toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(stream.MD5().toHex(), "900150983cd24fb0d6963f7d28e17f72"); // stable until restarted
    QByteArray back(3, '\0');
    stream.Seek(0);
    // Reading the same bytes back after another restart at 0 leaves the digests unchanged.
    EXPECT_EQ(stream.Read(back.data(), 3), 3);
    EXPECT_EQ(back, "abc");
    EXPECT_EQ(stream.SHA1().toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A second read-write open of the file must throw EFileStreamError while this stream holds it.
    EXPECT_THROW(TMD5FileStream(name, TMD5FileStream::omOpenReadWrite), EFileStreamError); // locked
}

TEST(MD5FileStream, TakenDigestsStandUntilARestartAtPositionZero)
{
    const QString name = kg::platform::TempFolder() + "/digest-kept.bin";
    QDir().mkpath(kg::platform::TempFolder());
    TMD5FileStream stream(name, TMD5FileStream::omCreateReadWrite);
    stream.Write("abc", 3);
    EXPECT_EQ(stream.MD5().toHex(), "900150983cd24fb0d6963f7d28e17f72");
    stream.Write("def", 3);
    QByteArray middle(2, '\0');
    stream.Seek(1);
    EXPECT_EQ(stream.Read(middle.data(), 2), 2);
    // Digests taken after "abc" stand through further writes and a read from position 1. Only
    // reading all six bytes from 0 recomputes them over "abcdef".
    EXPECT_EQ(stream.MD5().toHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(stream.SHA1().toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    QByteArray all(6, '\0');
    stream.Seek(0);
    EXPECT_EQ(stream.Read(all.data(), 6), 6);
    EXPECT_EQ(stream.MD5(), QCryptographicHash::hash("abcdef", QCryptographicHash::Md5));
}

} // namespace

namespace {

// 200 MiB cut after every 50 MiB three times, so the fourth GET resumes at 150 MiB.
TEST_F(UpdateThreadTest, LargeDownloadCutThreeTimesFetchesEachByteOnce)
{
    constexpr qint64 kLarge = qint64(200) << 20;
    const QString source = fServeFolder + "/large.bin";
    kg::test::WritePatternFile(source, kLarge, 7);
    const QByteArray sha1 = kg::test::Sha1OfFile(source);
    fServer->AddFault("path=/large.bin&kind=cut&after=" + QString::number(kLarge / 4) + "&times=3");

    auto thread = MakeThread("/large.bin");
    thread->DownloadedFile = fWorkFolder + "/large.bin.tmp";
    thread->DownloadFileName = "large.bin";
    thread->DownloadSize = kLarge;
    thread->ExpectedSHA1 = sha1;
    RunToEnd(*thread);

    ASSERT_TRUE(thread->Downloaded()) << thread->AdditionalInfo().toStdString();
    EXPECT_EQ(thread->DownloadedSHA1().toHex(), sha1);
    EXPECT_EQ(kg::test::Sha1OfFile(thread->DownloadedFile), sha1);
    EXPECT_EQ(fRetries, 3);
    EXPECT_THAT(fLines.Lines, Contains(QString("Resume starting at %1 bytes").arg(3 * kLarge / 4)));
    // Beyond the file itself only the compare blocks of the three resumes were served.
    const qint64 served = fServer->ServedBytes();
    EXPECT_GE(served, kLarge);
    // Three resumes of at most nine 8192-byte blocks each: 3 * 9 * 8192 = 221184 bytes above the
    // file size.
    EXPECT_LE(served, kLarge + 3 * 9 * 8192);
    QFile::remove(source);
    QFile::remove(thread->DownloadedFile);
}

} // namespace
