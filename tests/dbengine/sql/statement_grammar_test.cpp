// The statement grammars: one table per grammar of accepted statements with
// a summary of what they parsed, the statements the fax server builds, and
// the parameter markers and sub-queries the parser hands to the statement.
// The grammar's error texts are in conformance/*.test.
#include <gtest/gtest.h>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine {
namespace {

using test::FakeHost;
using test::PrepareError;
using test::Summary;

// One row of a grammar table. The summary is compared as a whole string, so a row also proves what
// the parser did not record: an extra flag, table or field in the result fails it just as a
// missing one does.
struct Case {
  const char* name;
  const char* sql;
  const char* summary;
};

// Holds what a statement needs to be prepared outside a server: an engine with its settings and a
// fake host. Each test gets a new fixture, and each SQL text within it a new statement, so no row
// depends on the one before it.
class StatementGrammar : public ::testing::Test {
 protected:
  StatementGrammar() {
    // Must be set before a text is parsed: this is the extension that is stripped from table file
    // names, which is how "jobs.ovdata" becomes jobs in a summary. The statements are given only
    // the host, yet this setting reaches them, because the engine is found process-wide.
    engine_.Settings.TableDataExtension = ".ovdata";
  }

  // Prepares one text and turns either outcome into a string, so that a table row needs a single
  // comparison. The statement is local; its summary is built as a string of its own before the
  // statement and its tree are destroyed.
  std::string Parse(const char* sql) {
    TOVDBStatementManager statement(host_);
    // Replaces the limit of 0 that a new statement starts with. -1 is also what an UPDATE ends up
    // with after Prepare, whatever was set.
    statement.SetMaxRowCount(-1);
    const std::string error = PrepareError(statement, sql);
    // Summaries begin with the statement's keyword, so the prefix keeps an error from matching
    // one, and the failed row shows the parser's message instead of a half-filled representation.
    if (!error.empty()) return "error: " + error;
    return Summary(*statement.QueryManager());
  }

  void RunTable(const std::vector<Case>& cases) {
    // EXPECT rather than ASSERT, so one bad row does not hide the rows after it. The left side is
    // a std::string, which makes this a comparison of contents and not of pointers.
    for (const Case& c : cases) EXPECT_EQ(Parse(c.sql), c.summary) << c.name << ": " << c.sql;
  }

