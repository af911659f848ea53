// The main window: its layout (checked on an offscreen screenshot that is kept in the
// build folder), the banner timing, the close-messages button, the private messages, and
// the program binary's own start-up rules.
#include "app/MainForm.h"
#include "data/QuendralConfig.h"
#include "platform/MessageBox.h"
#include "platform/MessageWindow.h"
#include "platform/Reporting.h"
#include "app/SingleInstance.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace postrix;

namespace {

// Maps the widget's top-left corner into central-widget coordinates, so positions compare against
// the client area however deeply the panels are nested.
QRect inClient(const TMainForm& form, const QWidget* w)
{
    return QRect(w->mapTo(form.centralWidget(), QPoint(0, 0)), w->size());
}

// Shows the form and runs three rounds of pending events, so layout and show events have settled
// before anything is measured.
void settle(TMainForm& form)
{
    form.show();
    for (int i = 0; i < 3; ++i)
        processMessages();
}

// Saves the grabbed image under the build folder. A failing ASSERT inside this void helper ends
// only the helper, not the calling test.
void screenshot(TMainForm& form, const char* name)
{
    const QString folder = QStringLiteral(POSTRIX_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    ASSERT_TRUE(form.grab().save(folder + "/" + name));
}

// Fifty status lines and progress changes made within one turn must reach the widgets together,
// once events run, and not one at a time.
TEST(MainForm, StatusLinesAndProgressReachTheWidgetsTogether)
{
    TMainForm form;
    settle(form);
    form.ProgressBar->setRange(0, 1000);
    const int before = form.ProgressBar->value();
    int paints = 0;
    // An event filter that counts Paint events on the progress bar and returns false, so painting
    // still happens as usual.
    struct PaintCounter : QObject {
        int& count;
        explicit PaintCounter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++count;
            return false;
        }
    } counter(paints);
    form.ProgressBar->installEventFilter(&counter);

    for (int i = 1; i <= 50; ++i) {
        form.AppendStatusLine("> line " + std::to_string(i));
        form.SetProgressPosition(i * 10);
    }
    // Nothing has reached the widgets inside this turn, so nothing was laid out or painted.
    EXPECT_EQ(form.EmailStatus->toPlainText(), QString());
    EXPECT_EQ(form.ProgressBar->value(), before);
    EXPECT_EQ(paints, 0);
    QElapsedTimer waited;
    waited.start();
    // Waits up to five seconds for the batched output to arrive.
    while (form.EmailStatus->toPlainText().isEmpty() && waited.elapsed() < 5000)
        waitAndProcessMessages(10);
    const QStringList lines = form.EmailStatus->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 50);
    EXPECT_EQ(lines.front(), "> line 1");
    EXPECT_EQ(lines.back(), "> line 50");
    // The last position set, 50 × 10 = 500, is the only value the bar shows.
    EXPECT_EQ(form.ProgressBar->value(), 500);
    EXPECT_LE(paints, 2) << "one change of the bar, not fifty";

    // Clearing drops what was still pending.
    form.AppendStatusLine("stale");
    form.ClearStatusLines();
    // Forcing the flush proves that "stale" was discarded, not just delayed.
    form.FlushPainting();
    EXPECT_EQ(form.EmailStatus->toPlainText(), QString());
}

