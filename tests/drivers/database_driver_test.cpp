// DatabaseDriver against live PostgreSQL, MariaDB and PostgreSQL through ODBC: catalogue
// validation, the concept lookups over a tiny vocabulary, lookups that meet a dropped connection,
// and the factory's database branch.
#include "drivers/database_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "cdm/cdm_tables.h"
#include "database_test_support.h"
#include "drivers/database_table.h"
#include "drivers_test_support.h"
#include "threads/thread_manager.h"

using dbtest::DocField;
using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::TestDatabase;
using drivers_test::TestTable;

namespace {

// Each TEST_P runs once for every server in dbtest::kServers. DBTEST_REQUIRE at the top of each
// body gives it `base`, from which the sandboxes and connections are built.
class DatabaseDriverTest : public ::testing::TestWithParam<Server> {};

// A description whose tables hold document fields.
class DocDatabase : public TestDatabase {
public:
    using TestDatabase::TestDatabase;
    // The new table goes into abstractTables_ of TestDatabase, so validateDatabase walks it with
    // the description's other tables, as the missing_table case shows.
    dbtest::DocTable* table(const std::string& name) {
        auto* t = new dbtest::DocTable(name);
        abstractTables_.push_back(t);
        return t;
    }
};

// fieldExists reports a mismatch by throwing a std::string; an empty result means the field
// passed. Exceptions of any other type are not caught here.
std::string messageOf(DatabaseDriver const& driver, AbstractField const* field) {
    try {
        driver.fieldExists(field);
        return "";
    } catch (std::string const& message) {
        return message;
    }
}

// Returns the value after the first of "password=" or "PWD=" that occurs, up to the next blank,
// semicolon or the end. For example, "DSN=x;PWD=abc;" gives "abc". With neither key, the result is
// empty.
std::string password(const std::string& connection) {
    for (const char* key : {"password=", "PWD="}) {
        std::size_t at = connection.find(key);
        if (at == std::string::npos) continue;
        at += std::string(key).size();
        std::size_t end = connection.find_first_of(" ;", at);
        return connection.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return "";
}

}  // namespace

TEST_P(DatabaseDriverTest, ValidationNamesEveryProblemOfTheSource) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "validate");
    // doubleType gives the sandbox's spelling of a double column, so the same statement works on
    // each server.
    box.sql() << "create table person (person_id int not null, name varchar(20), born date, score " +
                     box.doubleType() + ", note text)";

    DocDatabase db("source", GetParam().driver, box.connection());
    dbtest::DocTable* person = db.table("person");
    struct Case {
        const char* name;
        const char* type;
        bool nullable;
        int length;
        std::string message;
    };
    const std::string in = "' in table `person' ";
    // Type words and column names match without regard to case, "EMPTY" and long lengths on a text
    // column pass, and a nullability mismatch gets its own message. Both a wrong length on a
    // VARCHAR and a wrong type report what the server holds, such as `float' for the double
    // column.
    const std::vector<Case> cases = {
        {"person_id", "INTEGER", false, 0, ""},
        {"PERSON_ID", "int", false, 0, ""},
        {"name", "VARCHAR", true, 20, ""},
        {"note", "text", true, 60000, ""},
        {"born", "DATE", true, 0, ""},
        {"score", "double", true, 0, ""},
        {"score", "EMPTY", true, 0, ""},
        {"name", "VARCHAR", true, 50,
         "Field `name" + in + "is a STRING type and expected to have the length 50 but the source database has a "
         "configuration of 20"},
        {"name", "VARCHAR", false, 10,
         "Field `name" + in + "is expected to be non-nullable but the source database has the opposite property"},
        {"person_id", "INTEGER", true, 0,
         "Field `person_id" + in + "is expected to be nullable but the source database has the opposite property"},
        {"born", "INTEGER", true, 0,
         "Field `born" + in + "is expected to be of type `integer' but the source database has a `date' type registered"},
        {"score", "VARCHAR", true, 0,
         "Field `score" + in + "is expected to be of type `varchar' but the source database has a `float' type "
         "registered"},
        {"missing", "INTEGER", true, 0,
         "No field named `missing' found in table `person' in the source database."},
    };
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    EXPECT_TRUE(driver.tableExists(person));
    TestTable other("no_such_table");
    // A table the server lacks is reported as missing and does not throw.
    EXPECT_FALSE(driver.tableExists(&other));
    // Exact names: a table that exists only in another case is missing.
    TestTable upper("PERSON");
    EXPECT_FALSE(driver.tableExists(&upper));
    for (const Case& c : cases) {
        // docField is called again for each case, so each check uses a fresh field with that
        // case's type, nullability and length.
        auto* f = person->docField(c.name, c.type, c.nullable, c.length);
        EXPECT_EQ(messageOf(driver, f), c.message) << c.name << " " << c.type;
    }
    // A field that is no document field is not checked; one without a table is an error.
    auto* plain = person->adopt(new drivers_test::TestField("whatever", ValueType::Integer, person));
    EXPECT_EQ(messageOf(driver, plain), "");
    DocField orphan(nullptr, "lost", "INTEGER", true);
    EXPECT_EQ(messageOf(driver, &orphan),
              "Field `lost' is not associated with a table. This is highly likely an error in the ScanReport.");
}

