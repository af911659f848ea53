// The main window joined to the dispatch, over a real data module on SQLite: the sent-mail
// list and its start-date filter (what is re-read and when, what an error does), a
// screenshot of the whole window with rows, and the close-messages button during a
// session that has stalled.
#include "app/MainController.h"
#include "app/MainForm.h"
#include "data/DataModule.h"
#include "platform/MessageBox.h"
#include "platform/MessageWindow.h"
#include "support/DispatchRig.h"
#include "support/FakeSmtpServer.h"
#include "support/TestPki.h"
#include "support/Pump.h"

#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableView>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::test;

namespace {

struct SentRow {
    QDate day = {};
    const char* time = "10:00:00";
    std::string subject = {};
    std::string body = "Egy sor";
    std::string files = {};
    int processed = 1;
};

void addSent(DispatchRig& rig, const SentRow& r)
{
    TDbCommand insert;
    insert.setConnection(&rig.dm->ConnectData);
    insert.setCommandText("insert into SentEmail (ToAddr, Uzenet, Subject, SendTime, Processed, SentFiles) "
                          "values (?, ?, ?, ?, ?, ?)");
    const std::string sendTime = r.day.toString(Qt::ISODate).toStdString() + " " + r.time;
    insert.execute(
        {std::string("operator@example.test"), r.body, r.subject, sendTime, std::int64_t(r.processed), r.files});
}

void pump(int ms) { pumpFor(ms); }

QStringList subjects(const SentMailModel& m)
{
    QStringList s;
    for (int r = 0; r < m.rowCount(); ++r)
        s << m.data(m.index(r, 3), Qt::DisplayRole).toString();
    return s;
}

// A settings row whose server refuses at once: a session that fails before it says anything.
SmtpSettings refusingServer()
{
    SmtpSettings s;
    s.port = "1";
    return s;
}

DispatchSettings dispatchSettings()
{
    DispatchSettings s;
    s.CompletionPauseMs = 0;
    s.PemPassPhrase = TestPki::kClientPassPhrase;
    return s;
}

} // namespace

TEST(SentMailList, DateChangeShowsTheRowsSentSinceThatDayAndTheSameDateReadsNothing)
{
    DispatchRig rig(refusingServer());
    const QDate today = QDate::currentDate();
    addSent(rig, {.day = today.addDays(-7), .time = "23:59:59", .subject = "a week ago"});
    addSent(rig, {.day = today.addDays(-6), .time = "00:00:00", .subject = "six days, midnight"});
    addSent(rig, {.day = today.addDays(-2),
                  .subject = "two days",
                  .body = "Első sor\r\nMásodik sor\r\nHarmadik",
                  .files = "C:\\mérés\\a.csv\r\nb.pdf"});
    addSent(rig, {.day = today, .subject = "today", .processed = 0});

    TMainForm form;
    TSentMailList list(form, *rig.dm);
    const SentMailModel& model = list.Model();
    int reads = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++reads; });

    form.EmailListaStartTime->setDate(today.addDays(-6)); // the user picks a date
    EXPECT_EQ(rig.dm->SentEmailQ.sql(), "select * from SentEmail where SendTime>= '" +
                                            today.addDays(-6).toString("yyyy-MM-dd").toStdString() + "'");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(subjects(model), (QStringList{"six days, midnight", "two days", "today"}));

    // Picking the same date again changes nothing, so a row added since does not appear.
    addSent(rig, {.day = today, .subject = "later"});
    form.EmailListaStartTime->setDate(today.addDays(-6));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(model.rowCount(), 3);

    list.SetStartDateQuietly(today.addDays(-3)); // what every activation does
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(subjects(model), (QStringList{"two days", "today", "later"}));

    // Columns in order, with their captions; ID is there for the key but hidden.
    const QStringList captions{"ID", "Címzett", "Üzenet szöveg", "Tárgy", "SendTime", "Processed", "SentFiles"};
    ASSERT_EQ(model.columnCount(), captions.size());
    for (int c = 0; c < captions.size(); ++c)
        EXPECT_EQ(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), captions[c]) << c;
    EXPECT_TRUE(form.EmailGrid->isColumnHidden(0));
    for (auto [column, width] : {std::pair{1, 149}, {2, 285}, {3, 300}, {6, 300}})
        EXPECT_EQ(form.EmailGrid->columnWidth(column), width) << column;

    // The multi-line cells break at every stored line end; the grid cannot edit anything.
    EXPECT_EQ(model.data(model.index(0, 2), Qt::DisplayRole).toString(), "Első sor\nMásodik sor\nHarmadik");
    EXPECT_EQ(model.data(model.index(0, 6), Qt::DisplayRole).toString(), "C:\\mérés\\a.csv\nb.pdf");
    EXPECT_EQ(model.data(model.index(1, 5), Qt::DisplayRole).toString(), "False");
    EXPECT_TRUE(
        model.data(model.index(0, 4), Qt::DisplayRole).toString().startsWith(today.addDays(-2).toString(Qt::ISODate)));
    for (int c = 0; c < model.columnCount(); ++c)
        EXPECT_FALSE(model.flags(model.index(0, c)) & Qt::ItemIsEditable) << c;
    EXPECT_EQ(form.EmailGrid->editTriggers(), QAbstractItemView::NoEditTriggers);

    // Rows grow to show the whole text of their multi-line cells.
    form.show();
    pump(50);
    EXPECT_GE(form.EmailGrid->rowHeight(0), 3 * form.EmailGrid->fontMetrics().lineSpacing());
    EXPECT_GT(form.EmailGrid->rowHeight(0), form.EmailGrid->rowHeight(1));
}

