/*
 * Estimates the remaining download time by scaling the monotonic time elapsed since the last reset
 * by the ratio of the remaining part to the part done. Recalculate refreshes the estimate but
 * keeps the old one through the first second, on small changes and on values it cannot hold.
 * GetETA formats the estimate and shows a placeholder until progress passes the start point.
 */
#include "webupdate/ovraETA.h"

#include <QStringList>

#include <cmath>

TovraETA::TovraETA(const IClock& clock) : fClock(clock)
{
    Reset();
}

void TovraETA::Reset()
{
    fETA = QTime(0, 0, 0);
    FTimeStarted = fClock.MonotonicMs();
    FSecondsLeft = 0;
    FLastPosition = 0;
}

void TovraETA::Recalculate(int position, int maximum)
{
    FMax = maximum;
    // A zero position or maximum restarts the clock, so the next estimate counts from here.
    if (position == 0 || maximum == 0) {
        Reset();
        return;
    }
    if (position > maximum)
        position = maximum;
    if (position == FLastPosition)
        return;
    FLastPosition = position;
    const double elapsed = static_cast<double>(fClock.MonotonicMs() - FTimeStarted) / 1000.0;
    // FLastPosition is already updated, so a position reached within the first second is not
    // estimated until it changes.
    if (elapsed < 1.0)
        return;
    // For example, 20 s elapsed at 25 of 100 gives 20 * 75 / 25 = 60 s left.
    const double left = elapsed * static_cast<double>(maximum - position) / static_cast<double>(position);
    // Changes of half a second or less keep the shown estimate steady.
    if (FSecondsLeft != 0 && std::fabs(FSecondsLeft - left) <= 0.5)
        return;
    if (left < 0 || left > 65535.0)
        return; // beyond what the estimate can hold: keep the previous one
    FSecondsLeft = static_cast<quint16>(std::lround(left));
    double rest = left;
    const int hours = static_cast<int>(rest / 3600.0);
    rest -= hours * 3600.0;
    const int minutes = static_cast<int>(rest / 60.0);
    // The added second rounds up: 125.3 s left gives 0 hours, 2 minutes and int(5.3 + 1) = 6
    // seconds, so 0:02:06.
    const int seconds = static_cast<int>(rest - minutes * 60.0 + 1.0) % 60;
    const QTime value(hours % 24, minutes % 60, seconds);
    if (value.isValid())
        fETA = value;
}

QString TovraETA::GetETA() const
{
    // With start point 5 and maximum 100, positions 0 to 4 show the placeholder.
    if (FMax == 0 || FStartPoint > static_cast<double>(FLastPosition) * 100.0 / FMax)
        return QStringLiteral("Calculating ETA...");
    // A zero estimate gives an empty text rather than "0 sec".
    if (fETA == QTime(0, 0, 0))
        return QString();
    QStringList parts;
    if (fETA.hour() != 0)
        parts << QStringLiteral("%1 hrs").arg(fETA.hour());
    if (fETA.minute() != 0)
        parts << QStringLiteral("%1 min").arg(fETA.minute());
    parts << QStringLiteral("%1 sec").arg(fETA.second());
    return parts.join(QLatin1Char(' '));
}
