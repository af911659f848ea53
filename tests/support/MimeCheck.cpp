// Runs the independent MIME parser script and reads its JSON (see MimeCheck.h).
#include "support/MimeCheck.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>

namespace postrix::testenv {
namespace {

// Gives the fixed path of the checker script in the source tree, so tests find it whatever their
// working folder is.
QString scriptPath() { return QStringLiteral(POSTRIX_SOURCE_DIR "/tests/scripts/mimecheck.py"); }

// Starts python3 on the script with fileArg, which is a path or "-" to read the message from
// standard input, and fills a report. exitCode stays -1 if the script cannot start, does not
// finish normally, or prints something that is not a JSON object, and diagnostics then says why.
MimeReport run(const QString& fileArg, std::optional<std::string_view> input)
{
    MimeReport report;
    QProcess proc;
    proc.start(QStringLiteral("python3"), {scriptPath(), fileArg});
    if (!proc.waitForStarted(10000)) {
        report.diagnostics = QStringLiteral("cannot start python3: ") + proc.errorString();
        return report;
    }
    // Closing the write channel gives the script end of input; a script reading "-" would
    // otherwise keep waiting until the 120-second limit.
    if (input) {
        proc.write(input->data(), static_cast<qint64>(input->size()));
        proc.closeWriteChannel();
    }
    // After a timeout or crash the process is killed and waited for, so no child process is left
    // running behind the report.
    if (!proc.waitForFinished(120000) || proc.exitStatus() != QProcess::NormalExit) {
        proc.kill();
        proc.waitForFinished();
        report.diagnostics = QStringLiteral("mimecheck did not finish: ") + proc.errorString();
        return report;
    }
    report.diagnostics = QString::fromUtf8(proc.readAllStandardError());
    const int code = proc.exitCode();
    // Exit code 2 (unreadable message) returns at once with no JSON, keeping standard error as the
    // diagnostics.
    if (code == 2) {
        report.exitCode = 2;
        return report;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(proc.readAllStandardOutput(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        report.diagnostics += QStringLiteral("\nunreadable mimecheck output: ") + err.errorString();
        return report;
    }
    report.json = doc.object();
    report.exitCode = code;
    return report;
}

} // namespace

std::optional<QString> MimeReport::header(const QString& name) const
{
    // "headers" is read as an array of [name, value] pairs; entries of any other shape are
    // skipped, and the first matching name wins.
    for (const QJsonValue& h : json.value("headers").toArray()) {
        const QJsonArray pair = h.toArray();
        if (pair.size() == 2 && pair[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair[1].toString();
    }
    return std::nullopt;
}

std::vector<QJsonObject> MimeReport::attachments() const
{
    std::vector<QJsonObject> out;
    for (const QJsonValue& p : parts()) {
        if (p.toObject().value("filename").isString())
            out.push_back(p.toObject());
    }
    return out;
}

MimeReport mimeCheckFile(const std::filesystem::path& message)
{
    return run(QString::fromStdString(message.string()), std::nullopt);
}

MimeReport mimeCheckBytes(std::string_view message) { return run(QStringLiteral("-"), message); }

std::string sha256Hex(std::string_view bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace postrix::testenv
