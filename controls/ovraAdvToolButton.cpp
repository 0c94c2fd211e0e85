/*
 * Implements two buttons: a speed button whose mouse handling moves fState between up, down and
 * exclusive and keeps grouped siblings exclusive, and a glyph button built on it that adds hover
 * tracking, per-state colours, border sets and painting. Mouse events and setters only change
 * state and request update(). All drawing happens in PaintTo, which first reconciles the state
 * with the enabled flag, then paints the fills and borders, the glyph chosen by TovraButtonGlyph
 * and the caption placed by CalcButtonLayout. fState, fMouseInside and fDragging are shared by
 * both classes, and PaintTo reads all three, so every handler must leave them consistent.
 */
#include "controls/ovraAdvToolButton.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

// Grey used by FixLocalizedButton for all four dormant border lines and for the background behind
// the button face.
const QColor kDormantGrey(112, 112, 112);

} // namespace

// --- TovraSpeedButton ---------------------------------------------------------------------------

TovraSpeedButton::TovraSpeedButton(QWidget* parent) : QWidget(parent)
{
    const QPalette& pal = palette();
    // Enabled borders are black on top and left and disabled-text grey on bottom and right;
    // disabled borders are grey on all four sides.
    EnabledBorders = {QColor(Qt::black), QColor(Qt::black), SystemColor(pal, TSystemColor::scGrayText),
                      SystemColor(pal, TSystemColor::scGrayText)};
    const QColor grey = SystemColor(pal, TSystemColor::scGrayText);
    DisabledBorders = {grey, grey, grey, grey};
    // Mouse tracking makes mouseMoveEvent arrive without a pressed button, so fMouseInside follows
    // the cursor even when nothing is being dragged.
    setMouseTracking(true);
    resize(23, 22);
}

TovraSpeedButton::~TovraSpeedButton() = default;

void TovraSpeedButton::SetCaption(const QString& caption)
{
    fCaption = caption;
    update();
}

void TovraSpeedButton::SetFlat(bool value)
{
    fFlat = value;
    update();
}

void TovraSpeedButton::SetTransparent(bool value)
{
    fTransparent = value;
    update();
}

void TovraSpeedButton::SetLayout(TovraButtonLayout value)
{
    fLayout = value;
    update();
}

void TovraSpeedButton::SetMargin(int value)
{
    fMargin = value;
    update();
}

void TovraSpeedButton::SetSpacing(int value)
{
    fSpacing = value;
    update();
}

// Rules, checked in order: an ungrouped button is always forced up; a request equal to the current
// state does nothing; a down button can be raised here only when AllowAllUp is set. Going down
// switches to the exclusive look and raises the group's other down buttons.
void TovraSpeedButton::SetDown(bool value)
{
    // An ungrouped button cannot stay down.
    if (fGroupIndex == 0)
        value = false;
    if (value == fDown)
        return;
    if (fDown && !fAllowAllUp)
        return;
    fDown = value;
    if (value) {
        if (fState == bsUp)
            update();
        fState = bsExclusive;
        UpdateExclusive();
    } else {
        fState = bsUp;
    }
    update();
}

// Only direct children of the same parent with the same non-zero group index are looked at.
// Siblings are raised by writing their fields directly rather than through SetDown, so a sibling's
// AllowAllUp cannot keep it down.
void TovraSpeedButton::UpdateExclusive()
{
    if (fGroupIndex == 0 || !parentWidget())
        return;
    for (auto* sibling :
         parentWidget()->findChildren<TovraSpeedButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (sibling == this || sibling->fGroupIndex != fGroupIndex || !sibling->fDown)
            continue;
        sibling->fDown = false;
        sibling->fState = bsUp;
        sibling->update();
    }
}

// Example: "&Save && Exit" becomes "Save & Exit". A lone "&" as the last character has no
// follower, so it stays in the text.
QString TovraSpeedButton::PlainCaption() const
{
    // "&&" is a literal ampersand; a single "&" marks the accelerator and takes no room.
    QString text;
    for (int i = 0; i < fCaption.size(); ++i) {
        if (fCaption[i] == QLatin1Char('&') && i + 1 < fCaption.size()) {
            ++i;
        }
        text += fCaption[i];
    }
    return text;
}

