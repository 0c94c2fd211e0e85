#pragma once

#include "controls/ovraAdvToolButton_Sup.h"

#include <QColor>
#include <QWidget>

#include <functional>

class QPainter;

// Four one-pixel border lines, each in its own colour.
struct TovraBorderColors
{
    QColor Top;
    QColor Left;
    QColor Bottom;
    QColor Right;
};

// A flat speed button that draws its own four-sided border. Mouse handling follows the usual
// speed-button rules: pressed while the cursor stays inside, a click on release inside, grouped
// buttons (GroupIndex != 0) stay down until another of the group goes down.
class TovraSpeedButton : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TovraSpeedButton)

public:
    explicit TovraSpeedButton(QWidget* parent = nullptr);
    ~TovraSpeedButton() override;

    QString Caption() const { return fCaption; }
    void SetCaption(const QString& caption);
    bool Flat() const { return fFlat; }
    void SetFlat(bool value);
    bool Transparent() const { return fTransparent; }
    void SetTransparent(bool value);
    int GroupIndex() const { return fGroupIndex; }
    void SetGroupIndex(int value) { fGroupIndex = value; }
    bool AllowAllUp() const { return fAllowAllUp; }
    void SetAllowAllUp(bool value) { fAllowAllUp = value; }
    bool Down() const { return fDown; }
    void SetDown(bool value);
    TovraButtonLayout Layout() const { return fLayout; }
    void SetLayout(TovraButtonLayout value);
    int Margin() const { return fMargin; }
    void SetMargin(int value);
    int Spacing() const { return fSpacing; }
    void SetSpacing(int value);

    bool UseCustomBorderColors = true;
    bool DrawDisabledBorders = false;
    TovraBorderColors EnabledBorders;
    TovraBorderColors DisabledBorders;

    // The caption's width plus the margin on both sides.
    int GetOptimalWidth(int margin) const;
    int CaptionWidth() const;
    bool MouseInside() const { return fMouseInside; }
    bool Pressed() const { return fDragging; }

    // Runs OnClick, but only while the parent control is enabled.
    virtual void Click();
    std::function<void(TovraSpeedButton* sender)> OnClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

    QString PlainCaption() const;
    virtual void UpdateExclusive();

    TovraButtonState fState = bsUp;
    bool fMouseInside = false;
    bool fDragging = false;

private:
    QString fCaption;
    bool fFlat = true;
    bool fTransparent = true;
    int fGroupIndex = 0;
    bool fAllowAllUp = false;
    bool fDown = false;
    TovraButtonLayout fLayout = blGlyphLeft;
    int fMargin = -1;
    int fSpacing = 4;
};

enum TovraButtonEdgeStyle
{
    esSquare,
    esRounded
};

enum TovraButtonFlatSide
{
    fsNone,
    fsLeft,
    fsTop,
    fsRight,
    fsBottom
};

// The glyph button: a strip of up to five pictures (up, disabled, down, exclusive, hot),
// colours per state and border colour sets per state.
class TovraAdvToolButton final : public TovraSpeedButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TovraAdvToolButton)

public:
    explicit TovraAdvToolButton(QWidget* parent = nullptr);
    ~TovraAdvToolButton() override;

    const QImage& Glyph() const { return fGlyph.Glyph(); }
    void SetGlyph(const QImage& strip) { fGlyph.SetGlyph(strip); }
    int NumGlyphs() const { return fGlyph.NumGlyphs(); }
    void SetNumGlyphs(int value) { fGlyph.SetNumGlyphs(value); }
    TovraButtonGlyph& ButtonGlyph() { return fGlyph; }

    bool DrawBorders = false;
    bool ShiftOnClick = false;
    bool GlyphTransparent = true;
    QColor ButtonBackgroundColor;
    QColor ButtonUpColor;
    QColor ButtonHotColor;
    QColor ButtonDownColor;
    QColor ButtonDownTextColor;
    QColor ButtonDownDisabledForeTextColor;
    QColor ButtonDownDisabledBackTextColor;
    QColor EnabledTextColor;
    bool UseEnabledTextColor = false;
    TovraButtonEdgeStyle ButtonEdgeStyle = esSquare;
    TovraButtonFlatSide ButtonFlatSide = fsNone;
    TovraBorderColors DormantUpBorders;
    TovraBorderColors DormantDownBorders;
    TovraBorderColors EnabledDownBorders;
    bool DrawDormantUpBorders = false;
    bool DrawDormantDownBorders = false;
    bool DrawBordersOnTransparent = false;
    bool DrawButtonHotColorOnTransparent = true;
    bool UnderlineCaptionOnHover = false;

    std::function<void(TovraAdvToolButton* sender)> OnMouseEnter;
    std::function<void(TovraAdvToolButton* sender)> OnMouseExit;

    // The state painted next; public because the windows that own a button set it directly.
    TovraButtonState FState() const { return fState; }
    void SetButtonState(TovraButtonState state);
    bool IsMouseHovering() const;

    // Turns the glyph button into a plain text button wide enough for a translated caption.
    void FixLocalizedButton();
    // Centres caption and glyph of an alert button together.
    void FixLocalizedAlertsButton();

    void Click() override;
    // Paints the button as it would show now; paintEvent uses it, tests paint into an image.
    void PaintTo(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ResolveState();
    void DrawEdge(QPainter& painter, const QRect& r, bool raised) const;
    void DrawBorderLines(QPainter& painter, const QRect& r, const TovraBorderColors& colors) const;
    void DrawRounded(QPainter& painter, const QRect& r, const TovraBorderColors& colors,
                     const QColor& fill) const;
    const TovraBorderColors* ChooseBorders() const;

    TovraButtonGlyph fGlyph;
};
