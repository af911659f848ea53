/*
 * Builds the dispatch inside this process, in a scratch working folder, and gives tests ways to
 * feed and inspect it. The constructor writes the PEM folder and Quendral.ini and sends log and
 * banner output into `log` and `banners`. It then opens the configuration and the data module,
 * creates both tables and inserts the one Settings row, and only after that builds the dispatcher.
 * Tests queue rows with addMail, drive the dispatch with run, and check the results through
 * findLog, processed and journalEntry. The destructor undoes all of this in reverse order.
 */
#include "support/DispatchRig.h"

#include "data/DeliveryJournal.h"
#include "data/QuendralConfig.h"
#include "data/Schema.h"
#include "platform/MessageBox.h"
#include "support/TestPki.h"
#include "support/Pump.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace postrix::test {
namespace {
// PostSendNextEmail posts this message number and handleMessage matches it, so both must use the
// same value.
constexpr unsigned kSendNext = 0x0400 + 1;
}

HeadlessView::HeadlessView()
{
    watchdog.setSingleShot(false);
    watchdog.setInterval(10000);
}

void HeadlessView::PostSendNextEmail()
{
    // The count rises even when no handler is set, so tests can see every request for the next
    // mail.
    ++sendNextPosted;
    post(kSendNext);
}

void HeadlessView::handleMessage(unsigned msg, std::intptr_t, std::intptr_t)
{
    // Other messages are ignored. A send-next message that arrives before sendNextEmail is set is
    // dropped.
    if (msg == kSendNext && sendNextEmail)
        sendNextEmail();
}

DispatchRig::DispatchRig(const SmtpSettings& smtp, int watchdogMs, int pauseMs, const Tweak& tweak)
{
    TestPki::instance().writePemFolder(root);

    const std::string exe = root.string() + "/";
    {
        std::ofstream ini(exe + "Quendral.ini", std::ios::binary);
        ini << "[Database]\r\nPath=" << exe << "ADAT/\r\nName=Quendral.accdb\r\nMsSql adat szerver=0\r\n";
    }
    // When POSTRIX_TEST_VERBOSE is set, each line is echoed to stderr; it is then passed to onLog
    // and only after that stored.
    oldLog_ = setMailLogSink([this](const std::string& t) {
        if (std::getenv("POSTRIX_TEST_VERBOSE"))
            std::fprintf(stderr, "  log| %s\n", t.c_str());
        if (onLog)
            onLog(t);
        log.push_back(t);
    });
    oldBanner_ = setErrorInfoSink([this](const std::string& t) {
        // Banner texts also go into `log`, so findLog and countLog see them in order among the
        // mail log lines.
        banners.push_back(t);
        log.push_back(t);
    });
    setMessageBoxFunction([](const MessageBoxRequest& r) { return r.defaultButton; });
    // The configuration must exist before the data module and DeliveryJournalPlace read it; the
    // destructor releases it with FreeIniConfig.
    CreateIniConfig(exe + "Quendral.ini", exe);
    // A halt request throws, so it reaches the test as an exception instead of ending the process.
    dm = std::make_unique<TDM>(exe, [] { throw std::runtime_error("halt requested"); });

    // Quendral's tables, as the queue tool makes them; then Settings opens for real.
    for (auto [cn, table, fields] : {std::tuple{&dm->ConnectData, kSentEmailTable, &SentEmailFields()},
                                     std::tuple{&dm->Connection, kSettingsTable, &SettingsFields()}}) {
        TDbCommand create;
        create.setConnection(cn);
        create.setCommandText(CreateTableStatement(*cn, table, *fields));
        create.execute();
    }
    TDbCommand insert;
    insert.setConnection(&dm->Connection);
    insert.setCommandText("insert into Settings (SmtpServer, SmtpPort, SmtpUser, SmtpPwd, SmtpLocalPort, SmtpHdrFrom) "
                          "values (?, ?, ?, ?, ?, ?)");
    const auto opt = [](const std::optional<std::string>& v) { return v ? DbValue(*v) : DbValue(); };
    insert.execute({smtp.host, smtp.port, smtp.user, smtp.password, opt(smtp.localPort), opt(smtp.hdrFrom)});
    // Settings opens only after the row is inserted, so the data module reads the given SMTP
    // values.
    dm->SettingsT.open();

    view.watchdog.setInterval(watchdogMs);
    settings.CompletionPauseMs = pauseMs;
    settings.PemPassPhrase = TestPki::kClientPassPhrase;
    settings.Journal = DeliveryJournalPlace(IniConfig(), exe);
    if (tweak)
        tweak(settings);
    restartDispatcher();
    // The lambda reads the dispatcher member when it is called, so after restartDispatcher it
    // reaches the new dispatcher.
    view.sendNextEmail = [this] { dispatcher->SendNextEmail(); };
}