TEST_P(DatabaseDriverTest, ValidationListsAllMissesInOneErrorWithTheSecretMasked) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "validall");
    box.sql() << "create table visit (visit_id int not null, kind varchar(10))";

    DocDatabase db("source", GetParam().driver, box.connection());
    dbtest::DocTable* visit = db.table("visit");
    // visit_id passes; kind has the wrong type; gone and missing_table do not exist. So exactly
    // three problems are expected, in the order the description holds them.
    visit->docField("visit_id", "INTEGER", false);
    visit->docField("kind", "INTEGER", true);
    visit->docField("gone", "VARCHAR", true);
    db.table("missing_table")->docField("x", "INTEGER", true);

    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    try {
        // validateDatabase gathers every problem into one std::string rather than stopping at the
        // first one.
        driver.validateDatabase();
        FAIL() << "validation passed";
    } catch (std::string const& text) {
        const std::string expectedTail =
            "'\nThe following errors were raised:\n"
            "- Field `kind' in table `visit' is expected to be of type `integer' but the source database has a "
            "`varchar' type registered\n"
            "- No field named `gone' found in table `visit' in the source database.\n"
            "- Table: missing_table is missing\n";
        // The text starts with the driver name and the connection string; only its start is fixed
        // here, since the masked string depends on the server.
        EXPECT_EQ(text.rfind("Validation error for driver: " + std::string(GetParam().driver) + "\nConnection string: '", 0),
                  0u)
            << text;
        ASSERT_GE(text.size(), expectedTail.size());
        EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
        // The password taken from `base` must not appear anywhere in the error text.
        EXPECT_EQ(text.find(password(base)), std::string::npos) << "the password leaks";
    }
}

TEST_P(DatabaseDriverTest, ColumnsDifferingOnlyInCaseAreTwoMatches) {
    DBTEST_REQUIRE(GetParam(), base);
    if (dbtest::isMySql(GetParam())) GTEST_SKIP() << "MariaDB column names ignore case";
    Sandbox box(GetParam(), base, "twice");
    // On PostgreSQL the quoted "Code" and the folded code are two columns, and a field named CODE
    // matches both when case is ignored.
    box.sql() << "create table t (\"Code\" int, code int)";
    DocDatabase db("source", GetParam().driver, box.connection());
    auto* f = db.table("t")->docField("CODE", "INTEGER", true);
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    EXPECT_EQ(messageOf(driver, f), "More than one field name `CODE' found in table `t' in the source database.");
}

