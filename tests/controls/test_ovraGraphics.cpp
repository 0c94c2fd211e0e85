/*
 * Checks the progress window's pictures as loaded by name from a registered Qt resource bundle.
 * Loading fails before the bundle is registered; once it is, each picture must have its expected
 * size. The button strips hold five equal pictures side by side and carry magenta in a bottom
 * corner. The bundle is unregistered at the end so that later tests start without it.
 */
#include "controls/ovraGraphics.h"
#include "tests/TestPaths.h"

#include <QResource>

#include <gtest/gtest.h>

namespace {

TEST(GraphicsBundle, HoldsEveryPictureOfTheProgressWindowAtItsSize)
{
    // Nothing has been registered yet, so loading by name must give a null image rather than a
    // picture from somewhere else.
    EXPECT_TRUE(LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINEREMPTY")).isNull());
    const QString bundle = QStringLiteral(KG_BIN_DIR "/Wrenby.rcc");
    ASSERT_TRUE(QResource::registerResource(bundle));
    // Each button strip is five pictures wide, for example 5 * 74 for the cancel button.
    const struct
    {
        const char* name;
        QSize size;
    } pictures[] = {
        {"SCANPROGRESS_BACKGROUND", {270, 138}},
        {"SCANPROGRESS_CANCEL", {5 * 74, 22}},
        {"SCANPROGRESS_HIDE", {5 * 103, 22}},
        {"PROGRESSS_CONTAINEREMPTY", {4, 15}},
        {"PROGRESSS_CONTAINERLEFTEDGEEMPTY", {2, 15}},
        {"PROGRESSS_CONTAINERRIGHTEDGEEMPTY", {2, 15}},
        {"PROGRESSS_CONTAINERFILLED", {4, 15}},
        {"PROGRESSS_CONTAINERLEFTEDGEFILLED", {2, 15}},
        {"PROGRESSS_CONTAINERRIGHTEDGEFILLED", {2, 15}},
        {"PROGRESSS_BARRIGHTEDGE", {3, 15}},
    };
    for (const auto& picture : pictures)
        EXPECT_EQ(LoadGraphicsPicture(QString::fromLatin1(picture.name)).size(), picture.size)
            << picture.name;
    // The button strips' corners carry the transparent colour the buttons key on.
    EXPECT_EQ(LoadGraphicsPicture(QStringLiteral("SCANPROGRESS_CANCEL")).pixelColor(0, 21),
              QColor(255, 0, 255));
    // Unregistering keeps the bundle's pictures from showing up in tests that run later in the
    // same process.
    QResource::unregisterResource(bundle);
}

} // namespace