// A body of megabytes would be laid out at every repaint (and once more to size its row)
// while the mail is sized and sent: a cell shows its first 2,000 characters, marked cut.
TEST(SentMailList, LongTextsShowTheirFirstTwoThousandCharacters)
{
    DispatchRig rig(refusingServer());
    const QDate today = QDate::currentDate();
    std::string body;
    while (body.size() < 5'000'000)
        body += "árvíz tűrő\r\n";
    addSent(rig, {.day = today, .subject = "long", .body = body});
    TMainForm form;
    TSentMailList list(form, *rig.dm);
    list.SetStartDateQuietly(today.addDays(-1));
    const SentMailModel& model = list.Model();
    ASSERT_EQ(model.rowCount(), 1);
    const QString shown = model.data(model.index(0, 2), Qt::DisplayRole).toString();
    const QString whole = QString::fromStdString(body).replace("\r\n", "\n");
    EXPECT_EQ(shown, whole.left(2000 - 2000 / 12) + " [...]") << "CR LF counts two characters before the cell's LF";
    EXPECT_EQ(model.data(model.index(0, 2), Qt::ToolTipRole).toString(), shown);
}

TEST(SentMailList, ListErrorIsShownWhenTheUserChangedTheDateAndSwallowedOnActivation)
{
    DispatchRig rig(refusingServer());
    const QDate today = QDate::currentDate();
    addSent(rig, {.day = today, .subject = "today"});
    std::vector<std::string> boxes;
    setMessageBoxFunction([&](const MessageBoxRequest& r) {
        boxes.push_back(r.text);
        return r.defaultButton;
    });

    TMainForm form;
    TSentMailList list(form, *rig.dm);
    list.SetStartDateQuietly(today.addDays(-3));
    ASSERT_EQ(list.Model().rowCount(), 1);

    TDbCommand rename;
    rename.setConnection(&rig.dm->ConnectData);
    rename.setCommandText("alter table SentEmail rename to SentEmailGone");
    rename.execute();

    form.EmailListaStartTime->setDate(today.addDays(-5)); // the user
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("SentEmail"), std::string::npos) << boxes[0];
    EXPECT_EQ(list.Model().rowCount(), 0);

    list.SetStartDateQuietly(today.addDays(-3)); // the activation
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(list.Model().rowCount(), 0);
    EXPECT_EQ(form.EmailListaStartTime->date(), today.addDays(-3));
}

