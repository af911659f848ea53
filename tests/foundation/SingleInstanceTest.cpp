// The single-instance rules with real processes: this test binary re-runs itself as a
// program copy (the disabled helper test below) that runs the start-up guard.
#include "platform/MessageWindow.h"
#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace postrix;

namespace {

// A program copy: runs the guard with the first argument from POSTRIX_TEST_ARG; a copy
// that may run prints "running", then "activated" for each request, until its stdin closes.
TEST(SingleInstanceHelper, DISABLED_ProgramCopy)
{
    // Without this variable the helper skips, so an ordinary test run never executes it.
    if (!std::getenv("POSTRIX_TEST_COPY"))
        GTEST_SKIP() << "runs only as a copy started by the tests below";
    const char* arg = std::getenv("POSTRIX_TEST_ARG");
    // A null result means this copy must not go on running.
    auto instance = RunSingleInstanceGuard(arg ? arg : "");
    if (!instance) {
        // _Exit runs no destructors or test reporting, so output is flushed first and the exit
        // code is 0.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Prints one "activated" line for each request the listener receives.
    instance->listen([] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    // "running" is printed only after listen() is set up, so a test that has seen it can already
    // ask for activation.
    std::printf("running\n");
    std::fflush(stdout);
    bool stdinOpen = true;
    // A read of zero bytes, meaning end of file, comes when the test closes this copy's stdin (see
    // stop()), and that ends the loop.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            stdinOpen = false;
    });
    // Handles pending events in steps of up to 100 ms, which lets the notifier and the activation
    // listener run.
    while (stdinOpen)
        waitAndProcessMessages(100);
    // Releases the instance explicitly, because the _Exit below runs no destructors.
    instance.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Starts this same test binary filtered to the disabled helper, with its own environment, and
// reads the lines it prints.
class Copy {
public:
    Copy(const QString& runtimeDir, const char* firstArgument)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        // Every copy in one test uses that test's temporary folder as the runtime folder, so
        // copies find each other there and not copies of other tests.
        env.insert("XDG_RUNTIME_DIR", runtimeDir);
        env.insert("POSTRIX_TEST_COPY", "1");
        if (firstArgument)
            env.insert("POSTRIX_TEST_ARG", firstArgument);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        // Started before the process so elapsedMs includes the copy's start-up.
        timer_.start();
        process_.start(QCoreApplication::applicationFilePath(),
                       {"--gtest_filter=SingleInstanceHelper.DISABLED_ProgramCopy", "--gtest_also_run_disabled_tests"});
    }
    ~Copy()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Waits until the copy printed `word` on a line of its own; false if it ended first.
    bool saw(const QString& word)
    {
        // Collects complete lines into seen_ for everSaid, for at most 15 s; it returns false once
        // the copy has ended and no line is left.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine();
                seen_ += line;
                if (QString::fromUtf8(line).trimmed() == word)
                    return true;
            }
            if (process_.state() == QProcess::NotRunning && !process_.canReadLine())
                return false;
            process_.waitForReadyRead(100);
        }
        return false;
    }
    bool endsWithExitCodeZero()
    {
        const bool ended = process_.waitForFinished(15000);
        // Taken when the copy has finished, so it measures the copy's whole run.
        elapsedMs_ = timer_.elapsed();
        return ended && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    void stop()
    {
        // Closing stdin is the signal the helper waits for to end normally.
        process_.closeWriteChannel();
        process_.waitForFinished(15000);
    }
    qint64 elapsedMs() const { return elapsedMs_; }
    bool everSaid(const char* word)
    {
        seen_ += process_.readAllStandardOutput();
        // Matches only a whole line, because the word must be both preceded and followed by a
        // newline.
        return seen_.contains(QByteArray("\n") + word + "\n");
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QElapsedTimer timer_;
    qint64 elapsedMs_ = 0;
    QByteArray seen_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    QTemporaryDir runtime;
    QString dir() const { return runtime.path(); }
};

// The second copy must not run, must take at least 200 ms to exit, and must make the first copy
// report an activation.
TEST_F(SingleInstanceTest, SecondCopyAsksTheFirstToActivateAndEndsAfter200Ms)
{
    Copy first(dir(), nullptr);
    ASSERT_TRUE(first.saw("running"));
    Copy second(dir(), nullptr);
    EXPECT_TRUE(second.endsWithExitCodeZero());
    EXPECT_GE(second.elapsedMs(), 200);
    EXPECT_FALSE(second.everSaid("running"));
    EXPECT_TRUE(first.saw("activated"));
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, OnlyTheExactWordRestartRunsBeside)
{
    Copy first(dir(), nullptr);
    ASSERT_TRUE(first.saw("running"));
    // Only the exact lowercase word "restart" lets a copy run beside the first; case changes,
    // blanks and a dash do not.
    for (const char* notQuite : {"Restart", " restart", "restart ", "RESTART", "-restart"}) {
        Copy other(dir(), notQuite);
        EXPECT_TRUE(other.endsWithExitCodeZero()) << notQuite;
        EXPECT_FALSE(other.everSaid("running")) << notQuite;
    }
    Copy beside(dir(), "restart");
    EXPECT_TRUE(beside.saw("running"));
}

TEST_F(SingleInstanceTest, RestartWithNobodyRunningIsAnOrdinaryStart)
{
    // A "restart" copy that finds no one running takes the first copy's place and answers
    // activation requests.
    Copy alone(dir(), "restart");
    ASSERT_TRUE(alone.saw("running"));
    Copy second(dir(), nullptr);
    EXPECT_TRUE(second.endsWithExitCodeZero());
    EXPECT_TRUE(alone.saw("activated"));
}

TEST_F(SingleInstanceTest, LockOutlivesTheFirstCopyWhileARestartCopyRuns)
{
    Copy first(dir(), nullptr);
    ASSERT_TRUE(first.saw("running"));
    Copy restarted(dir(), "restart");
    ASSERT_TRUE(restarted.saw("running"));
    // After the first copy ends, the "restart" copy still makes later copies defer to it.
    first.stop();
    ASSERT_EQ(first.process().state(), QProcess::NotRunning);

    Copy later(dir(), nullptr);
    EXPECT_TRUE(later.endsWithExitCodeZero());
    EXPECT_FALSE(later.everSaid("running"));
    EXPECT_TRUE(restarted.saw("activated"));

    // Once no copy holds it, the next start is a first copy again.
    restarted.stop();
    Copy fresh(dir(), nullptr);
    EXPECT_TRUE(fresh.saw("running"));
}

TEST_F(SingleInstanceTest, CopyThatDiedLeavesNoLockAndItsStaleSocketIsSkipped)
{
    {
        Copy crashed(dir(), nullptr);
        ASSERT_TRUE(crashed.saw("running"));
        // The copy is killed without running its cleanup, yet the next start still runs; its
        // leftover socket is passed over and the asker reaches `next`.
        crashed.process().kill();
        crashed.process().waitForFinished(5000);
    }
    Copy next(dir(), nullptr);
    ASSERT_TRUE(next.saw("running"));
    Copy asker(dir(), nullptr);
    EXPECT_TRUE(asker.endsWithExitCodeZero());
    EXPECT_TRUE(next.saw("activated"));
}

TEST_F(SingleInstanceTest, InProcessJoinSemantics)
{
    // In one process, the second object sees the first's lock; no listener is set up, so the 100
    // ms request for activation fails.
    const SingleInstance a(SingleInstance::kMutexName, dir().toStdString());
    EXPECT_FALSE(a.anotherCopyRunning());
    {
        const SingleInstance b(SingleInstance::kMutexName, dir().toStdString());
        EXPECT_TRUE(b.anotherCopyRunning());
        EXPECT_FALSE(b.askRunningCopyToActivate(100)) << "nobody listens yet";
    }
    const SingleInstance elsewhere(SingleInstance::kMutexName, dir().toStdString() + "/missing-folder");
    // A folder that does not exist makes the lock impossible to create, and that is reported as
    // another copy running.
    EXPECT_TRUE(elsewhere.anotherCopyRunning()) << "a lock that cannot be made counts as held";
}

} // namespace
