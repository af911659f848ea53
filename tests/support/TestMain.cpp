// Every test executable runs inside a QApplication so that posted messages, timers,
// socket notifiers and (offscreen) widgets behave as they do in the program.
#include "platform/EventLoopChoice.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    postrix::UseUnixEventDispatcher();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
