#include "support/ScratchDir.h"

#include <fstream>
#include <stdexcept>
#include <stdlib.h>

namespace postrix::testenv {

ScratchDir::ScratchDir(const std::string& prefix)
{
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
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

ScratchWorkingDir::ScratchWorkingDir(const std::string& prefix)
    : ScratchDir(prefix), FPrevious(std::filesystem::current_path())
{
    std::filesystem::current_path(dir());
}

ScratchWorkingDir::~ScratchWorkingDir()
{
    std::error_code ec;
    std::filesystem::current_path(FPrevious, ec);
}

} // namespace postrix::testenv
