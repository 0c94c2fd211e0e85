#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test process runs inside its own private platform root, with an application object so
// that code which posts events or reads the program path works as in the programs.
int main(int argc, char** argv)
{
    kg::test::TPrivatePlatformRoot root;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
