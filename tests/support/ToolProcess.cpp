// Child-process runner for the command-line tools and scratch folders (see ToolProcess.h).
#include "support/ToolProcess.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace postrix::testenv {

ToolResult runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                   int timeoutMs)
{
    ProgramSetup setup;
    setup.input = input;
    setup.timeoutMs = timeoutMs;
    // Tools are started by path from the build folder, not looked up in PATH.
    return runProgram(std::string(POSTRIX_BINARY_DIR) + "/" + tool, args, setup);
}

ToolResult runProgram(const std::string& program, const std::vector<std::string>& args, const ProgramSetup& setup)
{
    QStringList qargs;
    for (const auto& a : args)
        qargs << QString::fromStdString(a);
    QProcess p;
    if (!setup.workingDir.empty())
        p.setWorkingDirectory(QString::fromStdString(setup.workingDir.string()));
    // An environment is set only when extra variables are given; otherwise the child gets
    // QProcess's default environment.
    if (!setup.environment.empty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : setup.environment)
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        p.setProcessEnvironment(env);
    }
    p.start(QString::fromStdString(program), qargs);
    ToolResult r;
    // A program that fails to start within ten seconds gives exitCode -1 and empty output.
    if (!p.waitForStarted(10000))
        return r;
    p.write(setup.input.data(), static_cast<qint64>(setup.input.size()));
    // Closing stdin lets a tool that reads until end of input go on, even when input is empty.
    p.closeWriteChannel();
    // On time-out the child is killed and exitCode stays -1; a crash also leaves -1, because only
    // a normal exit copies the code. Output read so far is returned in both cases.
    if (!p.waitForFinished(setup.timeoutMs)) {
        p.kill();
        p.waitForFinished();
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.exitCode = p.exitCode();
    }
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

} // namespace postrix::testenv
