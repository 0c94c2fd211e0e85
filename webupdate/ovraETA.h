#pragma once

#include "foundation/ovraDateTime.h"

#include <QString>
#include <QTime>

// The remaining-time estimate of the download progress window. Positions and maxima arrive
// in percent; the estimate is the elapsed time scaled by the part still to come.
class TovraETA final
{
public:
    explicit TovraETA(const IClock& clock = SystemClock());
    TovraETA(const TovraETA&) = delete;
    TovraETA& operator=(const TovraETA&) = delete;

    void Reset();
    void Recalculate(int position, int maximum);
    // "1 hrs 2 min 3 sec", "45 sec", "Calculating ETA..." below the start point, or empty.
    QString GetETA() const;

    quint8 StartPoint() const { return FStartPoint; }
    void SetStartPoint(quint8 value) { FStartPoint = value; }
    quint16 SecondsLeft() const { return FSecondsLeft; }
    QTime ETA() const { return fETA; }

private:
    const IClock& fClock;
    int FMax = 0;
    quint8 FStartPoint = 5;
    int FLastPosition = 0;
    qint64 FTimeStarted = 0; // monotonic milliseconds
    quint16 FSecondsLeft = 0;
    QTime fETA;
};
