// The main window's layout, banner, timers and private messages.
#include "app/MainForm.h"

#include "data/QuendralConfig.h"
#include "platform/os/Halt.h"
#include "platform/MessageBox.h"
#include "platform/MessageWindow.h"
#include "platform/Reporting.h"
#include "platform/os/SystemInfo.h"

#include <QDateEdit>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace postrix {
namespace {

constexpr int kBannerHeight = 26;
constexpr int kDateBarHeight = 38;
constexpr int kDateBoxWidth = 226;
constexpr int kProgressWidth = 167;
constexpr int kStatusWidth = 595;
// The tag sits at (388, 62) in a 1004-pixel-wide window and keeps its distance to the right edge.
constexpr QRect kStatusHeadRect{388, 62, 21, 77};
const QColor kOrange(0xFF, 0x80, 0x00);

// Sizes are given in pixels rather than points, so they do not follow the screen's DPI setting.
QFont tahoma(int pixels, bool bold)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setStyleHint(QFont::SansSerif); // Linux rarely has Tahoma: the sans font stands in
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// A label whose text reads bottom to top, turned by 90 degrees.
class TurnedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Draws the frame, then moves the origin to the bottom-left corner and turns the painter by
    // -90 degrees. After that, x runs up the widget, so the text rectangle swaps width and height:
    // the 21x77 tag draws its text in a 77x21 rectangle.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        drawFrame(&p);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        p.translate(0, height());
        p.rotate(-90);
        p.drawText(QRect(0, 0, height(), width()), Qt::AlignCenter, text());
    }
};

QFrame* panel(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setFrameStyle(QFrame::NoFrame);
    return f;
}

} // namespace

// Forwards the two private messages to the form; any other message number is ignored.
class TMainForm::Messages : public MessageWindow {
public:
    explicit Messages(TMainForm& form) : form_(form) {}

protected:
    void handleMessage(unsigned msg, std::intptr_t, std::intptr_t) override
    {
        if (msg == WM_SENDNEXTEMAIL)
            form_.WMSendNextEmail();
        else if (msg == WM_ENDPROGRAM)
            form_.WMEndProgram();
    }

private:
    TMainForm& form_;
};