  // Declared before the host, so it is built first and destroyed last.
  TOVDBEngineManager engine_;
  FakeHost host_;
};

// In a summary a table reads name@folder, then /correlation where that differs from the name, then
// "!" for EXCLUSIVE. A field is its source text, then >name for an alias or a qualified column,
// then the aggregate's number. A join is its kind and the joined table: JOIN and INNER JOIN both
// give 1, LEFT 2, RIGHT 3, so "2:Memo" is a left outer join to Memo.
TEST_F(StatementGrammar, Select) {
  // Clauses at the end of a set operation belong to the first query: in "union all with order and
  // top" both order=[#1] and top=10 stand outside the member for u. Members form one flat list on
  // the first query, each with its own operation number. An IN sub-query without ORDER BY gets an
  // implicit order on its first field, while one that has its own order keeps that. Only the first
  // of two statements is parsed.
  RunTable({
      {"star from quoted file", "SELECT * FROM \"jobs.ovdata\"", "SELECT star fields=[*] tables=[jobs@/srv/fax/Data]"},
      {"lower case words", "select * from orders", "SELECT star fields=[*] tables=[orders@/srv/fax/Data]"},
      {"parenthesized", "(SELECT * FROM orders)", "SELECT paren star fields=[*] tables=[orders@/srv/fax/Data]"},
      {"full path", "SELECT RF_INDEX FROM \"/srv/fax/Data/ovsrecv.ovdata\" WHERE RF_INDEX IN (1, 2, 3)", "SELECT fields=[RF_INDEX] tables=[ovsrecv@/srv/fax/Data] where"},
      {"backslash path", "SELECT a FROM \"C:\\Fax\\Data\\ovsrecv.ovdata\"", "SELECT fields=[a] tables=[ovsrecv@C:\\Fax\\Data]"},
      {"group by extract alias", "SELECT FS_DATESENT, EXTRACT(YEAR FROM FS_DATESENT) AS YEAR, EXTRACT(MONTH FROM FS_DATESENT) AS MONTH FROM \"ovssent.ovdata\" GROUP BY YEAR, MONTH ORDER BY YEAR DESC, MONTH ASC", "SELECT fields=[FS_DATESENT,EXTRACT(YEAR FROM FS_DATESENT)>YEAR,EXTRACT(MONTH FROM FS_DATESENT)>MONTH] tables=[ovssent@/srv/fax/Data] group=[YEAR,MONTH] order=[YEAR desc,MONTH]"},
      {"lastautoinc", "SELECT LASTAUTOINC('ovssent.ovdata') AS LASTKEY FROM \"ovssent.ovdata\"", "SELECT fields=[LASTAUTOINC('ovssent.ovdata')>LASTKEY] tables=[ovssent@/srv/fax/Data]"},
      {"left outer joins", "SELECT Inbox.RF_INDEX, Memo.RF_MEMO, callid.CALLERID_NAME FROM \"ovsrecv.ovdata\" Inbox LEFT OUTER JOIN \"ovsrecvmemo.ovdata\" Memo ON Inbox.RF_UNIQUEID = Memo.RF_UNIQUEID LEFT OUTER JOIN \"callerid.ovdata\" callid ON Inbox.RF_UNIQUEID = callid.RF_UNIQUEID", "SELECT fields=[Inbox.RF_INDEX>RF_INDEX,Memo.RF_MEMO>RF_MEMO,callid.CALLERID_NAME>CALLERID_NAME] tables=[ovsrecv@/srv/fax/Data/Inbox,ovsrecvmemo@/srv/fax/Data/Memo,callerid@/srv/fax/Data/callid] multiple joins=[2:Memo,2:callid]"},
      {"comma join", "SELECT * FROM OVSSENT, IFAXJOBS WHERE OVSSENT.SUBMIT_ID = IFAXJOBS.SUBMIT_ID", "SELECT star fields=[*] tables=[OVSSENT@/srv/fax/Data,IFAXJOBS@/srv/fax/Data] multiple where"},
      {"into memory", "SELECT RF_INDEX INTO \"MEMORY\\MEM\" FROM \"ovsrecv.ovdata\"", "SELECT target=MEMORY\\MEM fields=[RF_INDEX] tables=[ovsrecv@/srv/fax/Data]"},
      {"join kinds", "SELECT * FROM a x JOIN b y ON x.id = y.id INNER JOIN c ON x.id = c.id RIGHT JOIN d ON d.id = x.id LEFT JOIN e ON e.id = x.id", "SELECT star fields=[*] tables=[a@/srv/fax/Data/x,b@/srv/fax/Data/y,c@/srv/fax/Data,d@/srv/fax/Data,e@/srv/fax/Data] multiple joins=[1:y,1:c,3:d,2:e]"},
      {"parenthesized joins", "SELECT * FROM ((a JOIN b ON a.id = b.id) JOIN c ON a.id = c.id)", "SELECT star fields=[*] tables=[a@/srv/fax/Data,b@/srv/fax/Data,c@/srv/fax/Data] multiple joins=[1:b,1:c]"},
      {"aggregates", "SELECT FOLDER, COUNT(*) AS RECORDS, SUM(Pages), AVG(Pages), STDDEV(x), RUNSUM(y), LIST(n, ';') FROM t GROUP BY FOLDER HAVING COUNT(*) > 1", "SELECT fields=[FOLDER,COUNT(*)>RECORDS(agg8),SUM(Pages)(agg1),AVG(Pages)(agg5),STDDEV(x)(agg6),RUNSUM(y)(agg2),LIST(n, ';')(agg9)] tables=[t@/srv/fax/Data] group=[FOLDER] having"},
      {"nested aggregate", "SELECT SUM(Amount) * 1.1 AS Gross FROM t", "SELECT fields=[SUM(Amount) * 1.1>Gross] hidden=1 tables=[t@/srv/fax/Data]"},
      {"distinct all", "SELECT ALL DISTINCT a FROM t", "SELECT distinct fields=[a] tables=[t@/srv/fax/Data]"},
      {"identity", "SELECT @@IDENTITY", "SELECT identity"},
      {"union all with order and top", "SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 TOP 10", "SELECT fields=[a] tables=[t@/srv/fax/Data] order=[#1] top=10 members=[(SELECT setop=2 fields=[a] tables=[u@/srv/fax/Data])]"},
      {"set operations", "SELECT a FROM t INTERSECT DISTINCT SELECT a FROM u EXCEPT ALL (SELECT a FROM v) UNION SELECT a FROM w", "SELECT fields=[a] tables=[t@/srv/fax/Data] members=[(SELECT setop=3 fields=[a] tables=[u@/srv/fax/Data]),(SELECT paren setop=6 fields=[a] tables=[v@/srv/fax/Data]),(SELECT setop=1 fields=[a] tables=[w@/srv/fax/Data])]"},
      {"options in order", "SELECT x FROM t ORDER BY x NOCASE TOP 5 LOCALE CODE 0 ENCRYPTED WITH 'secret' NOJOINOPTIMIZE JOINOPTIMIZECOSTS NOWHEREJOINS", "SELECT fields=[x] tables=[t@/srv/fax/Data] order=[x] ordernocase top=5 locale=0 encrypted=secret nojoinoptimize joinoptimizecosts nowherejoins"},
      {"empty password", "SELECT x FROM t ENCRYPTED WITH ''", "SELECT fields=[x] tables=[t@/srv/fax/Data] unencrypted="},
      {"in sub-query", "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c = 1) AND d NOT IN (SELECT e FROM v ORDER BY e DESC)", "SELECT fields=[a] tables=[t@/srv/fax/Data] where subqueries=[(SELECT role=2 fields=[b] tables=[u@/srv/fax/Data] where implicit-order=[#1]),(SELECT role=2 fields=[e] tables=[v@/srv/fax/Data] order=[e desc])]"},
      {"exclusive and as", "SELECT * FROM \"jobs.ovdata\" AS j EXCLUSIVE", "SELECT star fields=[*] tables=[jobs@/srv/fax/Data/j!]"},
      {"memory table unquoted", "SELECT * FROM MEMORY\\MEM", "SELECT star fields=[*] tables=[MEM@Memory]"},
      {"two statements", "SELECT a FROM t; SELECT b FROM u", "SELECT fields=[a] tables=[t@/srv/fax/Data]"},
      {"comments", "SELECT a -- first\n FROM /* the table */ t", "SELECT fields=[a] tables=[t@/srv/fax/Data]"},
  });
}

// Targets and values are parallel lists: "a = 1, b = a + 1" gives targets [a,b] and values [1,a +
// 1]. An INSERT without a column list gets the single target "*". The summary has an order of its
// own and not the text's: where, joins and nojoinoptimize come before the targets, interval and
// flush after the values.
TEST_F(StatementGrammar, DataChange) {
  // In "insert select" the COMMIT INTERVAL follows the SELECT but is recorded on the INSERT, not
  // on the sub-query. That sub-query has role 1 and, unlike an IN sub-query with role 2, gets no
  // implicit order. When an UPDATE names its target again in FROM, the table is listed once, so
  // "FROM t INNER JOIN u" yields two tables and not three. COMMIT FLUSH is accepted without an
  // interval.
  RunTable({
      {"insert values", "INSERT INTO jobs (JOB_INDEX, JOB_NAME) VALUES (5, 'x') COMMIT INTERVAL 1 FLUSH", "INSERT tables=[jobs@/srv/fax/Data] targets=[JOB_INDEX,JOB_NAME] values=[5,'x'] interval=1 flush"},
      {"insert star", "INSERT INTO t VALUES (1, 2)", "INSERT tables=[t@/srv/fax/Data] targets=[*] values=[1,2]"},
      {"insert markers", "INSERT INTO \"rejects.ovdata\" (RJ_DATE,RJ_TIME,RJ_CSID) VALUES(?,?,?)\nCOMMIT INTERVAL 1 FLUSH", "INSERT tables=[rejects@/srv/fax/Data] targets=[RJ_DATE,RJ_TIME,RJ_CSID] values=[?,?,?] interval=1 flush"},
      {"insert select", "INSERT INTO \"/srv/fax/Archive/ovsrecv.ovdata\" (RF_INDEX, RF_DATERECV) SELECT RF_INDEX, RF_DATERECV FROM \"/srv/fax/Data/ovsrecv.ovdata\" WHERE RF_INDEX IN (4, 5) COMMIT INTERVAL 100 FLUSH", "INSERT tables=[ovsrecv@/srv/fax/Archive] targets=[RF_INDEX,RF_DATERECV] interval=100 flush subqueries=[(SELECT role=1 fields=[RF_INDEX,RF_DATERECV] tables=[ovsrecv@/srv/fax/Data] where)]"},
      {"insert parenthesized select", "INSERT INTO t (SELECT * FROM u)", "INSERT tables=[t@/srv/fax/Data] targets=[*] subqueries=[(SELECT star role=1 fields=[*] tables=[u@/srv/fax/Data])]"},
      {"insert correlation", "INSERT INTO t AS x EXCLUSIVE VALUES (1)", "INSERT tables=[t@/srv/fax/Data/x!] targets=[*] values=[1]"},
      {"update", "UPDATE t SET a = 1, b = a + 1 WHERE id = 3", "UPDATE tables=[t@/srv/fax/Data] where targets=[a,b] values=[1,a + 1]"},
      {"update fax", "UPDATE \"jobs.ovdata\" SET JOB_ISINPROGRESS = NOT JOB_ISINPROGRESS, JOB_GUID = CURRENT_GUID, JOB_NOTE = NULL WHERE JOB_INDEX = 7 COMMIT INTERVAL 10 FLUSH", "UPDATE tables=[jobs@/srv/fax/Data] where targets=[JOB_ISINPROGRESS,JOB_GUID,JOB_NOTE] values=[NOT JOB_ISINPROGRESS,CURRENT_GUID,NULL] interval=10 flush"},
      {"update markers", "UPDATE \"ovstats.ovdata\" SET STATS_FAXESSUBMITTED=STATS_FAXESSUBMITTED + ? WHERE STATS_MACHINENAME=? COMMIT INTERVAL 1 FLUSH", "UPDATE tables=[ovstats@/srv/fax/Data] where targets=[STATS_FAXESSUBMITTED] values=[STATS_FAXESSUBMITTED + ?] interval=1 flush"},
      {"update from join", "UPDATE t SET a = u.a FROM t INNER JOIN u ON t.id = u.id", "UPDATE tables=[t@/srv/fax/Data,u@/srv/fax/Data] multiple joins=[1:u] targets=[a] values=[u.a]"},
      {"update from list", "UPDATE t x SET x.a = 1 FROM t x, u WHERE x.id = u.id COMMIT FLUSH NOJOINOPTIMIZE", "UPDATE tables=[t@/srv/fax/Data/x,u@/srv/fax/Data] multiple where nojoinoptimize targets=[x.a] values=[1] flush"},
      {"delete in list", "DELETE FROM \"ovsrecv.ovdata\" WHERE RF_INDEX IN (1, 2, 3) COMMIT FLUSH", "DELETE tables=[ovsrecv@/srv/fax/Data] where flush"},
      {"delete join", "DELETE FROM a LEFT JOIN b ON a.id = b.id WHERE b.id IS NULL NOWHEREJOINS", "DELETE tables=[a@/srv/fax/Data,b@/srv/fax/Data] multiple joins=[2:b] where nowherejoins"},
  });
}

// A column reads name:type/subtype/length, so VARCHAR(40) ends in 40; DECIMAL(10,2) shows its
// scale as 0.2, and the 10 does not appear. AUTOINC has the type number of INTEGER with another
// subtype. In ALTER, "+" adds, "-" drops and "~" redefines, with ">" before a new name: "~b>c" is
// a redefinition that changes the name and gives no type. "-[]" is the dropped primary key.
TEST_F(StatementGrammar, TableDefinition) {
  // PRIMARY KEY and UNIQUE on a column become entries in the index list: the primary key without a
  // name, the unique index under the column's name. A CONSTRAINT name is accepted but does not
  // appear, which is why the "comma before key" index starts with a blank. Table options follow
  // the last column without a comma. Stop word strings are joined first and split afterwards: 'the
  // a' || ' an' gives the, a and an. Targets stay as written, extension included, unlike the
  // resolved tables of a SELECT.
  RunTable({
      {"create with key", "CREATE TABLE IF NOT EXISTS Jobs (ID AUTOINC, Name VARCHAR(40), PRIMARY KEY (ID) COMPRESS NONE LOCALE CODE 0 USER MAJOR VERSION 3)", "CREATE TABLE target=Jobs locale=0 columns=[ID:6/29/0,Name:1/0/40] indexes=[[ID]] major=3 ifnotexists"},
      {"column clauses", "CREATE TABLE t (Name VARCHAR(30) NOT NULL DEFAULT 'abc' CHARCASE UPPER, Amount DECIMAL(10,2) DEFAULT -5, Stamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, Id INTEGER PRIMARY KEY, Code CHAR(5) UNIQUE, Note MEMO DESCRIPTION 'a note' NULLABLE COMPRESS 6, Qty SMALLINT MIN 0 MAXIMUM 100, G GUID, B BYTES(16), V VARBYTES(8))", "CREATE TABLE target=t columns=[Name:1/0/30 notnull default'abc' case2,Amount:8/0/0.2 default'-5',Stamp:11/0/0 default'CURRENT_TIMESTAMP',Id:6/0/0,Code:1/31/5,Note:3/22/0 desc'a note' nullable compress6,Qty:5/0/0 min'0' max'100',G:1/50/38,B:9/0/16,V:15/0/8] indexes=[[Id],Code unique[Code]]"},
      {"both versions", "CREATE TABLE t (a INTEGER USER MINOR VERSION 2 USER MAJOR VERSION 1)", "CREATE TABLE target=t columns=[a:6/0/0] major=1 minor=2"},
      {"all table options", "CREATE TABLE t (a VARCHAR(20), b MEMO TEXT INDEX (a, b) STOP WORDS 'the a' || ' an' SPACE CHARS ',.' INCLUDE CHARS '-' DESCRIPTION 'Jobs' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 2048 LOCALE CODE 0 ENCRYPTED WITH 'pw' USER MAJOR VERSION 2 LAST AUTOINC 100)", "CREATE TABLE target=t locale=0 encrypted=pw columns=[a:1/0/20,b:3/22/0] textindex=[a,b] stopwords=[the,a,an] spacechars=,. includechars=- description=Jobs page=8192 block=2048 major=2 lastautoinc=100"},
      {"comma before key", "CREATE TABLE t (a INTEGER, CONSTRAINT pk NOCASE PRIMARY KEY (a DESC) COMPRESS FULL NOKEYSTATS)", "CREATE TABLE target=t columns=[a:6/0/0] indexes=[ nocase compress3 nokeystats[a desc]]"},
      {"create index", "CREATE UNIQUE NOCASE INDEX ByName ON customer (Name DESC) COMPRESS FULL", "CREATE INDEX unique target=customer indexes=[ByName unique nocase compress3[Name desc]]"},
      {"create index nocase unique", "CREATE NOCASE UNIQUE INDEX IF NOT EXISTS ByName ON \"customer.ovdata\" (Name, Id ASC) NOKEYSTATS", "CREATE INDEX nocase target=customer.ovdata indexes=[ByName unique nocase nokeystats[Name,Id]] ifnotexists"},
      {"create plain index", "CREATE INDEX ByDate ON t (d)", "CREATE INDEX target=t indexes=[ByDate[d]]"},
      {"alter", "ALTER TABLE t ADD COLUMN IF NOT EXISTS k INTEGER AT 2, DROP d, REDEFINE e f VARCHAR(20), DROP PRIMARY KEY, ADD PRIMARY KEY (k) NOBACKUP", "ALTER TABLE target=t columns=[+k:6/0/0 ifnotexists at2,-d,~e>f:1/0/20] indexes=[-[],+[k]] nobackup"},
      {"alter redefine", "ALTER TABLE IF EXISTS t REDEFINE IF EXISTS a VARCHAR(10) NOT NULL, REDEFINE b c, DROP COLUMN IF EXISTS x, DESCRIPTION 'x'", "ALTER TABLE target=t columns=[~a:1/0/10 ifexists notnull,~b>c,-x ifexists] description=x ifexists"},
      {"drop table", "DROP TABLE MEMORY\\MEM", "DROP TABLE target=MEMORY\\MEM"},
      {"drop table if exists", "DROP TABLE IF EXISTS \"jobs.ovdata\"", "DROP TABLE target=jobs.ovdata ifexists"},
      {"drop index", "DROP INDEX customer.ByName", "DROP INDEX target=customer index=ByName"},
      {"drop index without name", "DROP INDEX IF EXISTS customer", "DROP INDEX target=customer ifexists"},
      {"rename", "RENAME TABLE IF EXISTS a TO b", "RENAME TABLE target=a new=b ifexists"},
  });
}

// The delimiter shows only when it differs from the comma: #44 is the comma's character code, so
// "export fax" prints none, just like a statement without the clause. #9 prints as a number, and
// an empty string counts as character 0. The path in brackets and the one in double quotes both
// lose their quoting.
TEST_F(StatementGrammar, Maintenance) {
  // The option order is again the summary's. WORK leaves no trace, so "ROLLBACK WORK" and a plain
  // ROLLBACK would read the same. START TRANSACTION prints its table list even when it is empty.
  // In "memory\\t" the C++ escape stands for a backslash followed by the table name t, not for a
  // tab.
  RunTable({
      {"export", "EXPORT TABLE customer TO [c:\\temp\\cust.txt] DELIMITER ';' WITH HEADERS COLUMNS (ID, Name) DATE 'dd/mm/yyyy'", "EXPORT TABLE target=customer file=c:\\temp\\cust.txt delimiter=; headers columns=[ID,Name] date=dd/mm/yyyy"},
      {"export fax", "EXPORT TABLE \"ovssent.ovdata\" TO \"/tmp/sent.txt\" DELIMITER #44 COLUMNS ([FS_DATESENT], [FS_RESULT])", "EXPORT TABLE target=ovssent.ovdata file=/tmp/sent.txt columns=[FS_DATESENT,FS_RESULT]"},
      {"export tab", "EXPORT TABLE t EXCLUSIVE TO f DELIMITER #9 TIME 'hh:nn' DECIMAL ','", "EXPORT TABLE target=t exclusive file=f delimiter=#9 time=hh:nn decimal=,"},
      {"export empty delimiter", "EXPORT TABLE t TO f DELIMITER ''", "EXPORT TABLE target=t file=f delimiter=#0"},
      {"import", "IMPORT TABLE IF EXISTS t EXCLUSIVE FROM f WITH HEADERS", "IMPORT TABLE target=t exclusive file=f headers ifexists"},
      {"optimize", "OPTIMIZE TABLE t ON ByName NOBACKUP", "OPTIMIZE TABLE target=t index=ByName nobackup"},
      {"optimize fax", "OPTIMIZE TABLE \"ovsrecv.ovdata\" NOBACKUP", "OPTIMIZE TABLE target=ovsrecv.ovdata nobackup"},
      {"optimize plain", "OPTIMIZE TABLE t", "OPTIMIZE TABLE target=t"},
      {"repair", "REPAIR TABLE \"jobs.ovdata\" FORCEINDEXREBUILD", "REPAIR TABLE target=jobs.ovdata forceindexrebuild"},
      {"upgrade", "UPGRADE TABLE IF EXISTS t", "UPGRADE TABLE target=t ifexists"},
      {"verify memory", "VERIFY TABLE memory\\t", "VERIFY TABLE target=memory\\t"},
      {"empty", "EMPTY TABLE t", "EMPTY TABLE target=t"},
      {"start", "START TRANSACTION WITH jobs, ovssent", "START TRANSACTION with=[jobs,ovssent]"},
      {"start plain", "START TRANSACTION", "START TRANSACTION with=[]"},
      {"commit", "COMMIT WORK FLUSH", "COMMIT flush"},
      {"commit plain", "COMMIT", "COMMIT"},
      {"rollback", "ROLLBACK WORK", "ROLLBACK"},
  });
}

// Statements as the fax server builds them (line by line, table file names
// in double quotes, dates as SQL literals, named parameters turned into "?"
// by the query component): all parse, with their markers.
TEST_F(StatementGrammar, FaxServerStatements) {
  // Coarser than a table row: these texts are long, so only their acceptance, their kind and their
  // number of markers are compared.
  struct Fax {
    const char* sql;
    uint8_t kind;
    // The expected count of "?" in the text, counted over every clause: the ovstats UPDATE has one
    // in SET and one in WHERE, which makes 2.
    int markers;
  };
  // The texts keep their CR LF line breaks, also in front of a comma or a closing ";" that stands
  // on a line of its own, because the parser has to treat these as plain white space. They also
  // cover grouping and ordering by an alias of the select list, absolute paths beside bare file
  // names, and True as an unquoted literal.
  const Fax statements[] = {
      {"SELECT RF_INDEX FROM \"ovsrecv.ovdata\"\r\nWHERE RF_DATERECV BETWEEN '2024-01-01' AND '2024-01-31'", STMT_SELECT, 0},
      {"SELECT RF_DATERECV, EXTRACT(YEAR FROM RF_DATERECV) AS YEAR, EXTRACT(MONTH FROM RF_DATERECV) AS MONTH\r\n"
       "FROM \"ovsrecv.ovdata\"\r\nWHERE (CURRENT_DATE - RF_DATERECV) > 30\r\nGROUP BY YEAR, MONTH\r\nORDER BY YEAR, MONTH",
       STMT_SELECT, 0},
      {"SELECT RF_INDEX, EXTRACT(MONTH FROM RF_DATERECV) AS MONTH, EXTRACT(YEAR FROM RF_DATERECV) AS YEAR\r\n"
       "FROM \"ovsrecv.ovdata\"\r\nWHERE (CURRENT_DATE - RF_DATERECV > 30)\r\n"
       "AND EXTRACT(MONTH FROM RF_DATERECV)=5 AND EXTRACT(YEAR FROM RF_DATERECV)=2024",
       STMT_SELECT, 0},
      {"SELECT EXTRACT(MONTH FROM RF_DATERECV) AS MYMONTH,\r\nEXTRACT(YEAR FROM RF_DATERECV) AS MYYEAR,COUNT(*) AS MYCOUNT "
       "INTO \"MEMORY\\MEM\"\r\n FROM \"RecvArchive.ovdata\"\r\nGROUP BY MYYEAR,MYMONTH\r\nORDER BY MYYEAR DESC,MYMONTH DESC",
       STMT_SELECT, 0},
      {"DROP TABLE MEMORY\\MEM", STMT_DROP_TABLE, 0},
      {"SELECT COUNT(*) AS Record_Count FROM \"ovsrecv.ovdata\" WHERE FOLDER = 'Inbox' AND RF_STATUS IN ('R', 'V')",
       STMT_SELECT, 0},
      {"SELECT FOLDER, COUNT(*) AS RECORDS FROM \"ovssent.ovdata\" GROUP BY FOLDER", STMT_SELECT, 0},
      {"SELECT MAX(JOB_INDEX) FROM \"jobs.ovdata\"", STMT_SELECT, 0},
      {"SELECT LASTAUTOINC('ovssent.ovdata') AS LASTKEY FROM \"ovssent.ovdata\"", STMT_SELECT, 0},
      {"SELECT * FROM OVSSENT, IFAXJOBS WHERE OVSSENT.SUBMIT_ID = IFAXJOBS.SUBMIT_ID AND LOWER(FS_RESULT) = 'ok'",
       STMT_SELECT, 0},
      {"INSERT INTO \"rejects.ovdata\"\r\n(RJ_DATE,RJ_TIME,RJ_CSID)\r\nVALUES(?,?,?)\r\nCOMMIT INTERVAL 1 FLUSH", STMT_INSERT, 3},
      {"INSERT INTO \"/srv/fax/Archive/RecvArchive.ovdata\"\r\n(RF_INDEX\r\n,RF_DATERECV)\r\nSELECT RF_INDEX\r\n,RF_DATERECV\r\n"
       "FROM \"/srv/fax/Data/ovsrecv.ovdata\"\r\nWHERE RF_INDEX IN (3,4,5)\r\n;",
       STMT_INSERT, 0},
      {"UPDATE \"/srv/fax/Data/ovsrecv.ovdata\"\r\nSET RF_OVXBLOB=NULL,RF_RECEIPTBLOB=NULL,RF_LOG=NULL\r\n"
       "WHERE RF_INDEX IN (3,4,5)\r\n;",
       STMT_UPDATE, 0},
      {"DELETE FROM \"/srv/fax/Data/ovsrecv.ovdata\"\r\nWHERE RF_INDEX IN (3,4,5)\r\n;", STMT_DELETE, 0},
      {"UPDATE \"ovsrecv.ovdata\"\r\nSET FOLDER='Trash'\r\nWHERE RF_INDEX IN (1,2)\r\nAND RF_CHECKEDOUT<>True", STMT_UPDATE, 0},
      {"UPDATE \"ovsrecv.ovdata\" SET FOLDER='Trash' WHERE FOLDER='Trash\\Incoming' COMMIT INTERVAL 100 FLUSH",
       STMT_UPDATE, 0},
      {"UPDATE \"jobs.ovdata\" SET JOB_ISINPROGRESS=True WHERE JOB_INDEX=12\r\nCOMMIT INTERVAL 1 FLUSH", STMT_UPDATE, 0},
      {"UPDATE \"ovstats.ovdata\" SET STATS_FAXESSUBMITTED=STATS_FAXESSUBMITTED + ?\r\nWHERE STATS_MACHINENAME=?\r\n"
       "COMMIT INTERVAL 1 FLUSH",
       STMT_UPDATE, 2},
      {"UPDATE \"ovsrecv.ovdata\" SET RF_READ = NOT RF_READ, RF_UNIQUEID = CURRENT_GUID WHERE RF_INDEX = ?", STMT_UPDATE, 1},
      {"UPDATE \"ovstats.ovdata\" SET STATS_FAXESSUBMITTED=0, STATS_PERCENTSUBMITTED=0.0 COMMIT INTERVAL 10 FLUSH",
       STMT_UPDATE, 0},
      {"UPGRADE TABLE \"ovsrecv.ovdata\"", STMT_UPGRADE_TABLE, 0},
      {"REPAIR TABLE \"ovsrecv.ovdata\" FORCEINDEXREBUILD", STMT_REPAIR_TABLE, 0},
      {"OPTIMIZE TABLE \"ovsrecv.ovdata\" NOBACKUP", STMT_OPTIMIZE_TABLE, 0},
      {"EXPORT TABLE \"ovssent.ovdata\" TO \"/tmp/sent.csv\" DELIMITER #9 COLUMNS ([FS_DATESENT],[FS_RESULT])",
       STMT_EXPORT_TABLE, 0},
  };
  // A statement of its own for each text, so that neither the kind nor the marker count can be
  // left over from the text before.
  for (const Fax& f : statements) {
    TOVDBStatementManager statement(host_);
    statement.SetMaxRowCount(-1);
    // An empty string means the text was accepted. The checks below still run after a refusal and
    // then fail as well, so the first message for a text is the one to read.
    EXPECT_EQ(PrepareError(statement, f.sql), "") << f.sql;
    EXPECT_EQ(statement.StatementKind, f.kind) << f.sql;
    // The count Prepare stored, which the caller relies on to know how many parameters to supply.
    EXPECT_EQ(statement.ParamCount, f.markers) << f.sql;
  }
}

}  // namespace
}  // namespace ov::dbengine