int TovraSpeedButton::CaptionWidth() const
{
    // Measures the caption without accelerator marks, using the widget's own font.
    return fontMetrics().horizontalAdvance(PlainCaption());
}

int TovraSpeedButton::GetOptimalWidth(int margin) const
{
    // Uses the margin passed in, not the stored Margin; for example, a 40-pixel caption with
    // margin 6 gives 52.
    return CaptionWidth() + 2 * margin;
}

void TovraSpeedButton::Click()
{
    // A button without a parent still runs OnClick; an unset OnClick makes this do nothing.
    if (parentWidget() && !parentWidget()->isEnabled())
        return;
    if (OnClick)
        OnClick(this);
}

void TovraSpeedButton::mousePressEvent(QMouseEvent* event)
{
    // Only the left button starts a press. A button that is already down keeps its exclusive look;
    // fDragging is set either way so that the release is matched.
    if (event->button() != Qt::LeftButton || !isEnabled())
        return;
    if (!fDown) {
        fState = bsDown;
        update();
    }
    fDragging = true;
}

void TovraSpeedButton::mouseMoveEvent(QMouseEvent* event)
{
    const bool inside = rect().contains(event->position().toPoint());
    fMouseInside = inside;
    if (!fDragging)
        return;
    // While dragging, the look follows the cursor: inside shows pressed and outside shows up,
    // while a down button shows exclusive in both cases.
    TovraButtonState next = fDown ? bsExclusive : bsUp;
    if (inside)
        next = fDown ? bsExclusive : bsDown;
    if (next != fState) {
        fState = next;
        update();
    }
}

void TovraSpeedButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Ungrouped buttons spring back up. A grouped button released inside toggles through SetDown,
    // which refuses to raise it unless AllowAllUp is set. Released outside, a down button returns
    // to the exclusive look. OnClick runs only for a release inside, after update() has been
    // requested.
    if (event->button() != Qt::LeftButton || !fDragging)
        return;
    fDragging = false;
    const bool doClick = rect().contains(event->position().toPoint());
    if (fGroupIndex == 0) {
        fState = bsUp;
        fMouseInside = false;
    } else if (doClick) {
        SetDown(!fDown);
    } else if (fDown) {
        fState = bsExclusive;
    }
    update();
    if (doClick)
        Click();
    // The click may have moved or hidden the button: ask where the cursor really is.
    fMouseInside = isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
}

