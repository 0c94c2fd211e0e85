/*
 * A check box that serves as a row's item control. It reports user toggles through
 * OnContentChange, but not changes made through SetControlChecked, because the fProgrammatic flag
 * filters those out. The delay variant drops a toggle that comes too soon after the last accepted
 * one. The destructor calls OnBeforeDestruction once, so the owner can let go of its pointer. The
 * factory picks the plain or the delay class per item.
 */
#include "avdata/ovraCheckBoxControls.h"

TovraCheckBoxWNotify::TovraCheckBoxWNotify(QWidget* parent)
    : TovraCheckBoxWNotify(parent, false, SystemClock())
{
}

TovraCheckBoxWNotify::TovraCheckBoxWNotify(QWidget* parent, bool delayForClick, const IClock& clock)
    : QCheckBox(parent), fDelayForClick(delayForClick), fClock(clock)
{
    // toggled fires for user and programmatic changes alike; fProgrammatic is what keeps the
    // second kind from reaching the owner.
    connect(this, &QCheckBox::toggled, this, [this](bool) {
        if (!fProgrammatic && OnContentChange) {
            OnContentChange();
        }
    });
}

TovraCheckBoxWNotify::~TovraCheckBoxWNotify()
{
    // Cleared first so that no change callback reaches the owner from a box that is going away.
    OnContentChange = nullptr;
    if (OnBeforeDestruction) {
        // The handler is moved out and the member nulled before the call, so it runs once even if
        // it touches the box again.
        const auto handler = std::move(OnBeforeDestruction);
        OnBeforeDestruction = nullptr;
        handler();
    }
}

void TovraCheckBoxWNotify::nextCheckState()
{
    const qint64 now = fClock.MonotonicMs();
    // Example: last accepted toggle at 1000 ms, click at 1300 ms gives 300 < 500, so it is dropped
    // and the time stays 1000; a click at 1600 ms is accepted. The -1 start lets the first click
    // through, and a dropped click does not move the timestamp.
    if (fDelayForClick && fLastToggleMs >= 0 &&
        now - fLastToggleMs < TovraCheckBoxWNotifyDelay::kClickDelayMs) {
        return;
    }
    fLastToggleMs = now;
    QCheckBox::nextCheckState();
}

bool TovraCheckBoxWNotify::ControlChecked() const
{
    return isChecked();
}

void TovraCheckBoxWNotify::SetControlChecked(bool value)
{
    // setChecked emits toggled synchronously, so the flag is still set when the lambda checks it.
    fProgrammatic = true;
    setChecked(value);
    fProgrammatic = false;
}

void TovraCheckBoxWNotify::SetOnContentChange(std::function<void()> handler)
{
    OnContentChange = std::move(handler);
}

void TovraCheckBoxWNotify::SetOnBeforeDestruction(std::function<void()> handler)
{
    OnBeforeDestruction = std::move(handler);
}

QObject* TovraCheckBoxWNotify::ControlParent() const
{
    return parentWidget();
}

void TovraCheckBoxWNotify::SetControlParent(QObject* parent)
{
    // qobject_cast yields null for a non-widget parent, which leaves the box without a parent.
    setParent(qobject_cast<QWidget*>(parent));
}

void TovraCheckBoxWNotify::SetControlVisible(bool visible)
{
    setVisible(visible);
}

bool TovraCheckBoxWNotify::ControlVisible() const
{
    // isHidden reports the box's own flag, so a shown box in a hidden parent still counts as
    // visible.
    return !isHidden();
}

void TovraCheckBoxWNotify::SetControlGeometry(const QRect& rect)
{
    setGeometry(rect);
}

void TovraCheckBoxWNotify::MoveControl(const QPoint& topLeft)
{
    move(topLeft);
}

QRect TovraCheckBoxWNotify::ControlGeometry() const
{
    return geometry();
}

void TovraCheckBoxWNotify::InvalidateControl()
{
    update();
}

TovraCheckBoxWNotifyDelay::TovraCheckBoxWNotifyDelay(QWidget* parent, const IClock& clock)
    : TovraCheckBoxWNotify(parent, true, clock)
{
}

TovraCheckBoxControlFactory::TovraCheckBoxControlFactory(const IClock& clock) : fClock(clock) {}

IovraItemControl* TovraCheckBoxControlFactory::CreateItemControl(bool delayForClick)
{
    if (delayForClick) {
        // Only the delay variant receives the factory's clock; the plain box uses SystemClock.
        return new TovraCheckBoxWNotifyDelay(nullptr, fClock);
    }
    return new TovraCheckBoxWNotify(nullptr);
}
