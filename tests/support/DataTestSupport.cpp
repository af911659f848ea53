// Temporary program folders and report recorders for the data tests.
#include "support/DataTestSupport.h"

#include "data/QuendralConfig.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace postrix::test {

// Builds a throwaway program layout under the scratch folder, with the ini file inside bin, and
// loads it as the configuration. It also swaps in recorders for the mail log, the error banners
// and the message boxes.
ProgramFolder::ProgramFolder(const std::string& iniText)
{
    root = scratch_.dir().string() + "/";
    exe = root + "bin/";
    std::filesystem::create_directories(exe);
    iniFile = exe + "Quendral.ini";
    writeIni(iniText);
    reopenConfig();
    // Each setter returns the handler it replaces. Keeping them lets the destructor put back
    // exactly what was installed before this folder existed.
    oldLog_ = setMailLogSink([this](const std::string& t) { reports.logs.push_back(t); });
    oldBanner_ = setErrorInfoSink([this](const std::string& t) { reports.banners.push_back(t); });
    oldBox_ = setMessageBoxFunction([this](const MessageBoxRequest& r) {
        reports.boxes.push_back(r);
        // Yes/no questions get the answer the test preset in reports.answer; any other box gets
        // the default button of its request.
        return r.buttons == MsgBoxButtons::YesNo ? reports.answer : r.defaultButton;
    });
}

ProgramFolder::~ProgramFolder()
{
    setMailLogSink(oldLog_);
    setErrorInfoSink(oldBanner_);
    setMessageBoxFunction(oldBox_);
    FreeIniConfig();
}

std::string ProgramFolder::iniText() const { return ReadFile(iniFile); }
void ProgramFolder::writeIni(const std::string& text) { WriteFile(iniFile, text); }
void ProgramFolder::reopenConfig() { CreateIniConfig(iniFile, exe); }

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string, not an
// exception.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    // Truncates any existing content. The stream state is checked only after the write, so a
    // failed open and a failed write both end in the same exception.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Runs the statements in order on one connection. The first failure closes the database and throws
// SQLite's message with the failing statement; earlier statements are not rolled back here.
void RunSqlite(const std::string& file, const std::vector<std::string>& statements)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    for (const auto& s : statements) {
        char* err = nullptr;
        if (sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // err may be null when SQLite gives no text, hence the '?' fallback; sqlite3_free
            // accepts a null pointer.
            std::string text = err ? err : "?";
            sqlite3_free(err);
            sqlite3_close(db);
            throw std::runtime_error(text + " in: " + s);
        }
    }
    sqlite3_close(db);
}

std::string JetString(const std::string& file) { return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file; }

// Starts a Python child that takes an exclusive lock on the database and prints 'locked', then
// sleeps for the given seconds before committing. held_ is true only if that line arrives within
// 10 seconds.
SqliteLockHolder::SqliteLockHolder(const std::string& file, int seconds)
{
    process_.start("python3", {"-c",
                               "import sqlite3,sys,time\n"
                               "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                               "c.execute('begin exclusive')\n"
                               "print('locked',flush=True)\n"
                               "time.sleep(int(sys.argv[2]))\n"
                               "c.execute('commit')\n",
                               QString::fromStdString(file), QString::number(seconds)});
    held_ = process_.waitForReadyRead(10000) && process_.readAll().trimmed() == "locked";
}

// Waits up to 60 seconds for the child to commit and exit, so the lock does not outlive the holder
// object.
SqliteLockHolder::~SqliteLockHolder() { process_.waitForFinished(60000); }

} // namespace postrix::test