void DispatchRig::restartDispatcher()
{
    // The old dispatcher is destroyed before the new one is built, so two never exist together.
    dispatcher.reset();
    dispatcher = std::make_unique<TMailDispatcher>(*dm, view, settings);
    if (std::getenv("POSTRIX_TEST_VERBOSE")) {
        dispatcher->SslSmtpClient.OnCommand = [](QObject*, const std::string& m) {
            std::fprintf(stderr, "  > %s\n", m.c_str());
        };
        dispatcher->SslSmtpClient.OnResponse = [](QObject*, const std::string& m) {
            std::fprintf(stderr, "  < %s\n", m.c_str());
        };
    }
}

std::optional<JournalEntry> DispatchRig::journalEntry(std::int64_t id) const
{
    // Dereferences settings.Journal, which the constructor sets and a tweak could change, and
    // opens it in ExistingOnly mode.
    return DeliveryJournal(*settings.Journal, DeliveryJournal::Mode::ExistingOnly).entry(id);
}

int DispatchRig::countLog(const std::string& prefix) const
{
    int n = 0;
    for (const auto& line : log)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

DispatchRig::~DispatchRig()
{
    if (::testing::Test::HasFailure())
        for (const auto& line : log)
            std::fprintf(stderr, "  log| %s\n", line.c_str());
    // The dispatcher goes before the data module it was built on, and the configuration goes after
    // both; the sinks are restored last.
    dispatcher.reset();
    dm.reset();
    FreeIniConfig();
    setMessageBoxFunction({});
    setMailLogSink(oldLog_);
    setErrorInfoSink(oldBanner_);
}

std::int64_t DispatchRig::addMail(const QueuedMail& mail, std::optional<std::int64_t> id)
{
    TDbCommand insert;
    insert.setConnection(&dm->ConnectData);
    insert.setCommandText("insert into SentEmail (ID, ToAddr, Uzenet, Subject, SendTime, Processed, SentFiles) "
                          "values (?, ?, ?, ?, '2026-12-13 10:00:00', 0, ?)");
    // When no id is given, null is passed and the database assigns the ID. Processed starts at 0,
    // so the row waits to be sent.
    insert.execute({id ? DbValue(*id) : DbValue(), mail.to, mail.body, mail.subject, mail.files});
    if (id)
        return *id;
    TDbQuery q;
    q.setConnection(&dm->ConnectData);
    q.setSql("select max(ID) as id from SentEmail");
    q.open();
    return q.fieldByName("id").asInteger();
}

int DispatchRig::processed(std::int64_t id)
{
    TDbQuery q;
    q.setConnection(&dm->ConnectData);
    q.setSql("select Processed from SentEmail where ID=" + std::to_string(id));
    q.open();
    return static_cast<int>(q.fieldByName("Processed").asInteger());
}

void DispatchRig::setSetting(const std::string& column, const std::optional<std::string>& value)
{
    TDbCommand c;
    c.setConnection(&dm->Connection);
    c.setCommandText("update Settings set " + column + "=?");
    c.execute({value ? DbValue(*value) : DbValue()});
    // Reopening makes the data module read the changed value again. The update applies to every
    // row, and the constructor inserted only one.
    dm->SettingsT.close();
    dm->SettingsT.open();
}

std::optional<std::string> DispatchRig::setting(const std::string& column)
{
    dm->SettingsT.close();
    dm->SettingsT.open();
    const TDbField& f = dm->SettingsT.fieldByName(column);
    return f.isNull() ? std::nullopt : std::optional<std::string>(f.asString());
}

bool DispatchRig::run(const std::function<bool()>& until, int timeoutMs)
{
    // SendNextEmail is called directly here; pumpUntil then runs the event loop, and its result is
    // returned.
    dispatcher->SendNextEmail();
    return pumpUntil(until, timeoutMs);
}

bool DispatchRig::runUntilLog(const std::string& prefix, int timeoutMs)
{
    return run([&] { return logged(prefix); }, timeoutMs);
}

int DispatchRig::findLog(const std::string& prefix, std::size_t from) const
{
    for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].rfind(prefix, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

bool DispatchRig::logged(const std::string& prefix) const { return findLog(prefix) >= 0; }

} // namespace postrix::test