TMainForm::TMainForm() : messages_(std::make_unique<Messages>(*this))
{
    setWindowTitle(QStringLiteral("Email küldő"));
    setFont(tahoma(11, false));
    resize(kClientWidth, kClientHeight);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    // A margin-free column: the banner, the date bar, and then the grid and status pane, which
    // take all remaining height through stretch 1.
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    ErrorPanel = panel(client);
    ErrorPanel->setFixedHeight(kBannerHeight);
    ErrorInfo = new QLabel(ErrorPanel);
    ErrorInfo->setFont(tahoma(13, true));
    QPalette red = ErrorInfo->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    ErrorInfo->setPalette(red);
    auto* bannerRow = new QHBoxLayout(ErrorPanel);
    bannerRow->setContentsMargins(6, 2, 6, 2);
    bannerRow->addWidget(ErrorInfo);
    column->addWidget(ErrorPanel);

    Panel47 = panel(client);
    Panel47->setFixedHeight(kDateBarHeight);
    Panel48 = panel(Panel47);
    Panel48->setFixedWidth(kDateBoxWidth);
    StartCaption = new QLabel(QStringLiteral("Listázás kezdete"), Panel48);
    StartCaption->move(6, 9);
    // The caption must end before the date editor at x = 95; the fallback for Tahoma is
    // wider, so the font shrinks until the text fits.
    for (QFont f = tahoma(11, false); f.pixelSize() > 8; f.setPixelSize(f.pixelSize() - 1)) {
        StartCaption->setFont(f);
        // The room is the editor's x minus the caption's x minus 2 pixels of gap: 95 - 6 - 2 = 87
        // pixels. The loop tries 11, 10 and 9 pixels and keeps 9 even if the text is still too
        // wide.
        if (QFontMetrics(f).horizontalAdvance(StartCaption->text()) <= 95 - 6 - 2)
            break;
    }
    StartCaption->adjustSize();
    EmailListaStartTime = new QDateEdit(Panel48);
    // Panel48 has no layout, so its children are placed by hand. x = 95 is the limit the caption
    // loop measures against.
    EmailListaStartTime->setGeometry(95, 8, 121, EmailListaStartTime->sizeHint().height());
    EmailListaStartTime->setCalendarPopup(true);
    // The editor is empty until the first activation: its minimum stands for "no date".
    EmailListaStartTime->setMinimumDate(QDate(1900, 1, 1));
    EmailListaStartTime->setSpecialValueText(QStringLiteral(" "));
    // Starting at the minimum shows the blank special text. The first real date then differs from
    // it, so dateChanged fires and the list is read.
    EmailListaStartTime->setDate(EmailListaStartTime->minimumDate());
    CloseMessagesBtn = new QToolButton(Panel47);
    CloseMessagesBtn->setAutoRaise(true);
    // Placed by hand on Panel47 and not added to its row layout, so it does not take space from
    // the progress bar.
    CloseMessagesBtn->setGeometry(720, 6, 110, 32);
    ProgressBar = new QProgressBar(Panel47);
    ProgressBar->setFixedWidth(kProgressWidth);
    ProgressBar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding); // the bar's full height
    ProgressBar->hide();
    auto* dateRow = new QHBoxLayout(Panel47);
    dateRow->setContentsMargins(0, 0, 0, 0);
    dateRow->setSpacing(0);
    dateRow->addWidget(Panel48);
    // The stretch keeps the date box at the left and the progress bar at the right edge at any
    // window width.
    dateRow->addStretch();
    dateRow->addWidget(ProgressBar);
    column->addWidget(Panel47);

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    EmailGrid = new QTableView(client);
    EmailGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    body->addWidget(EmailGrid);
    EmailStatus = new QPlainTextEdit(client);
    EmailStatus->setFixedWidth(kStatusWidth);
    EmailStatus->setFont(tahoma(11, true));
    QPalette highlight = EmailStatus->palette();
    // The pane uses the palette's selection colours, so it reads as highlighted text under any
    // theme.
    highlight.setColor(QPalette::Base, highlight.color(QPalette::Highlight));
    highlight.setColor(QPalette::Text, highlight.color(QPalette::HighlightedText));
    EmailStatus->setPalette(highlight);
    EmailStatus->hide();
    body->addWidget(EmailStatus);
    column->addLayout(body, 1);

    // A child of the central widget outside every layout. placeStatusHead positions it and raises
    // it over the status pane.
    EmailStatusHead = new TurnedLabel(QStringLiteral("Email..."), client);
    EmailStatusHead->setFont(tahoma(13, true));
    EmailStatusHead->setFrameStyle(QFrame::Panel | QFrame::Raised);
    EmailStatusHead->setAutoFillBackground(true);
    QPalette tag = EmailStatusHead->palette();
    tag.setColor(QPalette::Window, kOrange);
    tag.setColor(QPalette::WindowText, tag.color(QPalette::HighlightedText));
    EmailStatusHead->setPalette(tag);
    EmailStatusHead->hide();
    placeStatusHead();

    // Coarse timers may fire up to 5 % early; the banner and the watchdog promise full intervals.
    InfoTimer.setTimerType(Qt::PreciseTimer);
    EmailTimeOut.setTimerType(Qt::PreciseTimer);
    // The banner lasts 7 s and the watchdog 10 s. The watchdog's timeout signal is left for the
    // dispatch to connect.
    InfoTimer.setInterval(7000);
    EmailTimeOut.setInterval(10000);
    connect(&InfoTimer, &QTimer::timeout, this, [this] { InfoTimerTimer(); });
    // Single shot, and schedulePainting starts it only when idle, so a burst of changes is flushed
    // at most once per 40 ms.
    paintTimer_.setSingleShot(true);
    paintTimer_.setInterval(kPaintIntervalMs);
    connect(&paintTimer_, &QTimer::timeout, this, [this] { FlushPainting(); });
    connect(CloseMessagesBtn, &QToolButton::clicked, this, [this] { CloseMessagesBtnClick(); });
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate()
{
    const auto found = LocateQuendralIni(ExecutableFolder());
    if (!found) {
        ShowMessage("Ini file not found", MsgBoxIcon::Error);
        Halt(0);
    }
    // Reached only when the file was found, because Halt(0) does not return.
    CreateIniConfig(*found, ExecutableFolder());
}

