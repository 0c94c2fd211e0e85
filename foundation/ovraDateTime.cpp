/*
 * Converts between the double day-count date-time value and QDateTime through Julian day numbers,
 * and supplies the process-wide real clock and waiter. EncodeDateTime and Now both go through
 * DateTimeFromQDateTime.
 */
#include "foundation/ovraDateTime.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace {

constexpr qint64 kMsPerDay = 86400000;

class TSystemClock final : public IClock
{
public:
    TSystemClock() { fTimer.start(); }
    QDateTime CurrentDateTime() const override { return QDateTime::currentDateTime(); }
    qint64 MonotonicMs() const override { return fTimer.elapsed(); }

private:
    QElapsedTimer fTimer;
};

class TSystemWaiter final : public IWaiter
{
public:
    void WaitMs(int milliseconds) override
    {
        // A negative wait is clamped to zero so it never turns into a huge unsigned sleep.
        QThread::msleep(static_cast<unsigned long>(qMax(0, milliseconds)));
    }
};

} // namespace

TDateTime DateTimeFromQDateTime(const QDateTime& value)
{
    // An invalid QDateTime maps to 0.0, the epoch itself.
    if (!value.isValid())
        return 0.0;
    const qint64 days = value.date().toJulianDay() - kDateTimeEpochJulianDay;
    const double fraction = static_cast<double>(value.time().msecsSinceStartOfDay()) / kMsPerDay;
    // For negative days the fraction is subtracted so it still counts forward from midnight: day
    // -1 at 06:00 gives -1 - 0.25 = -1.25.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

QDateTime QDateTimeFromDateTime(TDateTime value, bool utc)
{
    const double whole = std::trunc(value);
    // Rounding can reach a full day, as 0.9999999999 rounds to 86400000 ms; the next step carries
    // that into the following day, or the previous one for negative values.
    qint64 ms = std::llround(std::fabs(value - whole) * kMsPerDay);
    qint64 days = static_cast<qint64>(whole);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += value >= 0 ? 1 : -1;
    }
    const QDate date = QDate::fromJulianDay(days + kDateTimeEpochJulianDay);
    const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
    return QDateTime(date, time, utc ? Qt::UTC : Qt::LocalTime);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return DateTimeFromQDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)));
}

IClock& SystemClock()
{
    static TSystemClock clock;
    return clock;
}

IWaiter& SystemWaiter()
{
    static TSystemWaiter waiter;
    return waiter;
}

TDateTime Now(const IClock& clock)
{
    return DateTimeFromQDateTime(clock.CurrentDateTime());
}
