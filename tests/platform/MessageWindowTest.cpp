/*
 * Checks how a message window delivers posts, through a Recorder subclass that keeps every message
 * and background error it sees. A post is queued and reaches handleMessage only when
 * processMessages runs. A pump started inside a handler also delivers messages posted there. An
 * exception thrown by a handler goes to handleBackgroundException instead of out of
 * processMessages.
 */
#include "platform/MessageWindow.h"

#include <gtest/gtest.h>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace postrix;

namespace {
// Records each message in arrival order before it runs onMessage, so a test's hook already finds
// its own message at the back of got.
struct Recorder : MessageWindow {
    std::vector<unsigned> got;
    std::function<void(unsigned)> onMessage;
    std::vector<std::string> bgErrors;
    void handleMessage(unsigned msg, std::intptr_t, std::intptr_t) override
    {
        got.push_back(msg);
        if (onMessage)
            onMessage(msg);
    }
    void handleBackgroundException(const std::exception& e) override { bgErrors.push_back(e.what()); }
};
} // namespace

TEST(MessageWindow, PostedMessageArrivesOnlyAfterThePostingCallReturns)
{
    Recorder w;
    w.post(7);
    EXPECT_TRUE(w.got.empty());
    processMessages();
    EXPECT_EQ(w.got, std::vector<unsigned>{7});
}

TEST(MessageWindow, NestedPumpInsideAHandlerDeliversLaterMessages)
{
    Recorder w;
    w.onMessage = [&](unsigned m) {
        if (m == 1) {
            w.post(2);
            processMessages(); // the dispatch waits do exactly this
            EXPECT_EQ(w.got.back(), 2u);
        }
    };
    w.post(1);
    processMessages();
    EXPECT_EQ(w.got, (std::vector<unsigned>{1, 2}));
}

TEST(MessageWindow, ExceptionInHandlerIsRoutedNotPropagated)
{
    Recorder w;
    w.onMessage = [](unsigned) { throw std::runtime_error("boom"); };
    w.post(3);
    EXPECT_NO_THROW(processMessages());
    EXPECT_EQ(w.bgErrors, std::vector<std::string>{"boom"});
}
