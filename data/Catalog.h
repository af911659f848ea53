// The catalogue's Create: makes the empty database that a file provider's connection
// string describes. SQLite files carry no password and the queue holds whole mails, so
// every file is created readable and writable by its owner only (mode 0600); SQLite
// gives its journal files the mode of their database.
#pragma once

#include <string>

namespace postrix {

class TDbCatalog {
public:
    // Creates the file at "Data Source"; raises DatabaseError when it exists or cannot
    // be made. Adds no tables.
    void create(const std::string& connectionString);
};

} // namespace postrix