void TovraSpeedButton::changeEvent(QEvent* event)
{
    // Enabling or disabling only triggers a repaint; the matching state change is made by
    // ResolveState when the glyph button paints.
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

// --- TovraAdvToolButton -------------------------------------------------------------------------

TovraAdvToolButton::TovraAdvToolButton(QWidget* parent) : TovraSpeedButton(parent)
{
    const QPalette& pal = palette();
    const QColor face = SystemColor(pal, TSystemColor::scBtnFace);
    const QColor grey = SystemColor(pal, TSystemColor::scGrayText);
    // All four fill colours start as the system button face, so until they are changed the button
    // looks the same in every state.
    ButtonBackgroundColor = face;
    ButtonUpColor = face;
    ButtonHotColor = face;
    ButtonDownColor = face;
    ButtonDownTextColor = pal.color(QPalette::Active, QPalette::ButtonText);
    ButtonDownDisabledForeTextColor = SystemColor(pal, TSystemColor::scBtnHighlight);
    ButtonDownDisabledBackTextColor = grey;
    EnabledTextColor = pal.color(QPalette::Active, QPalette::ButtonText);
    // Dormant up borders match the speed button's enabled set; dormant down swaps them to grey on
    // top and left and black on bottom and right.
    DormantUpBorders = {QColor(Qt::black), QColor(Qt::black), grey, grey};
    DormantDownBorders = {grey, grey, QColor(Qt::black), QColor(Qt::black)};
    EnabledDownBorders = DormantDownBorders;
    // Any change to the glyph strip or picture count repaints the button.
    fGlyph.OnChange = [this] { update(); };
}

TovraAdvToolButton::~TovraAdvToolButton()
{
    // Drops the callback, which captures this, before fGlyph is destroyed.
    fGlyph.OnChange = nullptr;
}

void TovraAdvToolButton::SetButtonState(TovraButtonState state)
{
    fState = state;
    // Setting the up state also forgets the hover, so the next paint shows neither the hot colour
    // nor hover borders until the mouse moves or re-enters.
    if (state == bsUp)
        fMouseInside = false;
    update();
}

bool TovraAdvToolButton::IsMouseHovering() const
{
    // Reads the cursor position now, independent of the cached fMouseInside.
    return rect().contains(mapFromGlobal(QCursor::pos()));
}

void TovraAdvToolButton::Click()
{
    TovraSpeedButton::Click();
}

void TovraAdvToolButton::enterEvent(QEnterEvent* event)
{
    TovraSpeedButton::enterEvent(event);
    fMouseInside = true;
    // The hot state needs a fifth picture in the strip. With fewer pictures, hovering only sets
    // fMouseInside, which PaintTo still treats as hot for colours and borders.
    if (isEnabled() && !fDragging && fGlyph.NumGlyphs() == 5)
        fState = bsHot;
    if (OnMouseEnter)
        OnMouseEnter(this);
    update();
}

void TovraAdvToolButton::leaveEvent(QEvent* event)
{
    TovraSpeedButton::leaveEvent(event);
    fMouseInside = false;
    // During a drag the state is left to mouseMoveEvent and the release; otherwise leaving
    // restores exclusive for a grouped down button and up for any other.
    if (isEnabled() && !fDragging)
        fState = (Down() && GroupIndex() != 0) ? bsExclusive : bsUp;
    if (OnMouseExit)
        OnMouseExit(this);
    update();
}

void TovraAdvToolButton::FixLocalizedButton()
{
    // Only ever grows the width, to the caption plus 12 pixels. The margin centres the font height
    // in the button height (for example, height 22 and font height 16 give 3), and a horizontal
    // layout uses it as the side inset. Removing the glyph makes the layout drop the spacing.
    // Colours are 0x00BBGGRR numbers: 0xB17F3C is red 0x3C, green 0x7F, blue 0xB1.
    const int captionWidth = CaptionWidth();
    if (captionWidth + 12 > width())
        resize(captionWidth + 12, height());
    SetMargin((height() - fontMetrics().height()) / 2);
    SetGlyph(QImage());
    SetTransparent(false);
    DrawBorders = true;
    DrawDormantUpBorders = true;
    DrawDormantDownBorders = true;
    DrawDisabledBorders = true;
    ButtonHotColor = ColorFromBGR(0xFCF0D9);
    ButtonUpColor = ColorFromBGR(0xEBEBEB);
    ButtonDownColor = ColorFromBGR(0xEFD198);
    const QColor enabled = ColorFromBGR(0xB17F3C);
    EnabledBorders = {enabled, enabled, enabled, enabled};
    const QColor enabledDown = ColorFromBGR(0x8B622C);
    EnabledDownBorders = {enabledDown, enabledDown, enabledDown, enabledDown};
    DormantUpBorders = {kDormantGrey, kDormantGrey, kDormantGrey, kDormantGrey};
    DormantDownBorders = DormantUpBorders;
    const QColor disabled = ColorFromBGR(0xB5B2AD);
    DisabledBorders = {disabled, disabled, disabled, disabled};
    ButtonBackgroundColor = kDormantGrey;
    update();
}

void TovraAdvToolButton::FixLocalizedAlertsButton()
{
    // Example: width 100, caption 40 and glyph 16 give spacing (100 - 40) / 2 - 16 = 14. With
    // Margin -1, CalcButtonLayout then sets the margin to (100 - 70 + 1) / 2 = 15, so the glyph
    // starts at 15 and the caption at 45. A caption wider than the width minus twice the glyph
    // gives a negative spacing.
    SetSpacing((width() - CaptionWidth()) / 2 - fGlyph.GlyphSize().width());
}

void TovraAdvToolButton::ResolveState()
{
    // Runs at the start of every paint. Disabling forces the disabled look and cancels a drag; on
    // re-enable, the disabled look gives way to exclusive or up. Every other state is kept.
    if (!isEnabled()) {
        fState = bsDisabled;
        fDragging = false;
    } else if (fState == bsDisabled) {
        fState = (Down() && GroupIndex() != 0) ? bsExclusive : bsUp;
    }
}

void TovraAdvToolButton::DrawEdge(QPainter& painter, const QRect& r, bool raised) const
{
    const QColor light = SystemColor(palette(), TSystemColor::scBtnHighlight);
    const QColor dark = SystemColor(palette(), TSystemColor::scBtnShadow);
    // Raised puts the light colour on top and left and the shadow on bottom and right; sunken
    // swaps them.
    DrawBorderLines(painter, r,
                    raised ? TovraBorderColors{light, light, dark, dark}
                           : TovraBorderColors{dark, dark, light, light});
}

void TovraAdvToolButton::DrawBorderLines(QPainter& painter, const QRect& r,
                                         const TovraBorderColors& colors) const
{
    // The lines share corner pixels, so later lines win there: left over top at the top-left
    // corner, bottom over left at the bottom-left, and right over top and bottom at both right
    // corners.
    painter.setPen(colors.Top);
    painter.drawLine(r.left(), r.top(), r.right(), r.top());
    painter.setPen(colors.Left);
    painter.drawLine(r.left(), r.top(), r.left(), r.bottom());
    painter.setPen(colors.Bottom);
    painter.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    painter.setPen(colors.Right);
    painter.drawLine(r.right(), r.top(), r.right(), r.bottom());
}

void TovraAdvToolButton::DrawRounded(QPainter& painter, const QRect& r, const TovraBorderColors& colors,
                                     const QColor& fill) const
{
    // Rounded corners except on the side that touches a neighbour.
    const qreal radius = 3.0;
    // The 0.5 inset puts the one-pixel antialiased outline on pixel centres. For a flat side, a
    // half-box rectangle on that side is united with the rounded rectangle, which squares the two
    // corners there. The whole outline uses only the Top colour.
    const QRectF box = QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    QRectF square;
    switch (ButtonFlatSide) {
    case fsNone:
        break;
    case fsLeft:
        square = QRectF(box.left(), box.top(), box.width() / 2, box.height());
        break;
    case fsTop:
        square = QRectF(box.left(), box.top(), box.width(), box.height() / 2);
        break;
    case fsRight:
        square = QRectF(box.center().x(), box.top(), box.width() / 2, box.height());
        break;
    case fsBottom:
        square = QRectF(box.left(), box.center().y(), box.width(), box.height() / 2);
        break;
    }
    if (!square.isNull()) {
        QPainterPath flat;
        flat.addRect(square);
        path = path.united(flat);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(colors.Top);
    painter.setBrush(fill);
    painter.drawPath(path);
    painter.restore();
}

const TovraBorderColors* TovraAdvToolButton::ChooseBorders() const
{
    // Order of checks: hovering while enabled with DrawBorders picks the enabled set, or the
    // enabled down set if pressed or down. A disabled button picks DisabledBorders or nothing. A
    // down or exclusive button picks the dormant down set if allowed. Otherwise it gets the
    // dormant up set, which on a transparent button also needs DrawBordersOnTransparent. Null
    // means no border.
    const bool pressedOrDown = fDragging || Down() || fState == bsDown || fState == bsExclusive;
    if (isEnabled() && fMouseInside && DrawBorders)
        return pressedOrDown ? &EnabledDownBorders : &EnabledBorders;
    if (!isEnabled()) {
        return DrawDisabledBorders ? &DisabledBorders : nullptr;
    }
    if (Down() || fState == bsExclusive)
        return DrawDormantDownBorders ? &DormantDownBorders : nullptr;
    if (DrawDormantUpBorders && (!Transparent() || DrawBordersOnTransparent))
        return &DormantUpBorders;
    return nullptr;
}

void TovraAdvToolButton::PaintTo(QPainter& painter)
{
    // Layers, back to front: the background if opaque; the hot edge and fill, or the up fill; the
    // down fill over the whole rect, covering any hot edge; rounded borders; glyph; caption; and
    // last, square borders. fill keeps the colour last painted, so rounded borders fill with it,
    // or with the background colour when nothing was filled.
    ResolveState();
    const QRect r = rect();
    const bool downLook = fState == bsDown || fState == bsExclusive;
    // Hover counts as hot even without the bsHot state, so strips with fewer than five pictures
    // still get the hot colour.
    const bool hot = fState == bsHot || (isEnabled() && fMouseInside);
    QColor fill;
    if (!Transparent())
        painter.fillRect(r, ButtonBackgroundColor);
    if (hot) {
        QRect inner = r;
        if (DrawBorders) {
            DrawEdge(painter, r, !downLook);
            inner = r.adjusted(1, 1, -1, -1);
        }
        if (!Transparent() || DrawButtonHotColorOnTransparent)
            fill = ButtonHotColor;
        if (fill.isValid())
            painter.fillRect(inner, fill);
    } else if (!Transparent()) {
        fill = ButtonUpColor;
        painter.fillRect(r, fill);
    }
    if (downLook && (!Flat() || DrawBorders)) {
        fill = ButtonDownColor;
        painter.fillRect(r, fill);
    }

    // Custom borders are drawn only on flat buttons with UseCustomBorderColors set.
    const TovraBorderColors* borders = (Flat() && UseCustomBorderColors) ? ChooseBorders() : nullptr;
    if (ButtonEdgeStyle == esRounded && borders)
        DrawRounded(painter, r, *borders, fill.isValid() ? fill : ButtonBackgroundColor);

    // Glyph and caption.
    const QPoint shift = (ShiftOnClick && downLook) ? QPoint(1, 1) : QPoint(0, 0);
    const QString text = PlainCaption();
    QFont captionFont = font();
    captionFont.setUnderline(UnderlineCaptionOnHover && fMouseInside);
    const QFontMetrics metrics(captionFont);
    // An empty caption gets a zero size, so the layout drops the spacing and places the glyph
    // alone.
    const QSize textSize =
        text.isEmpty() ? QSize(0, 0) : QSize(metrics.horizontalAdvance(text), metrics.height());
    const TButtonLayoutResult layout =
        CalcButtonLayout(r.size(), fGlyph.GlyphSize(), textSize, Layout(), Margin(), Spacing());
    // The exclusive state always draws the glyph with its transparent colour removed, whatever
    // GlyphTransparent says.
    const bool transparentGlyph = GlyphTransparent || fState == bsExclusive;
    const QImage glyph = fGlyph.StateImage(fState, transparentGlyph, palette());
    if (!glyph.isNull())
        painter.drawImage(layout.GlyphPos + shift, glyph);
    if (!text.isEmpty()) {
        painter.setFont(captionFont);
        const QRect bounds = layout.TextBounds.translated(shift);
        // Disabled text is drawn twice: the highlight colour one pixel down and right, then the
        // grey on top, which gives an engraved look.
        if (fState == bsDisabled) {
            painter.setPen(ButtonDownDisabledForeTextColor);
            painter.drawText(bounds.translated(1, 1), Qt::AlignCenter | Qt::TextSingleLine, text);
            painter.setPen(ButtonDownDisabledBackTextColor);
        } else if (downLook) {
            painter.setPen(ButtonDownTextColor);
        } else if (UseEnabledTextColor) {
            painter.setPen(EnabledTextColor);
        } else {
            painter.setPen(palette().color(QPalette::Active, QPalette::ButtonText));
        }
        painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, text);
    }

    if (borders && ButtonEdgeStyle == esSquare)
        DrawBorderLines(painter, r, *borders);
}

void TovraAdvToolButton::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    PaintTo(painter);
}
