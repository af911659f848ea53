// What the mail dispatch needs of the window: the status pane with its tag, the progress
// bar, the watchdog timer, a beep, and the two private messages. The program passes its
// main window; tests and windowless runs pass a view of their own, so the dispatch never
// depends on widgets.
#pragma once

#include <cstdint>

class QTimer;

namespace postrix {

class DispatchView {
public:
    virtual ~DispatchView() = default;

    virtual void ClearStatus() = 0;
    // Shows the status pane and the "Email..." tag and brings both to the front.
    virtual void ShowStatus() = 0;
    // Hides the status pane, the tag and the progress bar at the end of a session.
    virtual void HideSession() = 0;

    virtual void SetProgressPosition(std::int64_t position) = 0;
    virtual std::int64_t ProgressPosition() const = 0;
    virtual void SetProgressMax(std::int64_t max) = 0;
    virtual void ShowProgress() = 0;

    virtual void Beep() = 0;
    // The session watchdog (10000 ms); the dispatch connects its timeout itself.
    virtual QTimer& EmailTimeOut() = 0;

    // WM_USER + 1: take the next mail, later, from the event loop.
    virtual void PostSendNextEmail() = 0;
    // PostQuitMessage(0) and WM_USER + 2: the queue is empty, the program ends.
    virtual void EndProgram() = 0;
};

} // namespace postrix
