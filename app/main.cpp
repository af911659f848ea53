// The program's entry: the single-instance guard, the main window (which opens the
// configuration file), the data module, then the message loop. Every end is exit code 0;
// SIGTERM and SIGINT end it in order (the session abandoned as a transient failure, the
// socket file and the lock released).
#include "app/CommandLine.h"
#include "app/GuiMessageBox.h"
#include "app/MainController.h"
#include "app/MainForm.h"
#include "app/TerminationSignals.h"
#include "data/DataModule.h"
#include "dispatch/MailLog.h"
#include "platform/EventLoopChoice.h"
#include "platform/os/Halt.h"
#include "platform/Reporting.h"
#include "app/SingleInstance.h"
#include "platform/os/SystemInfo.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <iostream>

using namespace postrix;

int main(int argc, char** argv)
{
    if (const auto exitCode = AnswerInformationRequest(argc, argv, std::cout))
        return *exitCode;
    // Taken before the toolkit removes its own options from the command line.
    const std::string firstArgument = argc > 1 ? argv[1] : "";
    const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (noDisplay && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    postrix::UseUnixEventDispatcher();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Postrix"));

    auto instance = RunSingleInstanceGuard(firstArgument);
    if (!instance)
        return 0;
    AddFinalizer([&instance] { instance.reset(); });
    InstallGuiMessageBox();

    MailLog log;
    const MailLogInstallation logInstalled(log);

    TMainForm form;
    log.setStatusPane([&form](const std::string& text) { form.AppendStatusLine(text); });
    setErrorInfoSink([&form](const std::string& text) { form.WErrorInfo(text); });
    form.FormCreate();
    TDM dm(ExecutableFolder(), [] { Halt(0); });
    TMainController controller(form, dm, DispatchSettingsFromIni());

    const TerminationSignals orderlyEnd([&controller](int signal) {
        const std::string name = SignalName(signal);
        WriteMailLog(name + " received: the program ends.");
        controller.Dispatcher.Shutdown(name);
        Halt(0);
    });

    instance->listen([&form] { form.BringToFront(); });
    form.show();
    app.exec();
    Halt(0);
}
