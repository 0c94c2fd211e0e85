#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

class QPainter;

// A progress bar drawn from seven pictures. Besides a fill level it can show an endless moving
// block (FakeProgress), for work whose length is not known: as Position runs from Min to Max a
// block TickWidth pixels wide enters at the left edge and leaves at the right.
//
//   LeftEdge | Container (stretched) ...................... | RightEdge
//            | Filled (stretched) ... BarRightEdge |
class TImageProgressBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TImageProgressBar)

public:
    explicit TImageProgressBar(QWidget* parent = nullptr);
    ~TImageProgressBar() override;

    int Min() const { return fMin; }
    void SetMin(int value);
    int Max() const { return fMax; }
    void SetMax(int value);
    int Position() const { return fPosition; }
    void SetPosition(int value);
    int Step() const { return fStep; }
    void SetStep(int value) { fStep = value; }
    int TickWidth() const { return fTickWidth; }
    void SetTickWidth(int value);
    bool FakeProgress() const { return fFakeProgress; }
    void SetFakeProgress(bool value);

    // The setters keep their own copy of the picture.
    const QImage& PicContainerEmpty() const { return fContainerEmpty; }
    void SetPicContainerEmpty(const QImage& picture);
    const QImage& PicContainerLeftEdgeEmpty() const { return fContainerLeftEdgeEmpty; }
    void SetPicContainerLeftEdgeEmpty(const QImage& picture);
    const QImage& PicContainerRightEdgeEmpty() const { return fContainerRightEdgeEmpty; }
    void SetPicContainerRightEdgeEmpty(const QImage& picture);
    const QImage& PicContainerFilled() const { return fContainerFilled; }
    void SetPicContainerFilled(const QImage& picture);
    const QImage& PicContainerLeftEdgeFilled() const { return fContainerLeftEdgeFilled; }
    void SetPicContainerLeftEdgeFilled(const QImage& picture);
    const QImage& PicContainerRightEdgeFilled() const { return fContainerRightEdgeFilled; }
    void SetPicContainerRightEdgeFilled(const QImage& picture);
    const QImage& PicBarRightEdge() const { return fBarRightEdge; }
    void SetPicBarRightEdge(const QImage& picture);

    // 0..100; always 0 while FakeProgress is on, since the block says nothing about completion.
    int Percent() const;
    std::function<void(TImageProgressBar* sender)> OnPercentChange;

    void StepIt();
    void StepBy(int delta);

    // Draws the bar into a client area of the given width; paintEvent uses it, and so can a test
    // that wants the exact pixels without a screen.
    void PaintTo(QPainter& painter, int clientWidth) const;

    // The span [left, right) of the moving block for the current position, empty when none shows.
    QPair<int, int> BlockSpan(int clientWidth) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int FilledWidth() const;
    void PositionChanged(int oldPercent);
    void PictureChanged(QImage& field, const QImage& picture);

    int fMin = 0;
    int fMax = 100;
    int fPosition = 0;
    int fStep = 10;
    int fTickWidth = 40;
    bool fFakeProgress = false;
    int fLastDrawnWidth = -1;
    QImage fContainerEmpty;
    QImage fContainerLeftEdgeEmpty;
    QImage fContainerRightEdgeEmpty;
    QImage fContainerFilled;
    QImage fContainerLeftEdgeFilled;
    QImage fContainerRightEdgeFilled;
    QImage fBarRightEdge;
};