// A table of the same name in another schema (a MariaDB database) that sorts first by name is not
// the one the run reads and writes: the catalogue is read where the table's unqualified name
// leads, through each driver and, on PostgreSQL through ODBC, the generic ODBC driver too.
TEST_P(DatabaseDriverTest, TheCatalogueIsReadWhereTheTablesNameLeads) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox other(GetParam(), base, "aa");
    // Two sandboxes with the same person table. The assertion below makes sure the wrong one sorts
    // first, so a catalogue read that took the first match by name would see varchar(5) and
    // only_elsewhere.
    Sandbox box(GetParam(), base, "zz");
    ASSERT_LT(other.name(), box.name());
    other.sql() << "create table person (person_id int not null, name varchar(5))";
    other.sql() << "create table only_elsewhere (id int)";
    box.sql() << "create table person (person_id int not null, name varchar(40), born date)";
    std::vector<std::string> drivers = {GetParam().driver};
    // For PostgreSQL through ODBC, the generic odbc driver is tested as well, on the same server.
    if (GetParam().driver == std::string("psql-odbc")) drivers.push_back("odbc");
    for (std::string const& driver : drivers) {
        SCOPED_TRACE("driver " + driver);
        // The generic ODBC driver knows no `searchpath=`: the server option puts it in the sandbox.
        DocDatabase db("source", driver,
                       driver == "odbc" ? base + ";pqopt={options=-csearch_path=" + box.name() + "}" : box.connection());
        dbtest::DocTable* person = db.table("person");
        ThreadManager manager(1);
        DatabaseDriver driverUnderTest(db, manager);
        // The sandbox's person table has three columns and a name of length 40; the other sandbox
        // has two columns and length 5.
        std::vector<DatabaseDriver::CatalogueColumn> const columns = driverUnderTest.readColumns("person");
        ASSERT_EQ(columns.size(), 3u);
        EXPECT_EQ(columns[1].name, "name");
        EXPECT_EQ(columns[1].length, 40);
        EXPECT_EQ(messageOf(driverUnderTest, person->docField("name", "VARCHAR", true, 40)), "");
        EXPECT_EQ(messageOf(driverUnderTest, person->docField("born", "DATE", true)), "");
        TestTable elsewhere("only_elsewhere");
        // A table that exists only in the other schema counts as missing.
        EXPECT_FALSE(driverUnderTest.tableExists(&elsewhere));
        EXPECT_TRUE(driverUnderTest.tableExists(person));
    }
}

namespace {

void loadVocabulary(Sandbox& box) {
    // A tiny vocabulary. A01 (100) maps to 300, 201 and 202 and has a Maps to value 400; B99 (101)
    // maps to nothing; each target has its own domain.
    box.sql() << "create table concept (concept_id int, concept_name varchar(50), domain_id varchar(20), "
                 "vocabulary_id varchar(20), concept_code varchar(50))";
    box.sql() << "create table concept_relationship (concept_id_1 int, concept_id_2 int, relationship_id varchar(20))";
    box.sql() << "insert into concept values (100, 'cholera', 'Condition', 'ICD10', 'A01'), "
                 "(300, 'target c', 'Condition', 'SNOMED', 's300'), (201, 'target a', 'Observation', 'SNOMED', 's201'), "
                 "(202, 'target b', 'Condition', 'SNOMED', 's202'), (400, 'value', 'Meas Value', 'SNOMED', 's400'), "
                 "(101, 'no map', 'Condition', 'ICD10', 'B99')";
    box.sql() << "insert into concept_relationship values (100, 300, 'Maps to'), (100, 201, 'Maps to'), "
                 "(100, 202, 'Maps to'), (100, 400, 'Maps to value')";
}

}  // namespace

TEST_P(DatabaseDriverTest, ConceptQueriesOverATinyVocabulary) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "vocab");
    loadVocabulary(box);
    TestDatabase db("cdm", GetParam().driver, box.connection());
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    // Called in every test here before any concept look-up.
    driver.setupOmopCDM();

    ConceptData mapped = driver.getStandardConcept("ICD10", "A01");
    // The expected ids are ascending, 201, 202, 300, not in the order they were inserted. Each
    // carries the source id 100 and its own domain.
    EXPECT_EQ(mapped.getAllStandardIds(), (std::vector<int64_t>{201, 202, 300}));
    EXPECT_EQ(mapped.getAllConceptIds(), (std::vector<int64_t>{100, 100, 100}));
    EXPECT_EQ(mapped.getAllDomainIds(), (std::vector<std::string>{"Observation", "Condition", "Condition"}));
    EXPECT_EQ(mapped.getVocabulary(), "ICD10");
    EXPECT_EQ(mapped.getConceptCode(), "A01");

    ConceptData value = driver.getValueConcept("ICD10", "A01");
    EXPECT_EQ(value.getAllStandardIds(), (std::vector<int64_t>{400}));
    EXPECT_EQ(value.getDomainId(), "Meas Value");

    ConceptData source = driver.getSourceConcept("ICD10", "B99");
    EXPECT_EQ(source.getConceptId(), 101);
    // A source concept with no mapping has its own id as its standard id.
    EXPECT_EQ(source.getStandardId(), 101);
    EXPECT_EQ(source.getDomainId(), "Condition");

    ConceptData byId = driver.getStandardConceptById(202);
    EXPECT_EQ(byId.getVocabulary(), "SNOMED");
    EXPECT_EQ(byId.getConceptCode(), "s202");
    EXPECT_EQ(byId.getConceptId(), 202);

    // Not found is an answer (NoConceptData itself, remembered by the caches), not a lookup error.
    for (auto lookup : {+[](DatabaseDriver& d) { return d.getStandardConcept("ICD10", "B99"); },
                        +[](DatabaseDriver& d) { return d.getValueConcept("ICD10", "zzz"); },
                        +[](DatabaseDriver& d) { return d.getSourceConcept("nope", "A01"); },
                        +[](DatabaseDriver& d) { return d.getStandardConceptById(999); }}) {
        try {
            lookup(driver);
            ADD_FAILURE() << "found";
        } catch (ConceptLookupError const& e) {
            ADD_FAILURE() << "a lookup error: " << e.what();
        } catch (NoConceptData const&) {
        }
    }
    try {
        driver.getStandardConcept("ICD10", "B99");
    } catch (NoConceptData const& e) {
        EXPECT_STREQ(e.what(), "No standard concept code `B99' for the vocabulary `ICD10' was found");
    }

    // Through the caches: the second lookup of the same pair is the same record.
    ConceptDataPtr first = driver.getStandardConceptFromVocabulary("ICD10", "A01");
    EXPECT_EQ(driver.getStandardConceptFromVocabulary("ICD10", "A01"), first);
    // 100 is the concept id of ICD10 A01, so the by-id cache must give the very record already
    // cached for that code.
    EXPECT_EQ(driver.getStandardConceptFromId(100), first);
}

