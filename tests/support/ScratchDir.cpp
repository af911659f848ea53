/*
 * Creates a fresh temporary folder with mkdtemp and removes it, with everything in it, at
 * destruction unless keep() was called; ScratchWorkingDir also makes it the working folder. The
 * derived destructor restores the previous working folder before the base destructor removes the
 * folder. Both destructors use error_code overloads, so they never throw.
 */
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
    dir_ = templ;
}

ScratchDir::~ScratchDir()
{
    if (keep_)
        return;
    // A test may have taken the write permission away to see a failure.
    std::error_code ec;
    // Only the top folder's permission is added back here, before the recursive removal.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path(name);
}

ScratchWorkingDir::ScratchWorkingDir(const std::string& prefix)
    : ScratchDir(prefix), previous_(std::filesystem::current_path())
{
    std::filesystem::current_path(dir());
}

ScratchWorkingDir::~ScratchWorkingDir()
{
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

} // namespace postrix::testenv
