/*
 * Gives a QObject subclass its own numbered messages. post wraps a message number and two integer
 * parameters in a custom QEvent queued on the object, and event() unpacks it and hands it to
 * handleMessage, catching anything the handler throws. Message numbers come from one process-wide
 * atomic counter, so windows never share a number. The two free functions drive the calling
 * thread's event loop, so code that has no loop of its own can let posted messages, timers and
 * sockets run.
 */
#include "platform/MessageWindow.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace postrix {
namespace {

// registerEventType hands out one type number for the whole process, taken once when this static
// is initialised; every MessageEvent carries it.
const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct MessageEvent : QEvent {
    MessageEvent(unsigned m, std::intptr_t w, std::intptr_t l) : QEvent(kMessageEventType), msg(m), wParam(w), lParam(l)
    {
    }
    unsigned msg;
    std::intptr_t wParam;
    std::intptr_t lParam;
};

} // namespace

MessageWindow::MessageWindow() = default;
MessageWindow::~MessageWindow() = default;

unsigned MessageWindow::allocateMessage()
{
    // Above WM_USER + 0x100 so private numbers never meet the program's own WM_USER + n.
    static std::atomic<unsigned> next{0x0400 + 0x100};
    // The atomic post-increment gives concurrent callers distinct numbers; the first call returns
    // 0x500, the next 0x501.
    return next++;
}

void MessageWindow::post(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    // Qt takes ownership of posted events.
    QCoreApplication::postEvent(this, std::make_unique<MessageEvent>(msg, wParam, lParam).release());
}

void MessageWindow::handleBackgroundException(const std::exception& e)
{
    std::fprintf(stderr, "Unhandled exception in message handler: %s\n", e.what());
}

bool MessageWindow::event(QEvent* e)
{
    // Events of any other type keep QObject's default handling.
    if (e->type() != kMessageEventType)
        return QObject::event(e);
    const auto* m = static_cast<MessageEvent*>(e);
    try {
        handleMessage(m->msg, m->wParam, m->lParam);
    } catch (const std::exception& ex) {
        handleBackgroundException(ex);
    } catch (...) {
        handleBackgroundException(std::runtime_error("unknown exception"));
    }
    // True marks the event as handled even when the handler threw, so it is not passed on.
    return true;
}

void processMessages()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void waitAndProcessMessages(int timeoutMs)
{
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        // Without a dispatcher on this thread there is nothing to wake the wait early, so it
        // sleeps for the whole timeout.
        QThread::msleep(static_cast<unsigned long>(timeoutMs));
        return;
    }
    // A single-shot timer bounds the wait; anything else that arrives wakes it earlier.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(timeoutMs);
    // WaitForMoreEvents blocks until at least one event arrives, and the guard's timeout is the
    // latest such event; processMessages then drains whatever that wake-up left pending.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    processMessages();
}

} // namespace postrix
