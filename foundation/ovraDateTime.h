#pragma once

#include <QDateTime>

// The product's date-time value: days since 30 December 1899 as a double, the fraction being the
// time of day. Stored in the registry, the database and settings exactly in this form. Values are
// local time unless a caller says universal time. For negative values the fraction still counts
// forward from midnight (-1.25 is 29 December 1899, 06:00), as the stored form has always meant.
using TDateTime = double;

// 1899-12-30 as a Julian day number.
constexpr qint64 kDateTimeEpochJulianDay = 2415019;

TDateTime DateTimeFromQDateTime(const QDateTime& value);
// The value as a QDateTime in local time (or UTC when utc is true), rounded to the millisecond.
QDateTime QDateTimeFromDateTime(TDateTime value, bool utc = false);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int msec = 0);

// The time source of the whole product. Code that needs "now" takes an IClock so that a test can
// move time on demand; SystemClock() is the real one.
class IClock
{
public:
    virtual ~IClock() = default;
    virtual QDateTime CurrentDateTime() const = 0;
    // Milliseconds from an arbitrary start that never goes backwards; for intervals.
    virtual qint64 MonotonicMs() const = 0;
};

IClock& SystemClock();

// Blocking waits, beside the clock so that a test can make a retry loop of minutes pass at once.
class IWaiter
{
public:
    virtual ~IWaiter() = default;
    virtual void WaitMs(int milliseconds) = 0;
};

// Sleeps the calling thread.
IWaiter& SystemWaiter();

// Now as a date-time value, local time, from the given clock.
TDateTime Now(const IClock& clock = SystemClock());
