/*
 * Helpers behind the glyph button: colour conversion, a palette lookup and a cache of cut and
 * recoloured glyph pictures. TovraButtonGlyph holds the whole strip and, for each state and
 * transparency, an index into a TovraGlyphList that TovraGlyphCache shares among glyphs of the
 * same size; a list lives only while some glyph holds it. StateImage fills the cache lazily, and a
 * new strip or picture count calls Invalidate, which hands the indexes back to the list.
 * CalcButtonLayout stands apart and places a glyph and text inside a client size.
 */
#include "controls/ovraAdvToolButton_Sup.h"

#include <QPainter>

#include <algorithm>

QColor ColorFromBGR(quint32 bgr)
{
    // Reads a 0x00BBGGRR number with red in the low byte; the top byte is ignored. Example:
    // 0xEFD198 gives red 0x98, green 0xD1, blue 0xEF.
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

QColor SystemColor(const QPalette& palette, TSystemColor color)
{
    // Maps the named system colours to palette roles, with grey text taken from the disabled
    // window text. scBlack and any unlisted value give black.
    switch (color) {
    case TSystemColor::scBtnFace:
        return palette.color(QPalette::Active, QPalette::Button);
    case TSystemColor::scBtnHighlight:
        return palette.color(QPalette::Active, QPalette::Light);
    case TSystemColor::scBtnShadow:
        return palette.color(QPalette::Active, QPalette::Dark);
    case TSystemColor::scGrayText:
        return palette.color(QPalette::Disabled, QPalette::WindowText);
    case TSystemColor::scScrollBar:
        return palette.color(QPalette::Active, QPalette::Midlight);
    case TSystemColor::scBlack:
        break;
    }
    return QColor(Qt::black);
}

int TovraGlyphList::Add(const QImage& image)
{
    ++fUsed;
    // Reuses the lowest free slot before appending, so indexes held by other glyphs never move;
    // fUsed counts the live pictures.
    const auto free = std::find(fFree.begin(), fFree.end(), true);
    if (free != fFree.end()) {
        const auto index = static_cast<std::size_t>(free - fFree.begin());
        fImages[index] = image;
        fFree[index] = false;
        return static_cast<int>(index);
    }
    fImages.push_back(image);
    fFree.push_back(false);
    return static_cast<int>(fImages.size() - 1);
}

void TovraGlyphList::Delete(int index)
{
    // Out-of-range or already free indexes are ignored, so deleting the same index twice lowers
    // fUsed only once.
    if (index < 0 || index >= Count() || fFree[static_cast<std::size_t>(index)])
        return;
    fImages[static_cast<std::size_t>(index)] = QImage();
    fFree[static_cast<std::size_t>(index)] = true;
    --fUsed;
}

const QImage& TovraGlyphList::Image(int index) const
{
    static const QImage none;
    // An out-of-range index gets an empty image instead of failing; a freed slot also holds an
    // empty image.
    if (index < 0 || index >= Count())
        return none;
    return fImages[static_cast<std::size_t>(index)];
}

std::shared_ptr<TovraGlyphList> TovraGlyphCache::GetList(QSize size)
{
    // Lists are held weakly and keyed by width and height. A list lives while any glyph holds it,
    // and a size whose list has been released gets a fresh empty one. Map entries are never
    // erased.
    auto& slot = fLists[{size.width(), size.height()}];
    auto list = slot.lock();
    if (!list) {
        list = std::make_shared<TovraGlyphList>(size);
        slot = list;
    }
    return list;
}

int TovraGlyphCache::ListCount() const
{
    // Counts only the lists still alive, skipping expired entries left in the map.
    return static_cast<int>(std::count_if(fLists.begin(), fLists.end(),
                                          [](const auto& entry) { return !entry.second.expired(); }));
}

TovraGlyphCache& TovraGlyphCache::Shared()
{
    static TovraGlyphCache cache;
    return cache;
}

TovraButtonGlyph::TovraButtonGlyph(TovraGlyphCache& cache) : fCache(cache) {}

TovraButtonGlyph::~TovraButtonGlyph()
{
    Invalidate();
}

void TovraButtonGlyph::Invalidate()
{
    // fIndexes keeps, for each state, one slot for the opaque picture and one for the transparent
    // one. Each live slot is handed back to the list and reset to -1, and then the shared list is
    // released.
    for (auto& perState : fIndexes)
        for (int& index : perState) {
            if (fList && index >= 0)
                fList->Delete(index);
            index = -1;
        }
    fList.reset();
}

void TovraButtonGlyph::SetGlyph(const QImage& strip)
{
    Invalidate();
    // Converting to ARGB32 lets StateImage walk scan lines as QRgb. The bottom-left pixel sets the
    // transparent colour, and a null strip leaves it invalid.
    fOriginal = strip.convertToFormat(QImage::Format_ARGB32);
    fTransparentColor = fOriginal.isNull() ? QColor() : fOriginal.pixelColor(0, fOriginal.height() - 1);
    if (OnChange)
        OnChange();
}

void TovraButtonGlyph::SetNumGlyphs(int value)
{
    // Counts are clamped to 1..5, and an unchanged count keeps the cached pictures.
    value = std::clamp(value, 1, 5);
    if (value == fNumGlyphs)
        return;
    Invalidate();
    fNumGlyphs = value;
    if (OnChange)
        OnChange();
}

QSize TovraButtonGlyph::GlyphSize() const
{
    if (fOriginal.isNull())
        return QSize(0, 0);
    // Integer division drops leftover columns: a 370-pixel strip gives 74-wide glyphs with 5
    // pictures and 123-wide glyphs with 3.
    return QSize(fOriginal.width() / fNumGlyphs, fOriginal.height());
}

int TovraButtonGlyph::ImageIndexFor(TovraButtonState state) const
{
    // The state's numeric value is its picture's position in the strip when the strip has that
    // many pictures, and picture 0 otherwise. Down needs at least 3 pictures and hot needs exactly
    // 5; without them they too fall back to picture 0.
    int index = static_cast<int>(state) < fNumGlyphs ? static_cast<int>(state) : 0;
    if (state == bsDown && fNumGlyphs < 3)
        index = 0;
    if (state == bsHot && fNumGlyphs != 5)
        index = 0;
    return index;
}

QImage TovraButtonGlyph::Cut(int index) const
{
    const QSize size = GlyphSize();
    return fOriginal.copy(index * size.width(), 0, size.width(), size.height());
}

namespace {

bool SameRgb(QRgb pixel, const QColor& color)
{
    // Compares the colour channels only; alpha is ignored.
    return qRed(pixel) == color.red() && qGreen(pixel) == color.green() && qBlue(pixel) == color.blue();
}

// One picture of the strip drawn disabled: an embossed grey copy of its outline when the strip
// has no picture of its own for the state.
QImage Embossed(const QImage& image, const QColor& transparent, const QPalette& palette)
{
    QImage result(image.size(), QImage::Format_ARGB32);
    result.fill(Qt::transparent);
    const QRgb highlight = SystemColor(palette, TSystemColor::scBtnHighlight).rgb();
    const QRgb shadow = SystemColor(palette, TSystemColor::scBtnShadow).rgb();
    const auto inked = [&](int x, int y) {
        const QRgb pixel = image.pixel(x, y);
        // A pixel counts as ink unless it is the transparent colour or white.
        return !SameRgb(pixel, transparent) && !SameRgb(pixel, QColor(Qt::white));
    };
    // The first pass draws the highlight one pixel down and right of each ink pixel. The second
    // draws the shadow on the ink itself, so the shadow wins where the two overlap.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (x > 0 && y > 0 && inked(x - 1, y - 1))
                result.setPixel(x, y, highlight);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (inked(x, y))
                result.setPixel(x, y, shadow);
    return result;
}

} // namespace

QImage TovraButtonGlyph::StateImage(TovraButtonState state, bool transparent, const QPalette& palette)
{
    if (fOriginal.isNull())
        return QImage();
    // A cached picture for this state and transparency is returned as it is, whatever palette is
    // passed later. A single-picture strip gets an embossed disabled picture. Otherwise the
    // state's picture is cut and its transparent colour becomes fully transparent or the button
    // face; only the disabled state also turns white into the highlight colour and mid grey into
    // the shadow colour.
    int& slot = fIndexes[static_cast<int>(state)][transparent ? 1 : 0];
    if (fList && slot >= 0)
        return fList->Image(slot);

    QImage image;
    if (state == bsDisabled && fNumGlyphs == 1) {
        image = Embossed(Cut(0), fTransparentColor, palette);
    } else {
        image = Cut(ImageIndexFor(state));
        const QColor face = SystemColor(palette, TSystemColor::scBtnFace);
        const bool recolour = state == bsDisabled;
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (SameRgb(line[x], fTransparentColor))
                    line[x] = transparent ? qRgba(0, 0, 0, 0) : face.rgb();
                else if (recolour && SameRgb(line[x], QColor(Qt::white)))
                    line[x] = SystemColor(palette, TSystemColor::scBtnHighlight).rgb();
                else if (recolour && SameRgb(line[x], QColor(128, 128, 128)))
                    line[x] = SystemColor(palette, TSystemColor::scBtnShadow).rgb();
            }
        }
    }
    // The list is fetched lazily at the current glyph size, so glyphs of equal size share one
    // list.
    if (!fList)
        fList = fCache.GetList(GlyphSize());
    slot = fList->Add(image);
    return image;
}

