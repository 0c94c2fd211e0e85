#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QSize>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// What a glyph button shows. The numbers are the positions of the state's picture in a glyph
// strip: up, disabled, down, exclusive (down in a group), hot.
enum TovraButtonState
{
    bsUp = 0,
    bsDisabled = 1,
    bsDown = 2,
    bsExclusive = 3,
    bsHot = 4
};

enum TovraButtonLayout
{
    blGlyphLeft,
    blGlyphRight,
    blGlyphTop,
    blGlyphBottom
};

// A colour written as a 0x00BBGGRR number, the way the product's designs give them.
QColor ColorFromBGR(quint32 bgr);

// The system colours the button's defaults are named after, taken from a palette so that the
// desktop's theme decides them.
enum class TSystemColor
{
    scBtnFace,
    scBtnHighlight,
    scBtnShadow,
    scGrayText,
    scScrollBar,
    scBlack
};
QColor SystemColor(const QPalette& palette, TSystemColor color);

// Equally sized pictures share one list; a freed slot is taken by the next picture added.
class TovraGlyphList final
{
public:
    explicit TovraGlyphList(QSize size) : fSize(size) {}
    QSize Size() const { return fSize; }
    int Add(const QImage& image);
    void Delete(int index);
    const QImage& Image(int index) const;
    int Count() const { return static_cast<int>(fImages.size()); }
    int Used() const { return fUsed; }

private:
    QSize fSize;
    std::vector<QImage> fImages;
    std::vector<bool> fFree;
    int fUsed = 0;
};

// Hands out one list per picture size and drops a list once nobody holds it.
class TovraGlyphCache final
{
public:
    std::shared_ptr<TovraGlyphList> GetList(QSize size);
    int ListCount() const;
    // The cache the buttons share.
    static TovraGlyphCache& Shared();

private:
    std::map<std::pair<int, int>, std::weak_ptr<TovraGlyphList>> fLists;
};

// The glyph strip of a button: NumGlyphs equal pictures side by side, the transparent colour,
// and one cached picture per state, built on first use.
class TovraButtonGlyph final
{
public:
    explicit TovraButtonGlyph(TovraGlyphCache& cache = TovraGlyphCache::Shared());
    ~TovraButtonGlyph();
    TovraButtonGlyph(const TovraButtonGlyph&) = delete;
    TovraButtonGlyph& operator=(const TovraButtonGlyph&) = delete;

    const QImage& Glyph() const { return fOriginal; }
    // The transparent colour is the strip's bottom-left pixel, as glyph strips are drawn.
    void SetGlyph(const QImage& strip);
    int NumGlyphs() const { return fNumGlyphs; }
    void SetNumGlyphs(int value);
    QColor TransparentColor() const { return fTransparentColor; }
    QSize GlyphSize() const;
    bool IsEmpty() const { return fOriginal.isNull(); }

    // Which picture of the strip a state shows.
    int ImageIndexFor(TovraButtonState state) const;
    // The picture for a state: transparent pixels keep alpha 0 when drawn transparent, else they
    // take the face colour. A disabled state derives its picture (embossed or re-coloured).
    QImage StateImage(TovraButtonState state, bool transparent, const QPalette& palette);

    std::function<void()> OnChange;

private:
    void Invalidate();
    QImage Cut(int index) const;

    TovraGlyphCache& fCache;
    QImage fOriginal;
    int fNumGlyphs = 1;
    QColor fTransparentColor;
    std::shared_ptr<TovraGlyphList> fList;
    // Cached list slot per state and drawing mode, -1 until built.
    int fIndexes[5][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
};

// Where glyph and caption go inside a button of the given size, with the usual speed-button
// rules: margin -1 centres, spacing -1 spreads evenly.
struct TButtonLayoutResult
{
    QPoint GlyphPos;
    QRect TextBounds;
};
TButtonLayoutResult CalcButtonLayout(QSize client, QSize glyph, QSize text, TovraButtonLayout layout,
                                     int margin, int spacing);