TEST(MainForm, LayoutMatchesTheFixedPlacements)
{
    TMainForm form;
    settle(form);
    screenshot(form, "MainForm.png");

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Email küldő"));
    EXPECT_EQ(form.centralWidget()->size(), QSize(1004, 589));
    EXPECT_EQ(form.font().pixelSize(), 11);

    // The banner strip is 26 px tall, the bar below it starts at 26 with height 38, and the grid
    // starts at 64; 64 + 525 = 589 fills the client height.
    EXPECT_EQ(inClient(form, form.ErrorPanel), QRect(0, 0, 1004, 26));
    EXPECT_TRUE(form.ErrorPanel->isVisible());
    EXPECT_TRUE(form.ErrorInfo->text().isEmpty());
    EXPECT_TRUE(form.ErrorInfo->font().bold());
    EXPECT_EQ(form.ErrorInfo->font().pixelSize(), 13);
    EXPECT_EQ(form.ErrorInfo->palette().color(QPalette::WindowText), QColor(Qt::red));

    EXPECT_EQ(inClient(form, form.Panel47), QRect(0, 26, 1004, 38));
    EXPECT_EQ(form.Panel48->geometry(), QRect(0, 0, 226, 38));
    EXPECT_EQ(form.StartCaption->pos(), QPoint(6, 9));
    EXPECT_EQ(form.StartCaption->text(), QStringLiteral("Listázás kezdete"));
    EXPECT_EQ(form.EmailListaStartTime->pos(), QPoint(95, 8));
    EXPECT_EQ(form.EmailListaStartTime->width(), 121);
    EXPECT_TRUE(form.startDateEmpty());
    EXPECT_EQ(form.CloseMessagesBtn->geometry(), QRect(720, 6, 110, 32));
    EXPECT_TRUE(form.CloseMessagesBtn->text().isEmpty());
    EXPECT_TRUE(form.CloseMessagesBtn->icon().isNull());
    // The progress bar, status pane and its tag appear only once sending starts.
    EXPECT_FALSE(form.ProgressBar->isVisible());
    EXPECT_EQ(inClient(form, form.EmailGrid), QRect(0, 64, 1004, 525));
    EXPECT_FALSE(form.EmailStatus->isVisible());
    EXPECT_FALSE(form.EmailStatusHead->isVisible());

    // 7 s for the banner and 10 s for the email timeout, and neither timer is running before any
    // use.
    EXPECT_EQ(form.InfoTimer.interval(), 7000);
    EXPECT_EQ(form.EmailTimeOut.interval(), 10000);
    EXPECT_FALSE(form.InfoTimer.isActive());
    EXPECT_FALSE(form.EmailTimeOut.isActive());
}

TEST(MainForm, StatusPaneNarrowsTheGridAndCarriesItsTag)
{
    TMainForm form;
    settle(form);
    form.EmailStatus->show();
    form.EmailStatusHead->show();
    form.ProgressBar->show();
    form.EmailStatus->appendPlainText("RequestDone: Calc size  OK.");
    settle(form);
    screenshot(form, "MainForm-sending.png");

    // The pane and the grid share the width, 409 + 595 = 1004. The tag is 21 px wide at x 388, so
    // its right edge touches the pane at 409.
    EXPECT_EQ(inClient(form, form.EmailStatus), QRect(409, 64, 595, 525));
    EXPECT_EQ(inClient(form, form.EmailGrid), QRect(0, 64, 409, 525));
    EXPECT_EQ(inClient(form, form.EmailStatusHead), QRect(388, 62, 21, 77));
    EXPECT_EQ(form.EmailStatusHead->text(), QStringLiteral("Email..."));
    EXPECT_EQ(form.EmailStatusHead->palette().color(QPalette::Window), QColor(0xFF, 0x80, 0x00));
    // The bar is right-aligned: 1004 − 167 = 837.
    EXPECT_EQ(form.ProgressBar->geometry(), QRect(1004 - 167, 0, 167, 38));
    EXPECT_EQ(form.EmailStatus->palette().color(QPalette::Base), form.palette().color(QPalette::Highlight));
    EXPECT_TRUE(form.EmailStatus->font().bold());

    // The tag stays at the same distance from the right edge, at the pane's left edge.
    form.resize(1204, 589);
    settle(form);
    EXPECT_EQ(inClient(form, form.EmailStatusHead).right() + 1, inClient(form, form.EmailStatus).left());

    // The close button must stop a running email timeout and hide all three sending widgets.
    form.EmailTimeOut.start();
    form.CloseMessagesBtn->click();
    EXPECT_FALSE(form.EmailTimeOut.isActive());
    EXPECT_FALSE(form.EmailStatus->isVisible());
    EXPECT_FALSE(form.EmailStatusHead->isVisible());
    EXPECT_FALSE(form.ProgressBar->isVisible());
}

