/*
 * Draws a progress bar from picture pieces: an empty container stretched across the widget, edge
 * pictures at both ends, a filled picture stretched over the filled part and a bar-end picture at
 * its tip. The range and position setters keep the position inside [min, max], ask for a repaint,
 * and call OnPercentChange whenever the whole-number percent changes. In fake-progress mode the
 * percent stays 0 and the fill becomes a block of tick width, placed by BlockSpan. paintEvent
 * records the filled width that SetPosition compares against to skip needless repaints, then hands
 * the drawing to PaintTo.
 */
#include "controls/ImageProgressBar.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Stretches a picture over [left, left + width) at its own height; an empty picture draws nothing.
void Stretch(QPainter& painter, const QImage& picture, int left, int width)
{
    if (picture.isNull() || width <= 0)
        return;
    painter.drawImage(QRect(left, 0, width, picture.height()), picture);
}

// Returns the width drawn, or 0 for an empty picture, so callers can offset the next piece by it.
int Draw(QPainter& painter, const QImage& picture, int left)
{
    if (picture.isNull())
        return 0;
    painter.drawImage(QPoint(left, 0), picture);
    return picture.width();
}

} // namespace

TImageProgressBar::TImageProgressBar(QWidget* parent) : QWidget(parent)
{
    // The widget declares itself opaque; paintEvent fills the whole rect before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(129, 17);
}

TImageProgressBar::~TImageProgressBar() = default;

void TImageProgressBar::SetMin(int value)
{
    if (value == fMin)
        return;
    const int oldPercent = Percent();
    fMin = value;
    // Moving min above max pulls max up: with min 0, max 100 and position 50, SetMin(120) gives
    // max 120 and position 120.
    if (fMin > fMax)
        fMax = fMin;
    fPosition = std::clamp(fPosition, fMin, fMax);
    update();
    PositionChanged(oldPercent);
}

void TImageProgressBar::SetMax(int value)
{
    if (value == fMax)
        return;
    const int oldPercent = Percent();
    fMax = value;
    if (fMax < fMin)
        fMin = fMax;
    fPosition = std::clamp(fPosition, fMin, fMax);
    update();
    PositionChanged(oldPercent);
}

void TImageProgressBar::SetPosition(int value)
{
    value = std::clamp(value, fMin, fMax);
    if (value == fPosition)
        return;
    const int oldPercent = Percent();
    fPosition = value;
    // Repainting costs more than a timer tick: only a change of the drawn width is worth one.
    const int filled = FilledWidth();
    // With width 129 and max 1000, positions 0 to 7 all give 0 px (7 × 129 / 1000 is 0.9), so none
    // of them repaint; 8 gives 1.
    if (filled != fLastDrawnWidth) {
        fLastDrawnWidth = filled;
        update();
    }
    PositionChanged(oldPercent);
}

void TImageProgressBar::SetTickWidth(int value)
{
    fTickWidth = value;
    update();
}

void TImageProgressBar::SetFakeProgress(bool value)
{
    if (value == fFakeProgress)
        return;
    const int oldPercent = Percent();
    fFakeProgress = value;
    update();
    PositionChanged(oldPercent);
}

void TImageProgressBar::PictureChanged(QImage& field, const QImage& picture)
{
    // A copy is stored, so the bar keeps its own picture apart from the caller's image.
    field = picture.copy();
    update();
}

void TImageProgressBar::SetPicContainerEmpty(const QImage& picture)
{
    PictureChanged(fContainerEmpty, picture);
}
void TImageProgressBar::SetPicContainerLeftEdgeEmpty(const QImage& picture)
{
    PictureChanged(fContainerLeftEdgeEmpty, picture);
}
void TImageProgressBar::SetPicContainerRightEdgeEmpty(const QImage& picture)
{
    PictureChanged(fContainerRightEdgeEmpty, picture);
}
void TImageProgressBar::SetPicContainerFilled(const QImage& picture)
{
    PictureChanged(fContainerFilled, picture);
}
void TImageProgressBar::SetPicContainerLeftEdgeFilled(const QImage& picture)
{
    PictureChanged(fContainerLeftEdgeFilled, picture);
}
void TImageProgressBar::SetPicContainerRightEdgeFilled(const QImage& picture)
{
    PictureChanged(fContainerRightEdgeFilled, picture);
}
void TImageProgressBar::SetPicBarRightEdge(const QImage& picture)
{
    PictureChanged(fBarRightEdge, picture);
}

