// The data layer on SQLite files: connection strings and their masking, the safe
// database name, fields that tell null from empty, declared fields that must bind, the
// table's edit/post, and the catalogue's file creation.
#include "support/DataTestSupport.h"

#include "data/Catalog.h"
#include "data/ConnectionString.h"
#include "data/DataSet.h"
#include "data/MailStatements.h"
#include "data/Schema.h"
#include "data/SqlSafeName.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace postrix;
using namespace postrix::test;

TEST(ConnectionString, ValuesByKeywordAndMaskedPasswords)
{
    // Keywords match in any case and with spaces around them ignored; the bare "x" segment without
    // an equals sign is kept; masking replaces only the password value and keeps all other text as
    // it was.
    const ConnectionString cs("Provider=SQLOLEDB.1;Password=Titok;x;Persist Security Info=True;User ID=sa;"
                              "Initial Catalog=OrvScadaData_Q; data source = host\\SqlExpress");
    EXPECT_EQ(cs.value("provider"), "SQLOLEDB.1");
    EXPECT_EQ(cs.value("DATA SOURCE"), "host\\SqlExpress");
    EXPECT_EQ(cs.value("Password"), "Titok");
    // A keyword that is not present gives a result that tests false.
    EXPECT_FALSE(cs.value("Missing"));
    EXPECT_EQ(cs.masked(), "Provider=SQLOLEDB.1;Password=***;x;Persist Security Info=True;User ID=sa;"
                           "Initial Catalog=OrvScadaData_Q; data source = host\\SqlExpress");

    struct Case {
        const char* text;
        const char* masked;
    };
    // Any keyword ending in Password is masked, as is PWD; a quoted value with a doubled quote and
    // a semicolon is masked whole, an empty password still shows ***, and a string with no
    // password is unchanged.
    for (const Case& c : {
             Case{"Provider=X;Jet OLEDB:Database Password=Borsóvirágzat", "Provider=X;Jet OLEDB:Database Password=***"},
             Case{"Password=\"a;b\"\"c\";User ID=u", "Password=***;User ID=u"},
             Case{"PWD='x';Password=", "PWD=***;Password=***"},
             Case{"Data Source=/tmp/a.mdb", "Data Source=/tmp/a.mdb"},
         })
        EXPECT_EQ(MaskConnectionString(c.text), c.masked) << c.text;
    // Reading unquotes the value: the doubled quote becomes one and the semicolon inside the
    // quotes stays part of it.
    EXPECT_EQ(ConnectionString("Password=\"a;b\"\"c\";User ID=u").value("Password"), "a;b\"c");
}

TEST(ConnectionString, QuotedValuesCannotAddKeywords)
{
    // Each value, once passed through ConnectionStringValue, must read back unchanged, and the
    // semicolon in the third cannot start an Initial Catalog keyword.
    for (const std::string v : {"plain", "", "a;Initial Catalog=other", "it's", "say \"hi\"", " padded "}) {
        const ConnectionString cs("Password=" + ConnectionStringValue(v) + ";User ID=sa");
        EXPECT_EQ(cs.value("Password"), v);
        EXPECT_EQ(cs.value("User ID"), "sa");
        EXPECT_FALSE(cs.value("Initial Catalog"));
    }
    // A value that needs no quoting comes back as it was.
    EXPECT_EQ(ConnectionStringValue("MirelTobanGo"), "MirelTobanGo");
}

TEST(SqlSafeName, UpperCasesAndKeepsOnlyDigitsAndCapitals)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // ASCII letters are upper-cased, digits kept, and anything else becomes '_', so "Plant 2"
    // gives "PLANT_2". For non-ASCII input the expected values give the counts: the two-byte
    // sequence in the second case yields one underscore, the two stray bytes yield two, and the
    // four-byte sequence yields two.
    for (const Case& c : {Case{"Plant 2", "PLANT_2"}, Case{"Üzem-3", "_ZEM_3"}, Case{"quendral", "QUENDRAL"},
                          Case{"a'; drop database x; --", "A___DROP_DATABASE_X____"}, Case{"", ""},
                          Case{"\xff\xfe"
                               "a",
                               "__A"},
                          Case{"\xf0\x9f\x98\x80x", "__X"}})
        EXPECT_EQ(SqlSafeName(c.in), c.out) << c.in;
}

TEST(MailStatements, ExactTexts)
{
    using namespace std::chrono;
    // The date is written as a quoted YYYY-MM-DD literal, and the boolean argument picks 0 or
    // False as the compared value, after a CR LF inside the statement.
    EXPECT_EQ(SentEmailListStatement(year{2026} / December / 8),
              "select * from SentEmail where SendTime>= '2026-12-08'");
    EXPECT_EQ(PendingMailStatement(true), "select * from SentEmail where processed=\r\n0");
    EXPECT_EQ(PendingMailStatement(false), "select * from SentEmail where processed=\r\nFalse");
    EXPECT_EQ(CompletionStatement(42), "update SentEmail set processed=1 where id=42");
}