// The first showing activates the window: the start date becomes three days ago, the list
// is read, and the dispatch starts (here with a server that refuses, so nothing ends the run).
TEST(MainWindow, FirstActivationListsTheLastThreeDaysAndStartsTheDispatch)
{
    DispatchRig rig(refusingServer());
    const QDate today = QDate::currentDate();
    addSent(rig, {.day = today.addDays(-5), .subject = "Régi riasztás"});
    addSent(rig, {.day = today.addDays(-3),
                  .time = "06:12:40",
                  .subject = "Tartály 3: magas hőmérséklet",
                  .body = "Kedves Kolléga!\r\n\r\nA 3. tartály hőmérséklete 87 °C.\r\nKérem, ellenőrizze.",
                  .files = "LOG/trend-0312.csv\r\nLOG/riasztas.pdf"});
    addSent(rig, {.day = today.addDays(-1),
                  .time = "14:03:10",
                  .subject = "Napi jelentés",
                  .body = "A napi jelentés csatolva.",
                  .files = "jelentes.xlsx"});
    addSent(rig, {.day = today,
                  .time = "08:45:00",
                  .subject = "Nyomásesés a 2. vezetéken",
                  .body = "Nyomás: 2,1 bar\r\nHatárérték: 3,0 bar",
                  .processed = 0});

    TMainForm form;
    TMainController controller(form, *rig.dm, dispatchSettings());
    EXPECT_TRUE(form.startDateEmpty());
    form.show();
    ASSERT_TRUE(pumpUntil([&] { return rig.logged("Error! Exit! ErrorCode: 10061"); }, 20000));
    EXPECT_EQ(form.EmailListaStartTime->date(), today.addDays(-3));
    EXPECT_EQ(subjects(controller.List.Model()),
              (QStringList{"Tartály 3: magas hőmérséklet", "Napi jelentés", "Nyomásesés a 2. vezetéken"}));
    EXPECT_TRUE(rig.logged("Send email id: 4 target: Nyomásesés a 2. vezetéken"));

    form.CloseMessagesBtn->click(); // the grid takes the whole width again
    pump(50);
    const QString folder = QStringLiteral(POSTRIX_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    ASSERT_TRUE(form.grab().save(folder + "/MainWindow-list.png"));
    EXPECT_FALSE(form.EmailStatus->isVisible());
    EXPECT_EQ(form.EmailGrid->width(), TMainForm::kClientWidth);
}

// A second copy's request while the window is already active still counts as an
// activation, once: the dispatch looks again (or reports its session busy).
TEST(MainWindow, BringingAnActiveWindowToFrontIsOneActivation)
{
    TMainForm form;
    int activations = 0;
    form.OnFormActivate = [&] { ++activations; };
    form.show();
    ASSERT_TRUE(pumpUntil([&] { return activations == 1; }, 5000));
    ASSERT_TRUE(form.isActiveWindow());
    form.BringToFront();
    pump(100);
    EXPECT_EQ(activations, 2);
}

// The close-messages button only tidies the window: the watchdog stops, so a stalled
// session stays connected until an abort (the second activation's busy path) ends it, and
// its row stays queued.
TEST(MainWindow, CloseMessagesDuringAStalledSessionStopsTheWatchdogUntilAnAbort)
{
    FakeSmtpServer server({FakeScript().reply("220 fake ESMTP").expectPrefix("EHLO ").silence()}, 30000);
    SmtpSettings smtp;
    smtp.port = std::to_string(server.port());
    DispatchRig rig(smtp);
    addSent(rig, {.day = QDate::currentDate(), .subject = "stalls", .processed = 0});

    TMainForm form;
    form.EmailTimeOut.setInterval(300);
    TMainController controller(form, *rig.dm, dispatchSettings());
    TSslSmtpCli& client = controller.Dispatcher.SslSmtpClient;
    form.show();
    ASSERT_TRUE(pumpUntil([&] { return rig.logged("RequestDone: Connect  OK."); }, 10000));
    pump(50); // EHLO is on its way and will never be answered
    EXPECT_TRUE(form.EmailStatus->isVisible());
    EXPECT_TRUE(form.EmailTimeOut.isActive());

    form.CloseMessagesBtn->click();
    EXPECT_FALSE(form.EmailTimeOut.isActive());
    EXPECT_FALSE(form.EmailStatus->isVisible());
    EXPECT_FALSE(form.EmailStatusHead->isVisible());
    EXPECT_FALSE(form.ProgressBar->isVisible());
    pump(1500); // five watchdog intervals
    EXPECT_FALSE(rig.logged("TimeOut ")) << "the watchdog fired after the button stopped it";
    EXPECT_TRUE(client.Connected());

    controller.FormActivate(); // switching back to the window: busy, nothing aborted yet
    EXPECT_TRUE(rig.logged("Please quit or abort the connection first."));
    EXPECT_TRUE(client.Connected());
    controller.FormActivate(); // the second time aborts the session
    EXPECT_FALSE(client.Connected());
    pump(1000);
    EXPECT_FALSE(rig.logged("Email lezárva : "));
    TDbQuery q;
    q.setConnection(&rig.dm->ConnectData);
    q.setSql("select Processed from SentEmail where Subject='stalls'");
    q.open();
    EXPECT_EQ(q.fieldByName("Processed").asInteger(), 0);
}
