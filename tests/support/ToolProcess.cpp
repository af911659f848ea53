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

ScratchDir::ScratchDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "postrix-tool-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    FDir = templ;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream(FDir / name, std::ios::binary) << bytes;
    return path(name);
}

} // namespace postrix::testenv