void TMainForm::WErrorInfo(const std::string& s)
{
    // Stopping and starting restarts the 7 s interval, so the banner stays 7 s after the latest
    // text.
    InfoTimer.stop();
    ErrorInfo->setText(QString::fromStdString(s));
    // repaint() draws at once, even while the caller keeps the event loop busy.
    ErrorInfo->repaint();
    InfoTimer.start();
    ErrorPanel->show();
    WriteMailLog(s);
}

// Lines gathered between flushes are joined by LF. For example, "a" then "b" flush as "a\nb",
// which appendPlainText adds as two lines in a single update.
void TMainForm::AppendStatusLine(const std::string& text)
{
    if (statusPending_)
        pendingStatus_ += QLatin1Char('\n');
    pendingStatus_ += QString::fromStdString(text);
    statusPending_ = true;
    schedulePainting();
}

void TMainForm::ClearStatusLines()
{
    // Pending lines are dropped too, so text queued before the clear cannot reappear at the next
    // flush.
    pendingStatus_.clear();
    statusPending_ = false;
    EmailStatus->clear();
}

void TMainForm::SetProgressPosition(int position)
{
    // Only the last position set before a flush reaches the bar.
    pendingProgress_ = position;
    progressPending_ = true;
    schedulePainting();
}

void TMainForm::schedulePainting()
{
    // The timer starts only when idle and is not restarted, so the first change's deadline holds
    // even under a steady stream of changes.
    if (!paintTimer_.isActive())
        paintTimer_.start();
}

void TMainForm::FlushPainting()
{
    // Stopped first so that a direct call cancels the timed flush it has just done.
    paintTimer_.stop();
    if (statusPending_) {
        statusPending_ = false;
        EmailStatus->appendPlainText(pendingStatus_);
        pendingStatus_.clear();
    }
    if (progressPending_) {
        progressPending_ = false;
        ProgressBar->setValue(pendingProgress_);
    }
}

void TMainForm::InfoTimerTimer()
{
    // InfoTimer is not single-shot, so it is stopped here; WErrorInfo starts it again for the next
    // text.
    InfoTimer.stop();
    ErrorInfo->clear();
    ErrorPanel->hide();
}

void TMainForm::CloseMessagesBtnClick()
{
    // Closing the pane also stops the watchdog, so its timeout no longer fires for the hidden
    // session.
    EmailTimeOut.stop();
    EmailStatus->hide();
    EmailStatusHead->hide();
    ProgressBar->hide();
}

void TMainForm::PostMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    messages_->post(msg, wParam, lParam);
}

void TMainForm::WMSendNextEmail()
{
    // Ignored until the dispatch installs the hook.
    if (OnSendNextEmail)
        OnSendNextEmail();
}

void TMainForm::WMEndProgram() { Halt(0); }

void TMainForm::BringToFront()
{
    // Raising a window that is already active brings no activation event, yet a second
    // copy's request is the user coming back to the program, so it counts as one: the
    // dispatch looks for mail again (or reports the running session as busy).
    const bool alreadyActive = isActiveWindow() && !isMinimized();
    // alreadyActive is read before these calls, because afterwards the window is active in either
    // case. An inactive window gets its handler from the WindowActivate event in event() instead.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    if (alreadyActive && OnFormActivate)
        OnFormActivate();
}

// The minimum date is the blank sentinel set in the constructor.
bool TMainForm::startDateEmpty() const { return EmailListaStartTime->date() == EmailListaStartTime->minimumDate(); }

bool TMainForm::event(QEvent* e)
{
    // The base class handles the event first. The hook then runs on every WindowActivate,
    // including each return after switching away.
    const bool handled = QMainWindow::event(e);
    if (e->type() == QEvent::WindowActivate && OnFormActivate)
        OnFormActivate();
    return handled;
}

void TMainForm::resizeEvent(QResizeEvent* e)
{
    QMainWindow::resizeEvent(e);
    placeStatusHead();
}

void TMainForm::placeStatusHead()
{
    // Keeps the tag's distance to the right edge, 1004 - 388 = 616 pixels. A 1204-pixel-wide
    // central widget therefore puts it at x = 588; y and size stay fixed.
    const int fromRight = kClientWidth - kStatusHeadRect.x();
    EmailStatusHead->setGeometry(centralWidget()->width() - fromRight, kStatusHeadRect.y(), kStatusHeadRect.width(),
                                 kStatusHeadRect.height());
    EmailStatusHead->raise();
}

} // namespace postrix
