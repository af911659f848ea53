// Creation of empty SQLite database files, exclusive so that no existing file is touched.
#include "data/Catalog.h"
#include "data/Backend.h"
#include "data/ConnectionString.h"
#include "data/DbTypes.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace postrix {

void TDbCatalog::create(const std::string& connectionString)
{
    const ConnectionString cs(connectionString);
    if (!IsFileProvider(cs.valueOr("Provider", "")))
        throw DatabaseError("Provider cannot create a database file.");
    const std::string path = cs.valueOr("Data Source", "");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DatabaseError(errno == EEXIST ? "Database already exists: " + path
                                            : "Could not create the database " + path + ": " + std::strerror(errno));
    ::close(fd);

    // Writing the header makes it a database file that any SQLite tool recognises.
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK || sqlite3_exec(raw, "pragma user_version = 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db.reset();
        ::unlink(path.c_str());
        throw DatabaseError("Could not create the database " + path + ": " + text);
    }
}

} // namespace postrix
