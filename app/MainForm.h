// TMainForm, the program's only window: the red error banner that hides itself seven
// seconds after the last text, the start-date bar, the sent-mail grid, the status pane
// with its tag and the progress bar shown while a mail is sent, the two timers, and the
// private messages WM_USER + 1 (take the next mail) and WM_USER + 2 (end the program).
//
// The mail dispatch plugs in through OnFormActivate, OnSendNextEmail and the EmailTimeOut
// timer's timeout signal; the components are public so it can show, hide and fill them.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDateEdit;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QTableView;
class QToolButton;

namespace postrix {

inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_SENDNEXTEMAIL = WM_USER + 1; // 1025
inline constexpr unsigned WM_ENDPROGRAM = WM_USER + 2;    // 1026

class TMainForm : public QMainWindow {
public:
    static constexpr int kClientWidth = 1004;
    static constexpr int kClientHeight = 589;

    TMainForm();
    ~TMainForm() override;

    // Finds Quendral.ini and opens the configuration object on it; without the file it
    // shows "Ini file not found" and ends the program.
    void FormCreate();

    // Shows the text in the banner for seven seconds (a later text restarts them) and logs it.
    // The banner is repainted at once.
    void WErrorInfo(const std::string& s);

    // The status pane and the progress bar take their changes at most once per turn of
    // the event loop and at most every kPaintIntervalMs: lines and the last position are
    // collected and handed to the widgets together from a timer. Each change made the
    // widgets lay out (and the bar repaint) on its own, which cost about half of the
    // program's CPU per mail; a pane that follows 25 times a second looks the same.
    static constexpr int kPaintIntervalMs = 40;
    void AppendStatusLine(const std::string& text);
    void ClearStatusLines();
    void SetProgressPosition(int position);
    // Hands what is pending to the widgets now (the timer's work; tests call it directly).
    void FlushPainting();
    void InfoTimerTimer();
    void CloseMessagesBtnClick();

    // Posts one of the window's private messages; it is handled later by the event loop,
    // also inside a nested message pump.
    void PostMessage(unsigned msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0);
    void WMSendNextEmail();
    [[noreturn]] void WMEndProgram();

    // Restores, raises and activates the window (a second copy's request); a window that
    // was already active runs its activation handler all the same.
    void BringToFront();

    // Hooks of the mail dispatch; empty until it installs them.
    std::function<void()> OnFormActivate;
    std::function<void()> OnSendNextEmail;

    QFrame* ErrorPanel;
    QLabel* ErrorInfo;
    QFrame* Panel47;
    QFrame* Panel48;
    QLabel* StartCaption; // "Listázás kezdete"
    QDateEdit* EmailListaStartTime;
    QToolButton* CloseMessagesBtn;
    QProgressBar* ProgressBar;
    QTableView* EmailGrid;
    QPlainTextEdit* EmailStatus;
    QLabel* EmailStatusHead;

    QTimer InfoTimer;    // 7000 ms, hides the banner
    QTimer EmailTimeOut; // 10000 ms, the session watchdog

    // True when the date editor shows no date (before the first activation).
    bool startDateEmpty() const;

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    class Messages;
    std::unique_ptr<Messages> messages_;
    void placeStatusHead();
    void schedulePainting();
    QTimer paintTimer_;
    QString pendingStatus_;
    bool statusPending_ = false;
    int pendingProgress_ = 0;
    bool progressPending_ = false;
};

} // namespace postrix