TEST_P(DatabaseDriverTest, ALookupAfterTheServerDropsTheConnectionReconnects) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "drop");
    loadVocabulary(box);
    TestDatabase db("cdm", GetParam().driver, box.connection());
    ThreadManager manager(1);
    dbtest::LogCapture log;
    DatabaseDriver driver(db, manager);
    driver.setupOmopCDM();
    // The driver's own session. Its server-side id is read so that a second session, box.sql(),
    // can end exactly that connection.
    auto& own = *static_cast<soci::session*>(driver.getContext());
    EXPECT_EQ(driver.getSourceConcept("ICD10", "A01").getConceptId(), 100);

    long long backend = 0;
    if (dbtest::isMySql(GetParam())) {
        own << "select connection_id()", soci::into(backend);
        box.sql() << "KILL " + std::to_string(backend);
    } else {
        own << "select pg_backend_pid()", soci::into(backend);
        int done = 0;
        // pg_terminate_backend returns a row, which is read into `done`.
        box.sql() << "select 1 from pg_terminate_backend(" + std::to_string(backend) + ")", soci::into(done);
    }
    // The first look-up after the kill must succeed with A01's three mappings; the captured log is
    // printed if it does not.
    EXPECT_EQ(driver.getStandardConcept("ICD10", "A01").getConceptCount(), 3u) << log.all();
    EXPECT_EQ(driver.getStandardConceptById(400).getDomainId(), "Meas Value");
}

TEST_P(DatabaseDriverTest, ALookupErrorIsNotFoundButNotRemembered) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "lookerr");
    loadVocabulary(box);
    TestDatabase db("cdm", GetParam().driver, box.connection());
    ThreadManager manager(1);
    dbtest::LogCapture log;
    DatabaseDriver driver(db, manager);
    driver.setupOmopCDM();

    // With the table renamed, every concept query fails at the server.
    box.sql() << "alter table concept rename to concept_away";
    for (int k = 0; k < 2; ++k) {
        // The cached look-up turns a query failure into NoConceptData, while the direct look-up
        // throws ConceptLookupError. Each is called twice.
        EXPECT_THROW(driver.getSourceConceptFromVocabulary("ICD10", "A01"), NoConceptData);
        EXPECT_THROW(driver.getSourceConcept("ICD10", "A01"), ConceptLookupError);
    }
    // Four failures in a row: one line, the rest counted into the next one.
    EXPECT_EQ(log.count("Concept lookup failed for vocabulary `ICD10' code `A01', taken as not found"), 1u)
        << log.all();
    box.sql() << "alter table concept_away rename to concept";
    // After the rename back, the same pair is found, so the failure was not cached as a not-found.
    EXPECT_EQ(driver.getSourceConceptFromVocabulary("ICD10", "A01")->getConceptId(), 100);
}

