#include "tests/support/TestSupport.h"

#include <QApplication>

#include <cstdlib>
#include <gtest/gtest.h>

// Widget tests run offscreen unless the caller chose a platform (the tray tests use Xvfb).
int main(int argc, char** argv)
{
    kg::test::TPrivatePlatformRoot root;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