class SqliteFile : public ::testing::Test {
protected:
    // Each fixture gets its own program folder, and the database file t.mdb lives in it.
    ProgramFolder folder;
    std::string file = folder.root + "t.mdb";
    TDbConnection cn;

    // Runs the statements with SQLite on the file first, then opens it, since open itself never
    // creates a missing file.
    void open(const std::vector<std::string>& statements)
    {
        RunSqlite(file, statements);
        cn.setConnectionString(JetString(file));
        cn.open();
    }
};

TEST_F(SqliteFile, OpenFailsForMissingAndNonDatabaseFilesAndCreatesNothing)
{
    // The file does not exist yet: open must throw and leave no file behind.
    cn.setConnectionString(JetString(file));
    EXPECT_THROW(cn.open(), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(file));
    // A 4096-byte file of 'x' exists but holds no database, so open fails with the message shown
    // and the connection stays closed.
    WriteFile(file, std::string(4096, 'x'));
    try {
        cn.open();
        FAIL() << "opened a file that is no database";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "file is not a database");
    }
    EXPECT_FALSE(cn.connected());
    // A connection string with an unknown provider is refused even for an existing file.
    cn.setConnectionString("Provider=Nope;Data Source=" + file);
    EXPECT_THROW(cn.open(), DatabaseError);
}

TEST_F(SqliteFile, FieldsTellNullFromEmptyAndFindNamesInAnyCase)
{
    // Row 1 has a null A and an empty B, row 2 the reverse, so null and empty can be told apart on
    // both column types.
    open({"create table T (ID integer primary key, A varchar(20), B nvarchar(20), F boolean, R double)",
          "insert into T values (1, null, '', 1, 2.5)", "insert into T values (2, 'x', null, 0, null)"});
    TDbQuery q;
    q.setConnection(&cn);
    q.setSql("select * from t order by id");
    q.open();
    ASSERT_EQ(q.recordCount(), 2u);
    // Field names are found in any case; a null and an empty string both read as "" and only
    // isNull tells them apart.
    EXPECT_TRUE(q.fieldByName("a").isNull());
    EXPECT_EQ(q.fieldByName("A").asString(), "");
    EXPECT_FALSE(q.fieldByName("b").isNull());
    EXPECT_EQ(q.fieldByName("B").asString(), "");
    // A true boolean reads as the text "True".
    EXPECT_EQ(q.fieldByName("f").asString(), "True");
    EXPECT_DOUBLE_EQ(q.fieldByName("R").asFloat(), 2.5);
    q.next();
    EXPECT_EQ(q.fieldByName("a").asString(), "x");
    EXPECT_TRUE(q.fieldByName("b").isNull());
    EXPECT_FALSE(q.fieldByName("F").asBoolean());
    q.next();
    EXPECT_TRUE(q.eof());
    // Asking for a field that does not exist throws instead of returning a null field.
    EXPECT_THROW(q.fieldByName("nope"), DatabaseError);
}

TEST_F(SqliteFile, ParametersAreBoundNotSpliced)
{
    open({"create table T (A text)"});
    TDbCommand cmd;
    cmd.setConnection(&cn);
    cmd.setCommandText("insert into T values (?)");
    // The value is passed as a parameter and stored as plain text, so the table survives and a
    // search with the same parameter finds exactly one row.
    const std::string hostile = "x'); drop table T; --";
    EXPECT_EQ(cmd.execute({hostile}), 1);
    TDbQuery q;
    q.setConnection(&cn);
    q.setSql("select A from T where A = ?");
    q.setParameters({hostile});
    q.open();
    ASSERT_EQ(q.recordCount(), 1u);
    EXPECT_EQ(q.fieldByName("A").asString(), hostile);
    // Text holding two statements is refused.
    cmd.setCommandText("select 1; select 2");
    EXPECT_THROW(cmd.execute(), DatabaseError);
}

