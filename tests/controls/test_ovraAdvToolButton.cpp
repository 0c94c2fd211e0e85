/*
 * Tests the advanced tool button and the glyph machinery behind it by driving real widgets with
 * synthetic events and painting them into images. A generated strip of solid-coloured pictures
 * serves as the glyph, so a pixel's colour shows which picture was drawn. The parameterised suites
 * cover which picture each state selects and where CalcButtonLayout puts the glyph and the text.
 * Other tests cover hover, click and enable handling, the localisation resizing helpers, and how
 * equally sized glyphs share one cached image list and reuse its freed slots.
 */
#include "controls/ovraAdvToolButton.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// A strip of count pictures, each 10 x 8 in its own colour; the bottom-left pixel is magenta, the
// strip's transparent colour.
QImage Strip(int count)
{
    // Picture i covers x from i*10 to i*10+9 in colour (40*i, 10, 20), so picture 4 is (160, 10,
    // 20) and any pixel's colour tells which picture was painted.
    QImage strip(10 * count, 8, QImage::Format_ARGB32);
    for (int i = 0; i < count; ++i)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x)
                strip.setPixelColor(i * 10 + x, y, QColor(40 * i, 10, 20));
    // Set after the loop so that it overrides picture 0's colour at that one corner pixel, which
    // is the pixel the strip's transparency keys on.
    strip.setPixelColor(0, 7, Qt::magenta);
    return strip;
}

// One row of the glyph-index table: the number of pictures in the strip, the button state, and the
// picture index that state must select.
struct TGlyphCase
{
    // Used both as the printed parameter and as the generated test name.
    const char* Name;
    int NumGlyphs;
    TovraButtonState State;
    int Index;
};

// Lets gtest print a failing row by its name rather than as raw bytes.
void PrintTo(const TGlyphCase& c, std::ostream* os)
{
    *os << c.Name;
}

class GlyphIndex : public ::testing::TestWithParam<TGlyphCase>
{
};

TEST_P(GlyphIndex, PicksThePictureOfTheState)
{
    TovraButtonGlyph glyph;
    // The strip is built with the same count as SetNumGlyphs, so each picture is exactly 10 pixels
    // wide.
    glyph.SetGlyph(Strip(GetParam().NumGlyphs));
    glyph.SetNumGlyphs(GetParam().NumGlyphs);
    EXPECT_EQ(glyph.ImageIndexFor(GetParam().State), GetParam().Index);
}

// A state gets its own picture only when the strip is long enough to hold it: up 0, disabled 1,
// down 2, exclusive 3, hot 4. Anything beyond the strip falls back to picture 0, so down uses
// picture 2 with three pictures but picture 0 with two, and hot needs all five.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlyphIndex,
    ::testing::Values(TGlyphCase{"OneUp", 1, bsUp, 0}, TGlyphCase{"OneDown", 1, bsDown, 0},
                      TGlyphCase{"TwoDisabled", 2, bsDisabled, 1}, TGlyphCase{"TwoDownUsesUp", 2, bsDown, 0},
                      TGlyphCase{"ThreeDown", 3, bsDown, 2},
                      TGlyphCase{"ThreeExclusiveUsesUp", 3, bsExclusive, 0},
                      TGlyphCase{"FourExclusive", 4, bsExclusive, 3}, TGlyphCase{"FourNeverHot", 4, bsHot, 0},
                      TGlyphCase{"FiveHot", 5, bsHot, 4}),
    [](const auto& info) { return std::string(info.param.Name); });

// Sends a synthetic enter at local point (2, 2). sendEvent delivers it synchronously, so the
// button's state is updated by the time the call returns and no real mouse is needed.
void Enter(QWidget& widget)
{
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&widget, &enter);
}

void Leave(QWidget& widget)
{
    // A plain Leave event carries no position, and that is all the button needs to see the mouse
    // go.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);
}

