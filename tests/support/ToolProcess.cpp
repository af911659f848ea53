// Child-process runner for the command-line tools and scratch folders (see ToolProcess.h).
#include "support/ToolProcess.h"

#include <QProcess>
#include <QStringList>

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace postrix::testenv {

ToolResult runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                   int timeoutMs)
{
    QStringList qargs;
    for (const auto& a : args)
        qargs << QString::fromStdString(a);
    QProcess p;
    p.start(QString::fromStdString(std::string(POSTRIX_BINARY_DIR) + "/" + tool), qargs);
    ToolResult r;
    if (!p.waitForStarted(10000))
        return r;
    p.write(input.data(), static_cast<qint64>(input.size()));
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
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