// The keys a CDM target checks on write are the CDM's declared keys its catalogue holds now: a
// key taken off no longer counts, a key the CDM does not declare never does, and a source checks none.
TEST_P(DatabaseDriverTest, TheKeysCheckedOnWriteAreTheDeclaredKeysTheTargetHolds) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "keyson");
    loadVocabulary(box);
    box.sql() << "create table person (person_id int primary key, care_site_id int)";
    box.sql() << "create table care_site (care_site_id int primary key)";
    box.sql() << "create table visit_occurrence (visit_occurrence_id int primary key, person_id int, "
                 "care_site_id int, preceding_visit_occurrence_id int)";
    // A key the CDM declares, which the target holds.
    box.sql() << "alter table visit_occurrence add constraint own_person foreign key (person_id) references person "
                 "(person_id)";
    box.sql() << "alter table visit_occurrence add constraint own_preceding foreign key "
                 "(preceding_visit_occurrence_id) references visit_occurrence (visit_occurrence_id)";
    // Not a key of the CDM: visit_occurrence.care_site_id names care_site there, not person.
    box.sql() << "alter table visit_occurrence add constraint own_odd foreign key (care_site_id) references person "
                 "(person_id)";
    TestDatabase db("cdm", GetParam().driver, box.connection());
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    driver.setupOmopCDM();
    // Lists each key as table.column>referenced table; the call is repeated after each catalogue
    // change below.
    auto keys = [&driver] {
        std::vector<std::string> named;
        for (CDM_Constraint const& key : driver.keysCheckedOnWrite())
            named.push_back(key.table + "." + key.column + ">" + key.refTable);
        return named;
    };
    // own_odd is absent although the table holds it, because the CDM does not declare that key.
    EXPECT_EQ(keys(), (std::vector<std::string>{"visit_occurrence.person_id>person",
                                                "visit_occurrence.preceding_visit_occurrence_id>visit_occurrence"}));
    // MariaDB drops a foreign key with its own syntax.
    box.sql() << (dbtest::isMySql(GetParam()) ? "alter table visit_occurrence drop foreign key own_person"
                                              : "alter table visit_occurrence drop constraint own_person");
    // The dropped key is gone on the next call, with no new setupOmopCDM, so the list reflects the
    // catalogue as it stands at each call.
    EXPECT_EQ(keys(), (std::vector<std::string>{"visit_occurrence.preceding_visit_occurrence_id>visit_occurrence"}));
    box.sql() << "alter table person add constraint own_site foreign key (care_site_id) references care_site "
                 "(care_site_id)";
    // A key added after setup counts at once; the expected list puts person before
    // visit_occurrence.
    EXPECT_EQ(keys(), (std::vector<std::string>{"person.care_site_id>care_site",
                                                "visit_occurrence.preceding_visit_occurrence_id>visit_occurrence"}));

    TestDatabase source("source", GetParam().driver, box.connection());
    DatabaseDriver reader(source, manager);
    // A description named "source" gets no keys checked, although it uses the same connection and
    // tables.
    EXPECT_TRUE(reader.keysCheckedOnWrite().empty());
}

TEST_P(DatabaseDriverTest, TheFactoryMakesOneDatabaseDriverPerDescription) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "factory");
    ThreadManager manager(1);
    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestDatabase same("source", GetParam().driver, box.connection());
    Driver* driver = Driver::getInstance(db, manager);
    EXPECT_NE(dynamic_cast<DatabaseDriver*>(driver), nullptr);
    // The same description gives back the same driver.
    EXPECT_EQ(Driver::getInstance(db, manager), driver);
    // One connection, two descriptions: two drivers, each with its own session and settings.
    Driver* other = Driver::getInstance(same, manager);
    EXPECT_NE(other, driver);
    EXPECT_EQ(&other->getDatabase(), &same);
    EXPECT_NE(other->getContext(), driver->getContext());
    // The test deletes both drivers itself once it is done with them.
    delete other;
    delete driver;

    std::string wrong = box.connection();
    std::string secret = password(wrong);
    ASSERT_FALSE(secret.empty());
    // Only the password is swapped, so connecting fails for that reason alone.
    wrong.replace(wrong.find(secret), secret.size(), "not-the-password");
    TestDatabase bad("cdm", GetParam().driver, wrong);
    dbtest::LogCapture log;
    try {
        Driver::getInstance(bad, manager);
        FAIL() << "connected with a wrong password";
    } catch (std::string const& text) {
        // The driver's own reason follows, with the password masked.
        const std::string prefix = "Cannot start database driver for: `" + std::string(GetParam().driver) + "': ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size()) << text;
        // The wrong password must not appear in the thrown text, nor in the log line checked
        // below.
        EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
    }
    EXPECT_EQ(log.count("Error when creating database driver: "), 1u) << log.all();
    EXPECT_EQ(log.all().find("not-the-password"), std::string::npos) << log.all();
}