TEST(AdvToolButton, HoverShowsTheHotPictureOnlyWithFiveGlyphs)
{
    // Runs once with four pictures and once with five, to show that hover only changes the state
    // when a hot picture exists.
    for (int count : {4, 5}) {
        QWidget parent;
        TovraAdvToolButton button(&parent);
        button.SetGlyph(Strip(count));
        button.SetNumGlyphs(count);
        int entered = 0;
        int exited = 0;
        // The callbacks count calls, so the test can check that each enter and leave fires exactly
        // once whether or not the state changed.
        button.OnMouseEnter = [&](TovraAdvToolButton*) { ++entered; };
        button.OnMouseExit = [&](TovraAdvToolButton*) { ++exited; };
        Enter(button);
        EXPECT_EQ(button.FState(), count == 5 ? bsHot : bsUp) << count;
        // The button is painted into a white image of its own size so that single pixels can be
        // checked.
        QImage image(button.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        button.PaintTo(painter);
        painter.end();
        const QSize glyph = button.ButtonGlyph().GlyphSize();
        // Aims at the middle of the centred 10 x 8 picture. For a 30-wide button, (30 - 10 + 1) /
        // 2 = 10, and adding half the picture width, 5, gives x 15. The vertical position is
        // worked out the same way from the height 8.
        const QPoint center((button.width() - glyph.width() + 1) / 2 + 5, (button.height() - 8 + 1) / 2 + 4);
        // Picture 4 is drawn as (160, 10, 20) while hot; otherwise picture 0 is drawn as (0, 10,
        // 20).
        EXPECT_EQ(image.pixelColor(center), QColor(count == 5 ? 160 : 0, 10, 20)) << count;
        Leave(button);
        EXPECT_EQ(button.FState(), bsUp);
        EXPECT_EQ(entered, 1);
        // A single leave fires OnMouseExit once even in the four-picture run, where the state
        // never left bsUp.
        EXPECT_EQ(exited, 1);
    }
}

TEST(AdvToolButton, ClickRunsOnlyWhileTheParentIsEnabled)
{
    QWidget parent;
    TovraAdvToolButton button(&parent);
    // The 40-pixel width is what makes the release at x 80 fall outside the button.
    button.resize(40, 20);
    int clicks = 0;
    button.OnClick = [&](TovraSpeedButton*) { ++clicks; };
    // Click() runs OnClick directly, without any mouse events.
    button.Click();
    EXPECT_EQ(clicks, 1);

    // A press and release inside clicks; a release outside does not.
    const auto press = [&](QPointF at, QEvent::Type type) {
        // The event carries both the local and the global position, with the left button as the
        // one acting and the one held.
        QMouseEvent event(type, at, button.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&button, &event);
    };
    press(QPointF(5, 5), QEvent::MouseButtonPress);
    // A press inside puts the button into bsDown before any release arrives.
    EXPECT_EQ(button.FState(), bsDown);
    press(QPointF(5, 5), QEvent::MouseButtonRelease);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(button.FState(), bsUp);
    press(QPointF(5, 5), QEvent::MouseButtonPress);
    // Released outside the button: the state is still restored, but OnClick is not run, so the
    // count stays at 2.
    press(QPointF(80, 5), QEvent::MouseButtonRelease);
    EXPECT_EQ(clicks, 2);

    // Disabling the parent disables the child in Qt, and Click() then does nothing.
    parent.setEnabled(false);
    button.Click();
    EXPECT_EQ(clicks, 2);
}

TEST(AdvToolButton, SetButtonStateUpClearsTheHoverFlag)
{
    // No parent is needed here; the test only checks state flags.
    TovraAdvToolButton button;
    Enter(button);
    EXPECT_TRUE(button.MouseInside());
    // Forcing bsUp also clears the hover flag, so a later leave event cannot find a stale inside
    // state.
    button.SetButtonState(bsUp);
    EXPECT_FALSE(button.MouseInside());
    EXPECT_EQ(button.FState(), bsUp);
}

TEST(AdvToolButton, FixLocalizedButtonMakesAPlainBorderedTextButton)
{
    QWidget parent;
    TovraAdvToolButton button(&parent);
    // Narrower than the caption, so FixLocalizedButton has to widen the button.
    button.resize(20, 22);
    button.SetCaption(QStringLiteral("A much longer translated caption"));
    button.SetGlyph(Strip(5));
    button.SetNumGlyphs(5);
    button.FixLocalizedButton();
    // The new width is the caption plus 12 pixels of padding.
    EXPECT_EQ(button.width(), button.CaptionWidth() + 12);
    // The margin centres one line of text vertically: with a 16-pixel font, (22 - 16) / 2 = 3.
    EXPECT_EQ(button.Margin(), (22 - button.fontMetrics().height()) / 2);
    // The glyph is dropped and transparency is turned off, so the button paints as a plain
    // bordered text button.
    EXPECT_TRUE(button.Glyph().isNull());
    EXPECT_FALSE(button.Transparent());

    QImage image(button.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    button.PaintTo(painter);
    painter.end();
    // Dormant borders in grey 112, the face in the "up" colour $EBEBEB.
    EXPECT_EQ(image.pixelColor(button.width() / 2, 0), QColor(112, 112, 112));
    // Samples the middle of the top edge and a point on the left edge, both of which belong to the
    // border.
    EXPECT_EQ(image.pixelColor(0, 10), QColor(112, 112, 112));
    // A pixel just inside the border belongs to the face.
    EXPECT_EQ(image.pixelColor(2, 2), QColor(0xEB, 0xEB, 0xEB));

    // A wide button keeps its width.
    TovraAdvToolButton wide(&parent);
    wide.resize(500, 22);
    wide.SetCaption(QStringLiteral("OK"));
    wide.FixLocalizedButton();
    // The width is only ever increased: a button already wider than its caption needs keeps its
    // size.
    EXPECT_EQ(wide.width(), 500);
}

TEST(AdvToolButton, OptimalWidthAndAlertsSpacingFollowTheCaption)
{
    TovraAdvToolButton button;
    button.SetCaption(QStringLiteral("Ignore"));
    // The optimal width is the caption plus the given padding on each side, here 2 * 7 = 14.
    EXPECT_EQ(button.GetOptimalWidth(7), button.CaptionWidth() + 14);
    button.resize(120, 22);
    button.SetGlyph(Strip(1));
    button.FixLocalizedAlertsButton();
    // The spacing is half the space left over beside the caption, less 10: a 40-pixel caption in
    // 120 pixels gives (120 - 40) / 2 - 10 = 30.
    EXPECT_EQ(button.Spacing(), (120 - button.CaptionWidth()) / 2 - 10);
}

TEST(GlyphCache, EquallySizedGlyphsShareOneListAndReuseFreedSlots)
{
    // Both glyphs are built on this cache, so their images of the same size go into one shared
    // list.
    TovraGlyphCache cache;
    auto first = std::make_unique<TovraButtonGlyph>(cache);
    auto second = std::make_unique<TovraButtonGlyph>(cache);
    first->SetGlyph(Strip(2));
    first->SetNumGlyphs(2);
    second->SetGlyph(Strip(2));
    second->SetNumGlyphs(2);
    QPalette palette;
    // StateImage is what puts an image into the cache. Setting the glyph alone does not, so each
    // glyph requests its up image here.
    first->StateImage(bsUp, true, palette);
    second->StateImage(bsUp, true, palette);
    // Both glyphs have 10 x 8 pictures, so they share one list instead of getting one each.
    EXPECT_EQ(cache.ListCount(), 1);
    auto list = cache.GetList(QSize(10, 8));
    // Used counts the glyphs currently attached to the list.
    EXPECT_EQ(list->Used(), 2);
    first.reset();
    // Destroying a glyph detaches it from the list and frees its slot, but the list itself stays
    // while another glyph uses it.
    EXPECT_EQ(list->Used(), 1);
    second->StateImage(bsDisabled, true, palette);
    // The new disabled image takes the slot the first glyph gave up, so the list's slot count
    // stays at 2 and does not grow to 3.
    EXPECT_EQ(list->Count(), 2); // the freed slot was taken again
    // The test's own handle on the list is dropped first, so that destroying the last glyph leaves
    // nothing that keeps the list alive.
    list.reset();
    second.reset();
    EXPECT_EQ(cache.ListCount(), 0);
}

TEST(GlyphCache, TransparentColourBecomesClearOrTheFace)
{
    TovraButtonGlyph glyph;
    glyph.SetGlyph(Strip(1));
    QPalette palette;
    // With transparency on, the magenta corner becomes fully clear (alpha 0).
    EXPECT_EQ(qAlpha(glyph.StateImage(bsUp, true, palette).pixel(0, 7)), 0);
    // With transparency off, the magenta corner is filled with the palette's button face colour
    // instead.
    EXPECT_EQ(glyph.StateImage(bsUp, false, palette).pixel(0, 7), palette.color(QPalette::Button).rgb());
    // One picture disabled: an embossed copy in the shadow colour.
    EXPECT_EQ(glyph.StateImage(bsDisabled, true, palette).pixel(5, 3), palette.color(QPalette::Dark).rgb());
}

// One CalcButtonLayout case: the layout, the margin and spacing given to it, and the expected
// top-left points of the glyph and of the text.
struct TLayoutCase
{
    const char* Name;
    TovraButtonLayout Layout;
    int Margin;
    int Spacing;
    QPoint Glyph;
    QPoint Text;
};

// Lets gtest print a failing row by its name.
void PrintTo(const TLayoutCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ButtonLayout : public ::testing::TestWithParam<TLayoutCase>
{
};

TEST_P(ButtonLayout, PlacesGlyphAndText)
{
    const TLayoutCase& c = GetParam();
    // Client 74 x 22, glyph 74 x 22 (a picture covering the button), text 30 x 13.
    const TButtonLayoutResult r =
        CalcButtonLayout(QSize(74, 22), QSize(74, 22), QSize(30, 13), c.Layout, c.Margin, c.Spacing);
    EXPECT_EQ(r.GlyphPos, c.Glyph);
    EXPECT_EQ(r.TextBounds.topLeft(), c.Text);
}

// In the progress-window row the glyph sits at (0, 0). The text is centred across, at (74 - 30) /
// 2 = 22, and placed below the 22-high glyph, overlapped by the spacing of -17, which gives y 22 -
// 17 = 5. The other rows use a margin of -1 and put the text at the same y of 5.
INSTANTIATE_TEST_SUITE_P(Cases, ButtonLayout,
                         ::testing::Values(
                             // The progress window's buttons: glyph above, margin 0, spacing -17.
                             TLayoutCase{"ProgressWindowButton", blGlyphTop, 0, -17, QPoint(0, 0),
                                         QPoint(22, 5)},
                             TLayoutCase{"CentredLeft", blGlyphLeft, -1, 4, QPoint(-16, 0), QPoint(62, 5)},
                             TLayoutCase{"EvenSpread", blGlyphLeft, -1, -1, QPoint(-10, 0), QPoint(54, 5)}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
