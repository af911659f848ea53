// The data module: the program's two database connections (saved data with the mail
// queue, configuration with Settings), the statement runner, the sent-mail list and the
// Settings table, brought up once at start by DataModuleCreate. Every failure there is
// reported (banner, log or message box) and start-up goes on with what could be opened.
// It knows nothing of the window: it reports through WErrorInfo, WriteMailLog and the
// program's message box.
#pragma once

#include "data/Catalog.h"
#include "data/Connection.h"
#include "data/DataSet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace postrix {

class QuendralConfig;

class TDM {
public:
    using HaltFunction = std::function<void()>;

    // Runs DataModuleCreate on the run's configuration object (IniConfig()). An error it
    // does not handle itself (a failed ini write, a database file that cannot be created,
    // an empty data path) ends it at that point and is shown in a message box, as the
    // application's default error report would; the module then keeps what was done.
    // `halt` ends the program when the user asks to configure the server first.
    explicit TDM(std::string executableFolder, HaltFunction halt = defaultHalt());
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    TDbConnection ConnectData; // saved data: SentEmail
    TDbConnection Connection;  // configuration database: Settings
    TDbCommand Command;
    TDbCatalog ADOCatalog;
    TDbTable SettingsT{"SettingsT"};
    TDbQuery SentEmailQ{"SentEmailQ"};

    // A fresh query on ConnectData holding the pending-mail statement that reads at most
    // `maxRows` rows; the caller opens it (and owns the failure), reads it and drops it.
    std::unique_ptr<TDbQuery> NewPendingMailQuery(std::size_t maxRows = 1);
    // Points Command at ConnectData with the completion statement for the row; returns
    // the statement text (the caller logs it and then runs Command.execute()).
    std::string PrepareCompletion(std::int64_t id);
    // When the current Settings row's SmtpLocalPort is null: edit, set "2001", post.
    // Returns whether it wrote. Raises when SettingsT is not open or the post fails.
    bool ApplyLocalPortDefault();
    // Reopens the sent-mail list for the rows sent on or after the date; raises on failure.
    void OpenSentEmailList(std::chrono::year_month_day from);

    static HaltFunction defaultHalt();

private:
    std::string executableFolder_;
    HaltFunction halt_;

    void DataModuleCreate();
    void ensureDataFolder(QuendralConfig& config);
    // Returns false when the program is to end (the user chose to configure first).
    bool openServerStorage(QuendralConfig& config);
    void openFileStorage(QuendralConfig& config);
    void openConfigurationDatabase(QuendralConfig& config);
};

} // namespace postrix
