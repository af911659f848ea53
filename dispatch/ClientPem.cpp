// The missing-key hint (see ClientPem.h).
#include "dispatch/ClientPem.h"

#include "platform/os/SystemInfo.h"

#include <filesystem>

namespace postrix {

// For a computer named PLC1 the subject is "/CN=PLC1"; the key and certificate go to the two PEM/
// paths relative to the current folder.
std::string ClientPemCommand()
{
    return std::string("openssl req -x509 -newkey rsa:2048 -days 3650 -subj \"/CN=") + GetLocalComputerName() +
           "\" -keyout " + kClientKeyFile + " -out " + kClientCertFile;
}

std::optional<std::string> MissingClientPemHint()
{
    std::error_code ec;
    std::string missing;
    // A file whose existence cannot be checked counts as missing. When both are absent, the text
    // names both, joined by " and ".
    for (const char* file : {kClientKeyFile, kClientCertFile})
        if (!std::filesystem::exists(file, ec))
            missing += (missing.empty() ? "" : " and ") + std::string(file);
    if (missing.empty())
        return std::nullopt;
    // Empty when the current folder cannot be read.
    const std::string folder = std::filesystem::current_path(ec).string();
    return "Missing " + missing + " in " + folder + ": the TLS login needs the client key and its certificate. " +
           "Make a pair there with: " + ClientPemCommand() +
           " (it asks for a pass phrase: give the PemPassPhrase of Quendral.ini)";
}

} // namespace postrix