// Measured from 0 to max, not from min: position 37 with max 40 gives 92.5, truncated to 92. Fake
// mode or max 0 gives 0, and the result is clamped to 0..100.
int TImageProgressBar::Percent() const
{
    if (fFakeProgress || fMax == 0)
        return 0;
    const double percent = static_cast<double>(fPosition) / fMax * 100.0;
    return std::clamp(static_cast<int>(std::trunc(percent)), 0, 100);
}

void TImageProgressBar::PositionChanged(int oldPercent)
{
    // The callback runs only when the whole-number percent has changed, not on every position
    // change.
    if (Percent() != oldPercent && OnPercentChange)
        OnPercentChange(this);
}

void TImageProgressBar::StepIt()
{
    // Goes through SetPosition, so the step is clamped and percent changes are reported.
    SetPosition(fPosition + fStep);
}

void TImageProgressBar::StepBy(int delta)
{
    SetPosition(fPosition + delta);
}

int TImageProgressBar::FilledWidth() const
{
    if (fMax <= 0)
        return 0;
    // The product is taken in 64 bits, so width × position cannot overflow: width 129, position 50
    // and max 100 give 64.
    return static_cast<int>(static_cast<qint64>(width()) * fPosition / fMax);
}

// The block's left is position / range × (width + tick) − tick. Position 50, range 100, width 129
// and tick 10 give 59.5, rounded to 60, so the span is 60 to 70. Position 0 gives −10, so the span
// is 0 to 0 and nothing is drawn.
QPair<int, int> TImageProgressBar::BlockSpan(int clientWidth) const
{
    const int range = fMax - fMin;
    if (range == 0)
        return {0, 0};
    // std::nearbyint rounds halves to the even neighbour under the default rounding mode.
    const double exact = static_cast<double>(fPosition) / range * (clientWidth + fTickWidth) - fTickWidth;
    const int m = static_cast<int>(std::nearbyint(exact));
    const int left = std::max(m, 0);
    const int right = std::min(m + fTickWidth, clientWidth);
    if (right - left < 1)
        return {left, left};
    return {left, right};
}

void TImageProgressBar::PaintTo(QPainter& painter, int clientWidth) const
{
    const int w = clientWidth;
    // Fake mode draws the whole empty container and its edges first, then lays the filled block
    // over them.
    if (fFakeProgress) {
        Stretch(painter, fContainerEmpty, 0, w);
        Draw(painter, fContainerLeftEdgeEmpty, 0);
        Draw(painter, fContainerRightEdgeEmpty, w - fContainerRightEdgeEmpty.width());
        const auto [left, right] = BlockSpan(w);
        if (right - left < 1)
            return;
        Stretch(painter, fContainerFilled, left, right - left);
        // The filled edge pictures are drawn only where the block stops short of the bar's ends.
        if (left != 0)
            Draw(painter, fContainerLeftEdgeFilled, left);
        if (right != w)
            Draw(painter, fContainerRightEdgeFilled, right - fContainerRightEdgeFilled.width());
        return;
    }

    if (fPosition < fMax)
        Stretch(painter, fContainerEmpty, 0, w);
    // The left edge shows filled unless the position sits at min; the right edge shows filled only
    // at max.
    const QImage& leftEdge = fPosition == fMin ? fContainerLeftEdgeEmpty : fContainerLeftEdgeFilled;
    const QImage& rightEdge = fPosition == fMax ? fContainerRightEdgeFilled : fContainerRightEdgeEmpty;
    const int l = Draw(painter, leftEdge, 0);
    const int r = rightEdge.isNull() ? 0 : Draw(painter, rightEdge, w - rightEdge.width());
    // The fill spans the room between the edges: width 129, 3 px edges, min 0, max 100 and
    // position 50 give 0.5 × 123 = 61.5, truncated to 61, drawn from x = 3.
    const int filled =
        fMax == 0 ? 0
                  : static_cast<int>(std::trunc(static_cast<double>(fPosition - fMin) / fMax * (w - l - r)));
    Stretch(painter, fContainerFilled, l, filled);
    // The bar end is drawn only strictly between min and max, at the fill's tip but never left of
    // the left edge: fill 61 with a 4 px end gives x = 60.
    if (fMin < fPosition && fPosition < fMax)
        Draw(painter, fBarRightEdge, l + std::max(filled - fBarRightEdge.width(), 0));
}

void TImageProgressBar::paintEvent(QPaintEvent* /*event*/)
{
    // Records the painted width, so the next SetPosition repaints only when it would differ.
    fLastDrawnWidth = FilledWidth();
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    PaintTo(painter, width());
}
