// Runs tests/scripts/mimecheck.py (Python's email package, a MIME parser independent of
// ours) on a message and hands back what it found, so tests can check composed and
// delivered messages: headers decoded, every leaf part with its type, charset, file
// name, transfer encoding, decoded length and SHA-256, and text parts' text.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::testenv {

struct MimeReport {
    int exitCode = -1;   // 0 clean, 1 parser defects, 2 unreadable, -1 did not run / bad output
    QJsonObject json;    // the script's output (see mimecheck.py); empty when it did not run
    QString diagnostics; // the script's standard error: each defect, or why it failed

    bool clean() const { return exitCode == 0; }
    QJsonArray parts() const { return json.value("parts").toArray(); }
    QJsonArray defects() const { return json.value("defects").toArray(); }
    // First top-level header of that name (case-insensitive), decoded.
    std::optional<QString> header(const QString& name) const;
    // Every leaf part that carries a file name, in message order.
    std::vector<QJsonObject> attachments() const;
};

MimeReport mimeCheckFile(const std::filesystem::path& message);
MimeReport mimeCheckBytes(std::string_view message);

// Lower-case hex SHA-256, the form mimecheck reports for decoded payloads.
std::string sha256Hex(std::string_view bytes);

} // namespace postrix::testenv
