/*
 * Collects notices under one mutex: until a sink is installed, each notice goes to standard error
 * and, up to cMaxPendingNotices of them, into a pending list that SetNoticeSink hands to the new
 * sink; after that, notices go straight to the sink. KeepDamagedFileAside separately finds a free
 * timestamped name and moves a file and its companions to it.
 */
#include "platform/Notices.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>

namespace kg::platform {

namespace {

// Enough for every damaged file a process can meet; later ones still reach standard error.
constexpr int cMaxPendingNotices = 64;

// Process-wide notice state; Sink and Pending are read and written only while Mutex is held.
struct TNotices
{
    std::mutex Mutex;
    TNoticeSink Sink = nullptr;
    QStringList Pending;
};

TNotices& Notices()
{
    static TNotices* notices = new TNotices; // used until the very end of the process
    return *notices;
}

void ToStandardError(const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace

void SetNoticeSink(TNoticeSink sink)
{
    TNotices& notices = Notices();
    // The pending notices are swapped out under the lock and delivered after it is released, so a
    // sink that itself calls ReportNotice does not deadlock on the non-recursive mutex.
    QStringList pending;
    {
        std::lock_guard<std::mutex> lock(notices.Mutex);
        notices.Sink = sink;
        // A null sink leaves the pending list in place, so a later sink still receives it.
        if (sink != nullptr)
            pending.swap(notices.Pending);
    }
    for (const QString& text : pending)
        sink(text);
}

void ReportNotice(const QString& text)
{
    TNotices& notices = Notices();
    TNoticeSink sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(notices.Mutex);
        sink = notices.Sink;
        // While no sink is installed, a notice is both kept and printed; once 64 are kept, further
        // ones are only printed.
        if (sink == nullptr && notices.Pending.size() < cMaxPendingNotices)
            notices.Pending.append(text);
    }
    if (sink != nullptr)
        sink(text);
    else
        ToStandardError(text);
}

QString KeepDamagedFileAside(const QString& path, const QStringList& companionSuffixes)
{
    // The stem is the path plus ".damaged-" and the local time to the second; later attempts
    // append "-1", "-2" and so on, up to "-999".
    const QString stem = path + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const auto exists = [](const QString& name) {
        struct stat info = {};
        return ::lstat(QFile::encodeName(name).constData(), &info) == 0;
    };
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString aside = attempt == 0 ? stem : stem + QStringLiteral("-%1").arg(attempt);
        // A name counts as taken when the file itself or any companion name under it exists; lstat
        // also sees dangling symbolic links.
        bool taken = exists(aside);
        for (const QString& suffix : companionSuffixes)
            taken = taken || exists(aside + suffix);
        if (taken)
            continue;
        for (const QString& suffix : companionSuffixes) {
            if (exists(path + suffix))
                ::renameat2(AT_FDCWD, QFile::encodeName(path + suffix).constData(), AT_FDCWD,
                            QFile::encodeName(aside + suffix).constData(), RENAME_NOREPLACE);
        }
        // RENAME_NOREPLACE makes the final claim atomic: if another process took the name after
        // the check, the call fails with EEXIST and the loop tries the next suffix; any other
        // failure gives up with an empty result.
        if (::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD,
                        QFile::encodeName(aside).constData(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return {};
    }
    // All 1000 candidate names were taken.
    return {};
}

} // namespace kg::platform