TEST(MainForm, BannerShowsTheLastTextUntilSevenSecondsAfterIt)
{
    TMainForm form;
    settle(form);
    std::vector<std::string> logged;
    // The sink receives each banner text; the previous sink is returned so it can be restored at
    // the end.
    const auto previous = setMailLogSink([&](const std::string& t) { logged.push_back(t); });

    form.WErrorInfo("first");
    EXPECT_TRUE(form.InfoTimer.isActive());
    EXPECT_EQ(form.ErrorInfo->text(), QStringLiteral("first"));
    // A second text restarts the full seven seconds (timed for real in the scaled test below).
    form.WErrorInfo("second");
    EXPECT_EQ(form.InfoTimer.interval(), 7000);
    // More than 6000 ms left shows the second text restarted the interval instead of keeping the
    // first one's deadline.
    EXPECT_GT(form.InfoTimer.remainingTime(), 6000);
    EXPECT_EQ(form.ErrorInfo->text(), QStringLiteral("second"));
    EXPECT_TRUE(form.ErrorPanel->isVisible());
    EXPECT_EQ(logged, (std::vector<std::string>{"first", "second"}));

    form.InfoTimerTimer(); // the tick (the scaled-time test below lets the real timer fire)
    EXPECT_FALSE(form.InfoTimer.isActive());
    EXPECT_TRUE(form.ErrorInfo->text().isEmpty());
    EXPECT_FALSE(form.ErrorPanel->isVisible());
    settle(form);
    // With the banner hidden, the bar takes its place at the top.
    EXPECT_EQ(inClient(form, form.Panel47).top(), 0) << "the bar moves up when the banner hides";

    form.WErrorInfo("again");
    EXPECT_TRUE(form.ErrorPanel->isVisible());
    setMailLogSink(previous);
}

TEST(MainForm, BannerTimerRunsOnItsOwnInScaledTime)
{
    // The same sequence with the interval shortened, driven by the real event loop: two
    // texts 3/7 of an interval apart, the banner goes exactly one interval after the second.
    TMainForm form;
    settle(form);
    const auto previous = setMailLogSink([](const std::string&) {});
    // 350 ms stands for 7 s. Waiting 150 ms puts the second text 3/7 of an interval after the
    // first, and the banner must then last the full 350 ms after the second.
    form.InfoTimer.setInterval(350);
    form.WErrorInfo("first");
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 150)
        waitAndProcessMessages(10);
    form.WErrorInfo("second");
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    // The five-second bound only keeps a broken timer from hanging the test.
    while (form.ErrorPanel->isVisible() && sinceSecond.elapsed() < 5000)
        waitAndProcessMessages(10);
    EXPECT_FALSE(form.ErrorPanel->isVisible());
    EXPECT_GE(sinceSecond.elapsed(), 345); // the full interval, give or take millisecond rounding
    setMailLogSink(previous);
}

// Another window takes focus and the form is minimized; BringToFront must restore it and count as
// a second activation.
TEST(MainForm, ShowingAndBringingToFrontActivateTheWindow)
{
    TMainForm form;
    int activations = 0;
    form.OnFormActivate = [&] { ++activations; };
    settle(form);
    EXPECT_EQ(activations, 1) << "the first showing is an activation";
    QWidget other;
    other.show();
    other.activateWindow();
    processMessages();
    form.showMinimized();
    processMessages();
    form.BringToFront();
    for (int i = 0; i < 3; ++i)
        processMessages();
    EXPECT_EQ(activations, 2);
    EXPECT_FALSE(form.isMinimized());
}