TEST_F(SqliteFile, DeclaredFieldsMustExistWithCompatibleTypes)
{
    struct Case {
        const char* create;
        const char* error; // empty: opens
    };
    const std::vector<FieldDef> defs{{"ID", FieldType::AutoInc},
                                     {"Name", FieldType::String, 20},
                                     {"Flag", FieldType::Boolean},
                                     {"When", FieldType::DateTime}};
    // Rows 1 and 2 open: extra columns are allowed, names match in any case, a plain integer
    // serves for the auto-increment ID and for the boolean, and timestamp for the date. The other
    // rows fail with the message shown: a missing Flag, an integer Name, a text ID and a text
    // Flag.
    for (const Case& c : {
             Case{
                 "create table T (ID integer primary key, Name varchar(20), Flag boolean, \"When\" datetime, More int)",
                 ""},
             Case{"create table T (id integer, NAME text, flag integer, \"when\" timestamp)", ""},
             Case{"create table T (ID integer, Name varchar(20), \"When\" datetime)", "T: Field 'Flag' not found"},
             Case{"create table T (ID integer, Name integer, Flag boolean, \"When\" datetime)",
                  "T: Type mismatch for field 'Name', expecting: String actual: Integer"},
             Case{"create table T (ID text, Name text, Flag boolean, \"When\" datetime)",
                  "T: Type mismatch for field 'ID', expecting: AutoInc actual: String"},
             Case{"create table T (ID integer, Name text, Flag text, \"When\" datetime)",
                  "T: Type mismatch for field 'Flag', expecting: Boolean actual: String"},
         }) {
        // Each case starts from a new file: the old one is removed and the connection closed
        // before open recreates it with the case's table.
        std::filesystem::remove(file);
        cn.close();
        open({c.create});
        TDbTable t("T");
        t.setConnection(&cn);
        t.setTableName("T");
        t.setFieldDefs(defs);
        // An empty expected message means the table must open.
        if (!*c.error) {
            EXPECT_NO_THROW(t.open()) << c.create;
            continue;
        }
        try {
            t.open();
            ADD_FAILURE() << "opened: " << c.create;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A table whose fields do not bind stays closed.
        EXPECT_FALSE(t.active());
    }
}

TEST_F(SqliteFile, PostWritesOnlyTheChangedValueOfTheCurrentRow)
{
    // Two rows with P null; the table starts on the first, ID 1.
    open({"create table S (ID integer primary key autoincrement, P varchar(20), Q varchar(20))",
          "insert into S (P, Q) values (null, 'keep')", "insert into S (P, Q) values (null, 'other')"});
    TDbTable t("S");
    t.setConnection(&cn);
    t.setTableName("S");
    t.open();
    // Setting a value outside edit mode throws.
    EXPECT_THROW(t.setFieldValue("P", std::string("1")), DatabaseError); // not in edit mode
    t.edit();
    t.setFieldValue("P", std::string("2001"));
    // Post writes the changed P of the current row only; the second row's P stays null and Q keeps
    // its value.
    t.post();
    EXPECT_EQ(t.fieldByName("P").asString(), "2001");

    TDbQuery q;
    q.setConnection(&cn);
    q.setSql("select P, Q from S order by ID");
    q.open();
    EXPECT_EQ(q.fieldByName("P").asString(), "2001");
    EXPECT_EQ(q.fieldByName("Q").asString(), "keep");
    q.next();
    EXPECT_TRUE(q.fieldByName("P").isNull());

    // Someone else changed the row since it was read: the post must not overwrite it.
    RunSqlite(file, {"update S set P = '25' where ID = 1"});
    t.edit();
    t.setFieldValue("P", std::string("9"));
    // Post refuses to overwrite that change and throws; cancel then leaves the table showing the
    // value it read, 2001, not the 25 written behind it.
    EXPECT_THROW(t.post(), DatabaseError);
    t.cancel();
    EXPECT_EQ(t.fieldByName("P").asString(), "2001");
}

TEST_F(SqliteFile, CatalogueCreatesAnEmptyDatabaseOnlyWhereNoneExists)
{
    TDbCatalog catalog;
    const std::string secret = folder.root + "c.accdb";
    // Creates a new SQLite database at the Data Source path, readable and writable by the owner
    // only.
    catalog.create("Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + secret +
                   ";Jet OLEDB:Engine Type=6;Jet OLEDB:Database Password=Borsóvirágzat");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file begins with the 16-byte SQLite header, including its closing NUL.
    EXPECT_EQ(ReadFile(secret).substr(0, 16), std::string("SQLite format 3\0", 16));

    // No password asked, still the owner's only: the queue holds whole mails.
    const mode_t mask = ::umask(0);
    catalog.create(JetString(file));
    ::umask(mask);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file is not overwritten: create throws and the file keeps its bytes; a missing
    // folder and a provider that is not a file database also throw.
    WriteFile(folder.root + "taken.mdb", "keep me");
    EXPECT_THROW(catalog.create(JetString(folder.root + "taken.mdb")), DatabaseError);
    EXPECT_EQ(ReadFile(folder.root + "taken.mdb"), "keep me");
    EXPECT_THROW(catalog.create(JetString(folder.root + "missing/x.mdb")), DatabaseError);
    EXPECT_THROW(catalog.create("Provider=SQLOLEDB.1;Data Source=h"), DatabaseError);

    // The created file opens as a database.
    cn.setConnectionString(JetString(file));
    EXPECT_NO_THROW(cn.open());
}

TEST_F(SqliteFile, SchemaStatementsCreateTablesThatBindTheirDeclaredFields)
{
    open({});
    TDbCommand cmd;
    cmd.setConnection(&cn);
    for (const auto& [table, defs] :
         {std::pair{kSettingsTable, &SettingsFields()}, std::pair{kSentEmailTable, &SentEmailFields()}}) {
        // Each statement is built for the open connection from the table's field list.
        cmd.setCommandText(CreateTableStatement(cn, table, *defs));
        cmd.execute();
        cmd.execute(); // only when missing
        TDbTable t(table);
        t.setConnection(&cn);
        t.setTableName(table);
        t.setFieldDefs(*defs);
        // A table created from its own field list must bind those same fields.
        EXPECT_NO_THROW(t.open()) << table;
    }
    EXPECT_EQ(SettingsFields().size(), 64u);
    EXPECT_EQ(SentEmailFields().size(), 7u);
}