TEST_P(DatabaseDriverTest, AMissingTableGivesNoCollector) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "nocoll");
    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestTable* t = db.addTable("absent");
    t->addField("id", ValueType::Integer);
    ThreadManager manager(1);
    dbtest::LogCapture log;
    DatabaseDriver driver(db, manager);
    // A table that does not exist gives no collector: the driver throws a std::string and logs one
    // line naming the table.
    EXPECT_THROW(driver.getTableCollector(t, t->fieldList()), std::string);
    EXPECT_EQ(log.count("Couldn't get table collector for database `absent'"), 1u);
    TestTable* empty = db.addTable("absent_too");
    try {
        // An empty field list is refused with its own message, before any query of the table.
        driver.getTableCollector(empty, {});
        FAIL();
    } catch (std::string const& text) {
        EXPECT_EQ(text, "Requesting empty result set from table absent_too");
    }
}

// The checks themselves, over catalogue columns as SQL Server's information_schema gives them.
TEST(DatabaseDriverCatalogue, SqlServerColumnsAreCheckedByTheirTypeWords) {
    using Column = DatabaseDriver::CatalogueColumn;
    // Columns as SQL Server's catalogue lists them, with -1 as the length where it gives none.
    // Twice and twice differ only in case and in nullability.
    const std::vector<Column> columns = {
        {"person_id", "int", -1, false},          {"guid", "uniqueidentifier", -1, true},
        {"name", "nvarchar", 50, true},           {"memo", "nvarchar", -1, true},
        {"amount", "decimal", -1, true},          {"seen", "datetime2", -1, true},
        {"Twice", "int", -1, true},               {"twice", "int", -1, true},
    };
    dbtest::DocTable table("person");
    struct Case {
        const char* name;
        const char* type;
        bool nullable;
        int length;
        std::string message;
    } cases[] = {
        {"person_id", "INTEGER", false, 0, ""},
        // No type word for these: no type test.
        {"guid", "INTEGER", true, 0, ""},
        {"amount", "VARCHAR", true, 0, ""},
        // nvarchar(max) reports no length: no length test.
        {"memo", "VARCHAR", true, 100000, ""},
        {"name", "VARCHAR", true, 50, ""},
        {"name", "VARCHAR", true, 51,
         "Field `name' in table `person' is a STRING type and expected to have the length 51 but the source "
         "database has a configuration of 50"},
        // A boolean field reads an integer column's 0 and 1 (a bit, MariaDB's BOOLEAN), nothing else.
        {"person_id", "boolean", false, 0, ""},
        {"seen", "boolean", true, 0,
         "Field `seen' in table `person' is expected to be of type `boolean' but the source database has a `date' "
         "type registered"},
        {"seen", "DATE", true, 0, ""},
        {"seen", "float", true, 0,
         "Field `seen' in table `person' is expected to be of type `float' but the source database has a `date' type "
         "registered"},
        {"twice", "INTEGER", true, 0, "More than one field name `twice' found in table `person' in the source database."},
        // The first column of the two already fails its nullability.
        {"twice", "INTEGER", false, 0,
         "Field `twice' in table `person' is expected to be non-nullable but the source database has the opposite "
         "property"},
    };
    for (const Case& c : cases) {
        auto* field = table.docField(c.name, c.type, c.nullable, c.length);
        std::string message;
        try {
            // checkField is static and works on the given column list alone, so no server is
            // needed.
            DatabaseDriver::checkField(sqldialect::Dialect::SqlServer, field, columns);
        } catch (std::string const& text) {
            message = text;
        }
        EXPECT_EQ(message, c.message) << c.name << " " << c.type;
    }
}

// Each test is named per server by dbtest::serverName.
INSTANTIATE_TEST_SUITE_P(Servers, DatabaseDriverTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);