// A posted message is handled only when events are pumped, and a message number the form does not
// know reaches no hook.
TEST(MainForm, SendNextEmailMessageReachesTheDispatchHookAfterThePost)
{
    TMainForm form;
    int calls = 0;
    form.OnSendNextEmail = [&] { ++calls; };
    form.PostMessage(WM_SENDNEXTEMAIL);
    EXPECT_EQ(calls, 0);
    processMessages();
    EXPECT_EQ(calls, 1);
    form.PostMessage(WM_USER + 77); // not one of ours
    processMessages();
    EXPECT_EQ(calls, 1);
}

TEST(MainFormDeathTest, EndProgramMessageEndsTheProcessInsideANestedPump)
{
    // The threadsafe style re-runs the test binary for the statement, so the Qt objects created
    // there start from a clean process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TMainForm form;
            form.OnSendNextEmail = [&] {
                // WM_ENDPROGRAM is posted from inside a handler that never returns, so the exit
                // with code 0 must come from within the nested pump.
                form.PostMessage(WM_ENDPROGRAM);
                for (;;)
                    waitAndProcessMessages(10); // a dispatch wait that never ends by itself
            };
            form.PostMessage(WM_SENDNEXTEMAIL);
            for (;;)
                waitAndProcessMessages(10);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainFormDeathTest, MissingIniFileIsReportedAndEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The working folder is an empty subfolder of a fresh temporary folder, so neither it nor its
    // parent holds Quendral.ini; the process must exit with code 0 and write "Ini file not found"
    // to stderr.
    QTemporaryDir dir;
    EXPECT_EXIT(
        {
            std::filesystem::create_directories(dir.path().toStdString() + "/cwd");
            std::filesystem::current_path(dir.path().toStdString() + "/cwd");
            TMainForm form;
            form.FormCreate();
        },
        ::testing::ExitedWithCode(0), "Ini file not found");
}

TEST(MainForm, FormCreateOpensTheIniFoundInTheParentOfTheCurrentDirectory)
{
    QTemporaryDir dir;
    const auto saved = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path().toStdString() + "/cwd");
    // The ini file sits one level above the working folder, where FormCreate also looks.
    std::ofstream(dir.path().toStdString() + "/Quendral.ini") << "[Database]\n";
    std::filesystem::current_path(dir.path().toStdString() + "/cwd");
    TMainForm form;
    form.FormCreate();
    // The working folder is restored before any assertion can end the test early.
    std::filesystem::current_path(saved);
    ASSERT_TRUE(HasIniConfig());
    // The file name is kept relative to the working folder.
    EXPECT_EQ(IniConfig().fileName(), "../Quendral.ini");
    FreeIniConfig();
}

// The program binary as a second copy: it asks the running copy to come forward, ends
// with exit code 0 after about 200 ms and never gets to the configuration file.
TEST(Program, SecondCopyEndsWithoutAWindow)
{
    const QString program = QStringLiteral(POSTRIX_BINARY_DIR "/postrix");
    if (!QFileInfo::exists(program))
        GTEST_SKIP() << "the program is not built";
    QTemporaryDir runtime;
    // The test plays the running copy: it claims the single-instance name in its own runtime
    // folder and counts each request to come forward.
    SingleInstance running(SingleInstance::kMutexName, runtime.path().toStdString());
    int activations = 0;
    running.listen([&] { ++activations; });

    QProcess second;
    auto env = QProcessEnvironment::systemEnvironment();
    // The second copy is pointed at the same runtime folder so it finds the test's instance; the
    // offscreen platform lets it run without a display.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(runtime.path()); // no Quendral.ini anywhere near
    QElapsedTimer clock;
    clock.start();
    second.start(program, {});
    ASSERT_TRUE(second.waitForStarted());
    // The wait is bounded at 15 s so a copy that never ends cannot hang the suite.
    while (second.state() != QProcess::NotRunning && clock.elapsed() < 15000)
        waitAndProcessMessages(10);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // At least 200 ms matches the stated pause before the second copy exits.
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_EQ(activations, 1);
    // The missing-ini message would mean the copy went on to read its configuration.
    EXPECT_FALSE(second.readAllStandardError().contains("Ini file not found"));
}

} // namespace
