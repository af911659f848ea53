// The message-window base: gives a component its own private messages on the thread
// that created it. A message is always posted, never sent: it is delivered from the
// event loop after the posting call has returned, which is what lets a component
// report the end of a request without re-entering its caller.
#pragma once

#include <QObject>
#include <cstdint>
#include <exception>

namespace postrix {

class MessageWindow : public QObject {
public:
    MessageWindow();
    ~MessageWindow() override;
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Reserves a message number private to this window (unique in the process).
    static unsigned allocateMessage();

    void post(unsigned msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0);

protected:
    virtual void handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam) = 0;
    // An exception that escapes handleMessage must not reach the event loop.
    virtual void handleBackgroundException(const std::exception& e);

private:
    bool event(QEvent* e) override;
};

// Dispatches everything pending for this thread (posted messages, timers, sockets) and returns.
void processMessages();
// Waits up to timeoutMs for something to arrive, then dispatches what is pending.
void waitAndProcessMessages(int timeoutMs);

} // namespace postrix
