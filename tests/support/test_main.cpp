/*
 * Runs the GoogleTest suite under a QCoreApplication, once the test environment is applied.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "test_environment.h"

int main(int argc, char** argv) {
    zorv::testing::applyTestEnvironment();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
