#pragma once

#include "avdata/ovraBaseCollections.h"
#include "foundation/ovraDateTime.h"

#include <QCheckBox>

#include <functional>

// The check box embedded in a list row. Every accepted user toggle fires OnContentChange; the
// owner learns through OnBeforeDestruction when a parent window destroys the box first.
class TovraCheckBoxWNotify : public QCheckBox, public IovraItemControl
{
public:
    explicit TovraCheckBoxWNotify(QWidget* parent = nullptr);
    ~TovraCheckBoxWNotify() override;
    TovraCheckBoxWNotify(const TovraCheckBoxWNotify&) = delete;
    TovraCheckBoxWNotify& operator=(const TovraCheckBoxWNotify&) = delete;

    std::function<void()> OnContentChange;
    std::function<void()> OnBeforeDestruction;

    bool DelayForClick() const { return fDelayForClick; }
    // Monotonic time of the last accepted toggle; -1 before the first.
    qint64 LastToggleMs() const { return fLastToggleMs; }

    bool ControlChecked() const override;
    void SetControlChecked(bool value) override;
    void SetOnContentChange(std::function<void()> handler) override;
    void SetOnBeforeDestruction(std::function<void()> handler) override;
    QObject* ControlParent() const override;
    void SetControlParent(QObject* parent) override;
    void SetControlVisible(bool visible) override;
    bool ControlVisible() const override;
    void SetControlGeometry(const QRect& rect) override;
    void MoveControl(const QPoint& topLeft) override;
    QRect ControlGeometry() const override;
    void InvalidateControl() override;

protected:
    TovraCheckBoxWNotify(QWidget* parent, bool delayForClick, const IClock& clock);
    // Every user toggle (mouse, keyboard, click()) comes through here.
    void nextCheckState() override;

private:
    bool fDelayForClick = false;
    const IClock& fClock;
    qint64 fLastToggleMs = -1;
    bool fProgrammatic = false;
};

// The same box, ignoring a toggle that comes within 500 ms of the last accepted one, so that a
// double click does not check and uncheck a row at once.
class TovraCheckBoxWNotifyDelay final : public TovraCheckBoxWNotify
{
public:
    static constexpr qint64 kClickDelayMs = 500;
    explicit TovraCheckBoxWNotifyDelay(QWidget* parent = nullptr, const IClock& clock = SystemClock());
};

// Makes the row check boxes for a collection (TovraExtendedItems::SetControlFactory).
class TovraCheckBoxControlFactory final : public IovraItemControlFactory
{
public:
    explicit TovraCheckBoxControlFactory(const IClock& clock = SystemClock());
    IovraItemControl* CreateItemControl(bool delayForClick) override;

private:
    const IClock& fClock;
};