TButtonLayoutResult CalcButtonLayout(QSize client, QSize glyph, QSize text, TovraButtonLayout layout,
                                     int margin, int spacing)
{
    const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
    QPoint glyphPos;
    QPoint textPos;
    if (horizontal) {
        // Across the layout axis each part is centred, rounding up: client height 22 and glyph
        // height 15 give (22 - 15 + 1) / 2 = 4.
        glyphPos.setY((client.height() - glyph.height() + 1) / 2);
        textPos.setY((client.height() - text.height() + 1) / 2);
    } else {
        glyphPos.setX((client.width() - glyph.width() + 1) / 2);
        textPos.setX((client.width() - text.width() + 1) / 2);
    }
    // Spacing means nothing without both a text and a glyph.
    if (text.width() == 0 || glyph.width() == 0)
        spacing = 0;
    const int clientSize = horizontal ? client.width() : client.height();
    const int glyphSize = horizontal ? glyph.width() : glyph.height();
    const int textSize = horizontal ? text.width() : text.height();
    // -1 means automatic. With both automatic, the free room splits into three equal gaps: client
    // 100, glyph 16 and text 44 give margin and spacing 13. An automatic margin alone centres the
    // group: spacing 4 gives (100 - 64 + 1) / 2 = 18. Automatic spacing alone centres the text in
    // the room after the glyph: margin 4 gives (100 - 20 - 44) / 2 = 18. A missing part has
    // already zeroed the spacing, so an automatic margin centres the lone part.
    if (margin == -1) {
        if (spacing == -1) {
            margin = (clientSize - (glyphSize + textSize)) / 3;
            spacing = margin;
        } else {
            margin = (clientSize - (glyphSize + spacing + textSize) + 1) / 2;
        }
    } else if (spacing == -1) {
        spacing = (clientSize - (margin + glyphSize) - textSize) / 2;
    }
    // Right and bottom layouts measure the margin from the far edge and put the text before the
    // glyph.
    switch (layout) {
    case blGlyphLeft:
        glyphPos.setX(margin);
        textPos.setX(glyphPos.x() + glyph.width() + spacing);
        break;
    case blGlyphRight:
        glyphPos.setX(client.width() - margin - glyph.width());
        textPos.setX(glyphPos.x() - spacing - text.width());
        break;
    case blGlyphTop:
        glyphPos.setY(margin);
        textPos.setY(glyphPos.y() + glyph.height() + spacing);
        break;
    case blGlyphBottom:
        glyphPos.setY(client.height() - margin - glyph.height());
        textPos.setY(glyphPos.y() - spacing - text.height());
        break;
    }
    return {glyphPos, QRect(textPos, text)};
}
