/*
 * Runs the GoogleTest suite under a QGuiApplication, once the test environment is applied.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "test_environment.h"

int main(int argc, char** argv) {
    zorv::testing::applyTestEnvironment();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
