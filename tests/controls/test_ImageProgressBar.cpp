/*
 * Checks TImageProgressBar's drawing and state rules using solid-colour pictures, so the colour of
 * any painted pixel shows which picture covers it. Parameterised rows pin the pixel span of the
 * moving block in fake-progress mode. Plain tests cover painted layouts, clamping of Min, Max and
 * Position, stepping, and when the percent-change callback fires.
 */
#include "controls/ImageProgressBar.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

QImage Solid(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

const QColor kEmpty(200, 200, 200);
const QColor kEmptyEdge(150, 150, 150);
const QColor kFilled(0, 0, 255);
const QColor kFilledLeft(0, 255, 0);
const QColor kFilledRight(255, 0, 0);
const QColor kBarEdge(255, 255, 0);

// A bar whose seven pictures are solid colours, so each drawn pixel tells which one landed there.
void Dress(TImageProgressBar& bar)
{
    // Containers are 4 pixels wide, container edges 2 and the bar edge 3, all 15 high like the
    // painted image.
    bar.SetPicContainerEmpty(Solid(4, 15, kEmpty));
    bar.SetPicContainerLeftEdgeEmpty(Solid(2, 15, kEmptyEdge));
    bar.SetPicContainerRightEdgeEmpty(Solid(2, 15, kEmptyEdge));
    bar.SetPicContainerFilled(Solid(4, 15, kFilled));
    bar.SetPicContainerLeftEdgeFilled(Solid(2, 15, kFilledLeft));
    bar.SetPicContainerRightEdgeFilled(Solid(2, 15, kFilledRight));
    bar.SetPicBarRightEdge(Solid(3, 15, kBarEdge));
}

QImage Paint(const TImageProgressBar& bar, int width)
{
    // Black fill makes any pixel the bar leaves undrawn stand out from every picture colour.
    QImage image(width, 15, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    bar.PaintTo(painter, width);
    painter.end();
    return image;
}

struct TBlockCase
{
    const char* Name;
    int Position;
    int Width;
    int Tick;
    int Left;
    // Right is compared only through the width Right - Left, against span.second - span.first.
    int Right; // Left == Right: no block
};

void PrintTo(const TBlockCase& c, std::ostream* os)
{
    *os << c.Name;
}

class FakeProgressBlock : public ::testing::TestWithParam<TBlockCase>
{
};

TEST_P(FakeProgressBlock, SpansTheExpectedPixels)
{
    const TBlockCase& c = GetParam();
    TImageProgressBar bar;
    bar.SetFakeProgress(true);
    bar.SetTickWidth(c.Tick);
    bar.SetPosition(c.Position);
    const auto span = bar.BlockSpan(c.Width);
    EXPECT_EQ(span.first, c.Left);
    EXPECT_EQ(span.second - span.first, c.Right - c.Left);
}

// At 50 the 40-pixel block is centred: (238 - 40) / 2 = 99. With width 237 the start is 98.5,
// which becomes 98; with 239 it is 99.5, which becomes 100. Near either end the block is cut to 14
// pixels.
INSTANTIATE_TEST_SUITE_P(Cases, FakeProgressBlock,
                         ::testing::Values(TBlockCase{"AtMinNoBlock", 0, 238, 40, 0, 0},
                                           TBlockCase{"AtMaxNoBlock", 100, 238, 40, 238, 238},
                                           TBlockCase{"HalfWayFullTick", 50, 238, 40, 99, 139},
                                           TBlockCase{"EntersFromTheLeft", 5, 238, 40, 0, 0 + 14},
                                           TBlockCase{"LeavesAtTheRight", 95, 238, 40, 224, 238},
                                           TBlockCase{"HalfRoundsDownToEven", 50, 237, 40, 98, 138},
                                           TBlockCase{"HalfRoundsUpToEven", 50, 239, 40, 100, 140}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ImageProgressBar, FakeProgressPaintsTheBlockWithItsEdges)
{
    TImageProgressBar bar;
    Dress(bar);
    bar.SetFakeProgress(true);
    bar.SetPosition(50);
    const QImage image = Paint(bar, 238);
    EXPECT_EQ(image.pixelColor(0, 5), kEmptyEdge);
    EXPECT_EQ(image.pixelColor(98, 5), kEmpty);
    // The block spans 99 to 139: its left filled edge starts at 99, its right filled edge covers
    // 137 and 138, and 139 is already empty.
    EXPECT_EQ(image.pixelColor(99, 5), kFilledLeft);
    EXPECT_EQ(image.pixelColor(120, 5), kFilled);
    EXPECT_EQ(image.pixelColor(138, 5), kFilledRight);
    EXPECT_EQ(image.pixelColor(139, 5), kEmpty);
    EXPECT_EQ(image.pixelColor(237, 5), kEmptyEdge);

    // At both ends nothing but the empty container shows.
    for (int position : {0, 100}) {
        bar.SetPosition(position);
        const QImage ends = Paint(bar, 238);
        // Samples every 7th pixel inside the 2-pixel container edges.
        for (int x = 2; x < 236; x += 7)
            EXPECT_EQ(ends.pixelColor(x, 5), kEmpty) << "position " << position << " x " << x;
    }
}

TEST(ImageProgressBar, FillLevelPaintsEdgesFillAndBarEdge)
{
    TImageProgressBar bar;
    Dress(bar);
    bar.SetPosition(50);
    // W 104, L = R = 2: F = 50 / 100 * 100 = 50, the bar edge (3 wide) at 2 + 47.
    const QImage half = Paint(bar, 104);
    EXPECT_EQ(half.pixelColor(0, 5), kFilledLeft);
    EXPECT_EQ(half.pixelColor(10, 5), kFilled);
    // The 3-pixel bar edge covers 49 to 51, so 52 is the first empty pixel.
    EXPECT_EQ(half.pixelColor(49, 5), kBarEdge);
    EXPECT_EQ(half.pixelColor(51, 5), kBarEdge);
    EXPECT_EQ(half.pixelColor(52, 5), kEmpty);
    EXPECT_EQ(half.pixelColor(103, 5), kEmptyEdge);

    bar.SetPosition(0);
    const QImage empty = Paint(bar, 104);
    // At 0, the empty left edge is drawn instead of the filled one.
    EXPECT_EQ(empty.pixelColor(0, 5), kEmptyEdge);
    EXPECT_EQ(empty.pixelColor(10, 5), kEmpty);

    bar.SetPosition(100);
    const QImage full = Paint(bar, 104);
    EXPECT_EQ(full.pixelColor(0, 5), kFilledLeft);
    EXPECT_EQ(full.pixelColor(60, 5), kFilled);
    // When full, the right edge switches to its filled picture.
    EXPECT_EQ(full.pixelColor(103, 5), kFilledRight);
}

TEST(ImageProgressBar, RangeRulesKeepPositionInside)
{
    TImageProgressBar bar;
    bar.SetPosition(150);
    EXPECT_EQ(bar.Position(), 100);
    bar.SetPosition(-5);
    EXPECT_EQ(bar.Position(), 0);

    bar.SetPosition(40);
    // Position is pulled up into the new range as well.
    bar.SetMin(120); // above Max: Max follows, Position is pulled up
    EXPECT_EQ(bar.Max(), 120);
    EXPECT_EQ(bar.Position(), 120);
    bar.SetMax(10); // below Min: Min follows
    EXPECT_EQ(bar.Min(), 10);
    EXPECT_EQ(bar.Position(), 10);

    TImageProgressBar stepping;
    stepping.StepIt();
    stepping.StepBy(5);
    // 0 + 10 from StepIt + 5 gives 15, so the default step is 10.
    EXPECT_EQ(stepping.Position(), 15);
    for (int i = 0; i < 20; ++i)
        stepping.StepIt();
    // Twenty more steps would pass 100, and Position stops at Max.
    EXPECT_EQ(stepping.Position(), 100);
}

TEST(ImageProgressBar, PercentTruncatesAndReportsChangesOnly)
{
    TImageProgressBar bar;
    bar.SetMax(300);
    int changes = 0;
    bar.OnPercentChange = [&](TImageProgressBar*) { ++changes; };
    bar.SetPosition(2); // 0.66 % -> 0: no change
    EXPECT_EQ(bar.Percent(), 0);
    EXPECT_EQ(changes, 0);
    bar.SetPosition(5); // 1.66 % -> 1
    EXPECT_EQ(bar.Percent(), 1);
    EXPECT_EQ(changes, 1);
    bar.SetFakeProgress(true); // the moving block tells nothing about completion
    EXPECT_EQ(bar.Percent(), 0);
    EXPECT_EQ(changes, 2);
    // In fake mode Percent stays 0, so moving the position raises no change.
    bar.SetPosition(299);
    EXPECT_EQ(changes, 2);
}

} // namespace
