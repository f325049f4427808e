// The mapping-document reader: the two real documents, small documents for each rule of the format,
// input split across chunks, and broken input that must fail with a clear message.
#include "db/etl_reader.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using morvane_test::TempDir;

// The first line of every parse error text. A file that cannot be opened is reported without it.
constexpr char const* kHeading = "The following errors were found while parsing the input:\n";

// The fixture writes each JSON text to its own gzip file in a temporary directory, numbered by
// counter_ so files in one test never overwrite each other.
class EtlReader : public ::testing::Test {
protected:
    // Returns the path so the caller can build the expected error text around it.
    std::string writeDocument(std::string const& json) {
        std::filesystem::path path = dir_ / ("doc" + std::to_string(counter_++) + ".json.gz");
        morvane_test::writeGzipFile(path, json);
        return path.string();
    }

    // Parses into a heap ETL. A thrown error text escapes and fails the test.
    std::unique_ptr<ETL> load(std::string const& json) {
        auto etl = std::make_unique<ETL>();
        parseETL(writeDocument(json).c_str(), *etl);
        return etl;
    }

    // The text thrown for the file, or "(no error)".
    static std::string errorOf(std::string const& path, ETL* into = nullptr) {
        // local is used only when the caller passes no ETL. Passing one lets the caller inspect
        // what was read before the error.
        ETL local;
        try {
            parseETL(path.c_str(), into != nullptr ? *into : local);
        } catch (std::string const& text) {
            return text;
        }
        return "(no error)";
    }

    std::string errorOfDocument(std::string const& json) { return errorOf(writeDocument(json)); }

    TempDir dir_;
    int counter_ = 0;
};

// Flattens the field-map lists of every key map into one vector, in the map's iteration order. The
// ETL keeps ownership of the pointers.
std::vector<ETL::FieldMap*> allFieldMaps(ETL const& etl) {
    std::vector<ETL::FieldMap*> maps;
    for (auto const& [key, list] : etl.getTableMapToFieldToFieldMaps()) maps.insert(maps.end(), list->begin(), list->end());
    return maps;
}

// First table whose name is byte-equal to name, or null. The search is linear.
Table* tableNamed(Database const& db, std::string const& name) {
    for (Table* t : db.getTables()) {
        if (t->getName() == name) return t;
    }
    return nullptr;
}

// --- The real documents ----------------------------------------------------------------------

// Counts taken from the JSON of each document with an independent script (python3, gzip, json).
struct RealDocument {
    std::string file;
    std::string cdmName;
    // Table and field totals for the source and CDM databases.
    std::size_t sourceTables, sourceFields, cdmTables, cdmFields;
    // Entries of the table-to-table section, key/list pairs of the field-map section, field maps
    // over all lists, and those whose logic is not empty.
    std::size_t tableToTableMaps, pairs, fieldMaps, fieldMapsWithLogic;
    // How many fields of each database have each value type.
    std::map<ValueType, std::size_t> sourceTypes, cdmTypes;
    // Source fields whose profile sets the dedup flag.
    std::size_t sourceDedup;
    // Table maps (table-to-table and field-map keys) registered with the tables of each database,
    // and field maps registered with their fields.
    std::size_t sourceTableMapRefs, cdmTableMapRefs, fieldMapRefs;
    // Key maps whose source item refers to a table the document defines where the reader does not
    // look (inside a field's "table"): those items stay null.
    std::size_t keyMapsWithNullItem;
};

class RealDocuments : public ::testing::TestWithParam<RealDocument> {};

// Loads a fixture and checks every count and link against the JSON-derived figures.
TEST_P(RealDocuments, LoadWithTheCountsTheJsonHolds) {
    MORVANE_REQUIRE_FIXTURES();
    RealDocument const& expected = GetParam();
    std::string path = std::string(MORVANE_FIXTURES_DIR) + "/riah/" + expected.file;
    ETL etl;
    parseETL(path.c_str(), etl);

    Database const& source = etl.getSourceDb();
    Database const& cdm = etl.getCdmDb();
    EXPECT_EQ(source.getName(), "");
    EXPECT_EQ(cdm.getName(), expected.cdmName);
    ASSERT_EQ(source.getTables().size(), expected.sourceTables);
    ASSERT_EQ(cdm.getTables().size(), expected.cdmTables);

    // For one database, checks that the abstract lists mirror the concrete ones and that every
    // field points back to its table and is not virtual. It adds up types, dedup flags, and the
    // lengths of the table and field maps lists.
    auto census = [](Database const& db, std::map<ValueType, std::size_t>& types, std::size_t& dedup,
                     std::size_t& tableMapRefs, std::size_t& fieldMapRefs) {
        EXPECT_EQ(db.getAbstractTables().size(), db.getTables().size());
        for (std::size_t i = 0; i < db.getTables().size(); ++i) {
            Table* table = db.getTables()[i];
            EXPECT_EQ(db.getAbstractTables()[i], static_cast<AbstractTable*>(table));
            EXPECT_EQ(table->getAbstractFields().size(), table->getFields().size());
            // The table maps registered with this table, whether table-to-table or field-map keys.
            tableMapRefs += table->getMaps().size();
            for (Field* field : table->getFields()) {
                ++types[field->getType()];
                if (field->mustUseDedupCache()) ++dedup;
                // Each field map lands in the maps list of its source field and of its CDM field.
                fieldMapRefs += field->getMaps().size();
                EXPECT_EQ(field->getTable(), table) << field->getName();
                EXPECT_FALSE(field->isVirtual());
            }
        }
    };
    std::map<ValueType, std::size_t> sourceTypes, cdmTypes;
    std::size_t sourceDedup = 0, cdmDedup = 0, sourceTableRefs = 0, cdmTableRefs = 0, sourceFieldRefs = 0,
                cdmFieldRefs = 0;
    std::size_t sourceFields = 0, cdmFields = 0;
    for (Table* t : source.getTables()) sourceFields += t->getFields().size();
    for (Table* t : cdm.getTables()) cdmFields += t->getFields().size();
    // Source and CDM are counted into separate totals, so each side is compared on its own.
    census(source, sourceTypes, sourceDedup, sourceTableRefs, sourceFieldRefs);
    census(cdm, cdmTypes, cdmDedup, cdmTableRefs, cdmFieldRefs);
    EXPECT_EQ(sourceFields, expected.sourceFields);
    EXPECT_EQ(cdmFields, expected.cdmFields);
    EXPECT_EQ(sourceTypes, expected.sourceTypes);
    EXPECT_EQ(cdmTypes, expected.cdmTypes);
    EXPECT_EQ(sourceDedup, expected.sourceDedup);
    EXPECT_EQ(cdmDedup, 0u);  // CDM tables have no profiled rows
    EXPECT_EQ(sourceTableRefs, expected.sourceTableMapRefs);
    EXPECT_EQ(cdmTableRefs, expected.cdmTableMapRefs);
    EXPECT_EQ(sourceFieldRefs, expected.fieldMapRefs);
    // Both sides equal the field-map count: each field map is registered once with a source field
    // and once with a CDM field.
    EXPECT_EQ(cdmFieldRefs, expected.fieldMapRefs);

    // Source tables name no database; CDM tables name the CDM database by reference.
    for (Table* t : source.getTables()) EXPECT_EQ(t->getDb(), nullptr);
    for (Table* t : cdm.getTables()) EXPECT_EQ(t->getDb(), &cdm);

    // Every table-to-table map joins a source and a CDM table, and each finds the other through it.
    ASSERT_EQ(etl.getTableToTableMaps().size(), expected.tableToTableMaps);
    // Each table-to-table map must join a table from the source list with a table whose database
    // is the CDM one.
    for (ETL::TableMap* map : etl.getTableToTableMaps()) {
        ASSERT_NE(map->getSourceItem(), nullptr);
        ASSERT_NE(map->getCdmItem(), nullptr);
        EXPECT_NE(std::find(source.getTables().begin(), source.getTables().end(), map->getSourceItem()),
                  source.getTables().end());
        EXPECT_EQ(map->getCdmItem()->getDb(), &cdm);
        // The table-to-table section comes first, so its map is the first between the two.
        EXPECT_EQ(map->getSourceItem()->getMapTo(map->getCdmItem()), map);
        EXPECT_EQ(map->getCdmItem()->getMapTo(map->getSourceItem()), map);
    }

    // In the real documents, every key finds its list, so none is left pending.
    EXPECT_EQ(etl.getTableMapToFieldToFieldMaps().size(), expected.pairs);
    EXPECT_TRUE(etl.getPendingKeyMaps().empty());
    std::size_t keyMapsWithNullItem = 0;
    // A key map whose item was defined out of the reader's sight keeps a null end.
    for (auto const& [key, list] : etl.getTableMapToFieldToFieldMaps()) {
        if (key->getSourceItem() == nullptr || key->getCdmItem() == nullptr) ++keyMapsWithNullItem;
    }
    EXPECT_EQ(keyMapsWithNullItem, expected.keyMapsWithNullItem);

    // Field maps of every key, flattened.
    std::vector<ETL::FieldMap*> fieldMaps = allFieldMaps(etl);
    EXPECT_EQ(fieldMaps.size(), expected.fieldMaps);
    std::size_t withLogic = 0;
    // The source end's table has no database, while the CDM end's table has the CDM database.
    for (ETL::FieldMap* map : fieldMaps) {
        ASSERT_NE(map->getSourceItem(), nullptr);
        ASSERT_NE(map->getCdmItem(), nullptr);
        EXPECT_EQ(map->getSourceItem()->getTable()->getDb(), nullptr);
        EXPECT_EQ(map->getCdmItem()->getTable()->getDb(), &cdm);
        if (!map->getLogic().empty()) ++withLogic;
    }
    EXPECT_EQ(withLogic, expected.fieldMapsWithLogic);
    // Reading alone never fills the stem-table list.
    EXPECT_TRUE(etl.getStemTables().empty());
}

// One run per fixture, each with its expected counts.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealDocuments,
    ::testing::Values(
        RealDocument{"tutorial_etl_design.json.gz", "CDMV5.4", 2, 271, 29, 371, 20, 21, 352, 0,
                     {{ValueType::String, 31}, {ValueType::Integer, 91}, {ValueType::Float, 5}, {ValueType::Empty, 144}},
                     {{ValueType::String, 89}, {ValueType::Integer, 201}, {ValueType::Float, 22}, {ValueType::Date, 59}},
                     259, 41, 41, 352, 0},
        RealDocument{"etl_specs_sample.json.gz", "CDMV5.3.1", 18, 249, 29, 346, 7, 40, 57, 7,
                     {{ValueType::String, 151}, {ValueType::Integer, 55}, {ValueType::Float, 29}, {ValueType::Date, 8},
                      {ValueType::Empty, 6}},
                     // VARCHAR(50), CLOB, NVARCHAR and the like are no type words.
                     {{ValueType::Integer, 184}, {ValueType::Float, 20}, {ValueType::Date, 55}, {ValueType::Unknown, 87}},
                     142, 39, 28, 57, 8}),
    [](::testing::TestParamInfo<RealDocument> const& info) {
        // The test name is the file name up to its first dot.
        return info.param.file.substr(0, info.param.file.find('.'));
    });

// The field-map logic must come out byte for byte, multibyte quote characters and " \n" breaks
// included, keyed by CDM field name.
TEST(RealDocument, FreeTextLogicIsKeptVerbatim) {
    MORVANE_REQUIRE_FIXTURES();
    std::string path = std::string(MORVANE_FIXTURES_DIR) + "/riah/etl_specs_sample.json.gz";
    ETL etl;
    parseETL(path.c_str(), etl);
    // cdm field name -> logic text of its field map, as the JSON holds it (‘ ’ are UTF-8).
    std::map<std::string, std::string> expected = {
        {"person_id",
         "Map by mapping person.person_source_value to patient. Find person.person_id by mapping "
         "encouters.patient to person.person_source_value."},
        {"observation_period_start_date", "min(start) group by patient \nTake the earliest START per patient"},
        {"observation_period_end_date", "max(stop) group by patient \nTake the latest STOP per patient"},
        {"visit_occurrence_id", "Lookup visit_occurrence_id using encounter"},
        {"gender_concept_id",
         "When gender = \xe2\x80\x98M\xe2\x80\x99 then set gender_concept_id to 8507, \nwhen gender = "
         "\xe2\x80\x98""F\xe2\x80\x99 then set to 8532"},
        {"race_concept_id",
         "When race = \xe2\x80\x98WHITE\xe2\x80\x99 then set as 8527, \nwhen race = \xe2\x80\x98"
         "BLACK\xe2\x80\x99 then set as 8516, \nwhen race = \xe2\x80\x98""ASIAN\xe2\x80\x99 then set as 8515, "
         "\notherwise set as 0"},
        {"visit_concept_id",
         "When encounterclass is \xe2\x80\x98""emergency\xe2\x80\x99 or \xe2\x80\x98urgentcare\xe2\x80\x99 then "
         "set to 9203. \nWhen encounterclass is \xe2\x80\x98""ambulatory\xe2\x80\x99, \xe2\x80\x98wellness\xe2\x80"
         "\x99, or \xe2\x80\x98outpatient\xe2\x80\x99 then set to 9202. \nWhen encounterclass is \xe2\x80\x98"
         "inpatient\xe2\x80\x99 then set to 9201. \nOtherwise set to 0."},
    };
    std::map<std::string, std::string> found;
    for (ETL::FieldMap* map : allFieldMaps(etl)) {
        // Only field maps with logic are kept. A second map to the same CDM field name would
        // overwrite the first.
        if (!map->getLogic().empty()) found[map->getCdmItem()->getName()] = map->getLogic();
    }
    EXPECT_EQ(found, expected);

    // The logic also reaches the fields through their maps lists.
    Table* period = tableNamed(etl.getCdmDb(), "observation_period");
    ASSERT_NE(period, nullptr);
    Field const* start = nullptr;
    // The last field with that name wins. The assert below only needs one.
    for (Field* f : period->getFields()) {
        if (f->getName() == "observation_period_start_date") start = f;
    }
    ASSERT_NE(start, nullptr);
    // The one field map of this field carries the same logic. Its source field is the one named
    // "start".
    ASSERT_EQ(start->getMaps().size(), 1u);
    EXPECT_EQ(start->getMaps()[0]->getLogic(), expected["observation_period_start_date"]);
    EXPECT_EQ(start->getMaps()[0]->getSourceItem()->getName(), "start");
}

// A table defined inline in a key map points to the CDM database but is missing from its table
// list.
TEST(RealDocument, InlineStemTableBelongsToNoDatabase) {
    MORVANE_REQUIRE_FIXTURES();
    std::string path = std::string(MORVANE_FIXTURES_DIR) + "/riah/etl_specs_sample.json.gz";
    ETL etl;
    parseETL(path.c_str(), etl);
    // The second key map defines the CDM stem table inline; later key maps refer to it.
    Table* stem = nullptr;
    std::size_t refsToStem = 0;
    // Every key whose CDM item is named stem_table must hold the same object, so the inline
    // definition and the later references resolve to one table.
    for (auto const& [key, list] : etl.getTableMapToFieldToFieldMaps()) {
        Table* cdmItem = key->getCdmItem();
        if (cdmItem != nullptr && cdmItem->getName() == "stem_table") {
            EXPECT_TRUE(stem == nullptr || stem == cdmItem);
            stem = cdmItem;
            ++refsToStem;
        }
    }
    ASSERT_NE(stem, nullptr);
    // The defining key plus the 18 that refer to it.
    EXPECT_EQ(refsToStem, 19u);
    // The inline table never joins the CDM table list...
    EXPECT_EQ(tableNamed(etl.getCdmDb(), "stem_table"), nullptr);
    // ...yet its db reference resolves to the CDM database.
    EXPECT_EQ(stem->getDb(), &etl.getCdmDb());
    // The defining map does not register itself; the 18 that refer to it do.
    EXPECT_EQ(stem->getMaps().size(), 18u);
    // Its field list holds one field object and 44 reference objects, each read as a field.
    EXPECT_EQ(stem->getFields().size(), 45u);
}

// --- Small documents: references, ids and inline items ---------------------------------------

TEST_F(EtlReader, CdmDbBeforeSourceDbGivesTheSameModel) {
    // ids 1 to 3 are the source database, its table and its field, and ids 4 to 6 the same for the
    // CDM side. The table map refers to tables 2 and 5.
    std::string sourceDb = R"("sourceDb": {"@id": 1, "dbName": "src", "tables": {"@items": [
        {"@id": 2, "name": "patients", "db": {"@ref": 1}, "fields": {"@items": [{"@id": 3, "name": "id", "table": {"@ref": 2}}]}}]}})";
    std::string cdmDb = R"("cdmDb": {"@id": 4, "dbName": "cdm", "tables": {"@items": [
        {"@id": 5, "name": "person", "db": {"@ref": 4}, "fields": {"@items": [{"@id": 6, "name": "person_id", "table": {"@ref": 5}}]}}]}})";
    std::string maps = R"("tableToTableMaps": {"@items": [{"sourceItem": {"@ref": 2}, "cdmItem": {"@ref": 5}, "logic": "L"}]})";
    // The two database sections in either order, each followed by the map section, must give the
    // same links.
    for (std::string const& doc :
         {"{" + sourceDb + "," + cdmDb + "," + maps + "}", "{" + cdmDb + "," + sourceDb + "," + maps + "}"}) {
        auto etl = load(doc);
        ASSERT_EQ(etl->getSourceDb().getTables().size(), 1u);
        ASSERT_EQ(etl->getCdmDb().getTables().size(), 1u);
        Table* patients = etl->getSourceDb().getTables()[0];
        Table* person = etl->getCdmDb().getTables()[0];
        EXPECT_EQ(etl->getSourceDb().getName(), "src");
        EXPECT_EQ(etl->getCdmDb().getName(), "cdm");
        EXPECT_EQ(patients->getDb(), &etl->getSourceDb());
        EXPECT_EQ(person->getDb(), &etl->getCdmDb());
        EXPECT_EQ(person->getFields()[0]->getTable(), person);
        ASSERT_EQ(etl->getTableToTableMaps().size(), 1u);
        ETL::TableMap* map = etl->getTableToTableMaps()[0];
        EXPECT_EQ(map->getSourceItem(), patients);
        EXPECT_EQ(map->getCdmItem(), person);
        EXPECT_EQ(map->getLogic(), "L");
        EXPECT_EQ(patients->getMapTo(person), map);
        EXPECT_EQ(person->getMapTo(patients), map);
        // getMapTo finds only a map between the two given tables. person has no map to itself.
        EXPECT_EQ(person->getMapTo(person), nullptr);
    }
}

TEST_F(EtlReader, ForwardReferencesStayNullAndDuplicateIdsResolveToTheLatest) {
    // The map section comes first, so 10 and 20 are not yet defined and stay null. Id 30 is
    // defined once in each database, and the key map refers to it only after both definitions.
    auto etl = load(R"({
      "tableToTableMaps": {"@items": [{"sourceItem": {"@ref": 10}, "cdmItem": {"@ref": 20}}]},
      "sourceDb": {"tables": {"@items": [{"@id": 10, "name": "first"}, {"@id": 30, "name": "a"}]}},
      "cdmDb": {"tables": {"@items": [{"@id": 20, "name": "person"}, {"@id": 30, "name": "b"}]}},
      "tableMapToFieldToFieldMaps": {
        "@keys": [{"sourceItem": {"@ref": 10}, "cdmItem": {"@ref": 30}}],
        "@items": [{"@items": []}]}
    })");
    ASSERT_EQ(etl->getTableToTableMaps().size(), 1u);
    ETL::TableMap* early = etl->getTableToTableMaps()[0];
    EXPECT_EQ(early->getSourceItem(), nullptr);
    EXPECT_EQ(early->getCdmItem(), nullptr);
    // Tables in document order: first and a in the source, person and b in the CDM.
    Table* first = etl->getSourceDb().getTables()[0];
    Table* a = etl->getSourceDb().getTables()[1];
    Table* person = etl->getCdmDb().getTables()[0];
    Table* b = etl->getCdmDb().getTables()[1];
    // The early map is in no table's maps list.
    EXPECT_EQ(person->getMaps().size(), 0u);
    EXPECT_EQ(a->getMaps().size(), 0u);
    // first's only entry is the later key map, not the early map that could not resolve it.
    ASSERT_EQ(first->getMaps().size(), 1u);

    // 30 was registered twice: the later registration (b) wins.
    ASSERT_EQ(etl->getTableMapToFieldToFieldMaps().size(), 1u);
    // The only key of the field-map section.
    ETL::TableMap* key = etl->getTableMapToFieldToFieldMaps().begin()->first;
    EXPECT_EQ(key->getSourceItem(), first);
    EXPECT_EQ(key->getCdmItem(), b);
    ASSERT_EQ(b->getMaps().size(), 1u);
    EXPECT_EQ(b->getMaps()[0], key);
    EXPECT_EQ(first->getMapTo(b), key);
}

TEST_F(EtlReader, ReferencesToObjectsOfAnotherClassAreNull) {
    // Ids: 1 is the database, 2 table t, 3 field f, 4 field g, 5 table u. Each reference below
    // names an id of the wrong kind, except g's table and the field map's CDM item.
    auto etl = load(R"({
      "sourceDb": {"@id": 1, "tables": {"@items": [
        {"@id": 2, "name": "t", "db": {"@ref": 3}, "fields": {"@items": [
          {"@id": 3, "name": "f", "table": {"@ref": 1}},
          {"@id": 4, "name": "g", "table": {"@ref": 2}}]}},
        {"@id": 5, "name": "u", "db": {"@ref": 2}}]}},
      "tableToTableMaps": {"@items": [{"sourceItem": {"@ref": 3}, "cdmItem": {"@ref": 1}}]},
      "tableMapToFieldToFieldMaps": {
        "@keys": [{"sourceItem": {"@ref": 2}, "cdmItem": {"@ref": 2}}],
        "@items": [{"@items": [{"sourceItem": {"@ref": 2}, "cdmItem": {"@ref": 4}}]}]}
    })");
    // Both tables are read even though their db references fail.
    Table* t = etl->getSourceDb().getTables()[0];
    Table* u = etl->getSourceDb().getTables()[1];
    EXPECT_EQ(t->getDb(), nullptr);  // 3 is a field
    EXPECT_EQ(u->getDb(), nullptr);  // 2 is a table
    EXPECT_EQ(t->getFields()[0]->getTable(), nullptr);  // 1 is a database
    EXPECT_EQ(t->getFields()[0]->getAbstractTable(), nullptr);
    EXPECT_EQ(t->getFields()[1]->getTable(), t);
    EXPECT_EQ(t->getFields()[1]->getAbstractTable(), static_cast<AbstractTable*>(t));

    // Source 3 is a field and CDM 1 a database, so neither end resolves.
    ETL::TableMap* tableMap = etl->getTableToTableMaps()[0];
    EXPECT_EQ(tableMap->getSourceItem(), nullptr);  // a field where a table is expected
    EXPECT_EQ(tableMap->getCdmItem(), nullptr);

    // A map whose source and CDM item are the same table is found by getMapTo(this).
    ETL::TableMap* key = etl->getTableMapToFieldToFieldMaps().begin()->first;
    // The key map names t at both ends.
    EXPECT_EQ(t->getMapTo(t), key);
    ETL::FieldMap* fieldMap = etl->getTableMapToFieldToFieldMaps().begin()->second->at(0);
    EXPECT_EQ(fieldMap->getSourceItem(), nullptr);  // a table where a field is expected
    EXPECT_EQ(fieldMap->getCdmItem(), t->getFields()[1]);
    // The field map is registered with g from its CDM end only, since its source end is null.
    EXPECT_EQ(t->getFields()[1]->getMaps().size(), 1u);
}

TEST_F(EtlReader, InlineItemsAreDefinedAtFirstUse) {
    // The table "x" is defined inline as the CDM item of the first map and referenced by id 7
    // afterwards. A second inline table puts its "@id" after "name". An inline field is defined as
    // a field map's source.
    auto etl = load(R"({
      "sourceDb": {"tables": {"@items": [{"@id": 1, "name": "s"}]}},
      "tableToTableMaps": {"@items": [
        {"sourceItem": {"@ref": 1}, "cdmItem": {"@id": 7, "@type": "Table", "name": "x", "rowsCheckedCount": 12,
                                                  "fields": {"@items": [{"@id": 8, "name": "xf", "table": {"@ref": 7}}]}},
         "logic": "after"},
        {"sourceItem": {"name": "lost", "@id": 9, "rowsCheckedCount": 4}, "cdmItem": {"@ref": 7}}]},
      "tableMapToFieldToFieldMaps": {
        "@keys": [{"sourceItem": {"@ref": 9}, "cdmItem": {"@ref": 7}}],
        "@items": [{"@items": [{"sourceItem": {"@id": 11, "name": "inlineField", "type": "integer"},
                                "cdmItem": {"@ref": 8}}]}]}
    })");
    ASSERT_EQ(etl->getTableToTableMaps().size(), 2u);
    ETL::TableMap* first = etl->getTableToTableMaps()[0];
    ETL::TableMap* second = etl->getTableToTableMaps()[1];
    // The first map's CDM item is the inline table x.
    Table* x = first->getCdmItem();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->getName(), "x");
    EXPECT_EQ(x->getRowsChecked(), 12);
    ASSERT_EQ(x->getFields().size(), 1u);
    EXPECT_EQ(x->getFields()[0]->getTable(), x);
    // The inline table has no database and is not added to the CDM table list.
    EXPECT_EQ(x->getDb(), nullptr);
    EXPECT_TRUE(etl->getCdmDb().getTables().empty());
    // The map's own keys after the inline object still reach the map.
    EXPECT_EQ(first->getLogic(), "after");

    // Registered under 7: the later references resolve to it and register their maps; the
    // defining map does not.
    EXPECT_EQ(second->getCdmItem(), x);
    ASSERT_EQ(x->getMaps().size(), 2u);
    EXPECT_EQ(x->getMaps()[0], second);

    // An inline item whose "@id" is not its first key loses the keys before it.
    Table* lost = second->getSourceItem();
    // The second map's source item is the inline table whose "@id" came after its "name".
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->getName(), "");
    EXPECT_EQ(lost->getRowsChecked(), 4);
    ETL::TableMap* key = etl->getTableMapToFieldToFieldMaps().begin()->first;
    EXPECT_EQ(key->getSourceItem(), lost);
    EXPECT_EQ(x->getMaps()[1], key);

    // Inline fields work the same way in field maps.
    ETL::FieldMap* fieldMap = etl->getTableMapToFieldToFieldMaps().begin()->second->at(0);
    ASSERT_NE(fieldMap->getSourceItem(), nullptr);
    EXPECT_EQ(fieldMap->getSourceItem()->getName(), "inlineField");
    EXPECT_EQ(fieldMap->getSourceItem()->getType(), ValueType::Integer);
    // An inline field is not registered by the field map that defines it.
    EXPECT_TRUE(fieldMap->getSourceItem()->getMaps().empty());
    EXPECT_EQ(fieldMap->getCdmItem(), x->getFields()[0]);
}

TEST_F(EtlReader, EveryIntegerKeyOfAReferenceObjectRegistersTheMap) {
    // The table map carries extra "@id" and "@ref" keys of its own, and the sourceItem reference
    // has an extra integer key.
    auto etl = load(R"({
      "sourceDb": {"tables": {"@items": [{"@id": 1, "name": "s"}, {"@id": 2, "name": "c"}]}},
      "tableToTableMaps": {"@items": [
        {"sourceItem": {"@ref": 1, "extra": 5}, "cdmItem": {"@ref": 2}, "@id": 3, "@ref": 1}]}
    })");
    Table* s = etl->getSourceDb().getTables()[0];
    Table* c = etl->getSourceDb().getTables()[1];
    ETL::TableMap* map = etl->getTableToTableMaps()[0];
    EXPECT_EQ(map->getSourceItem(), s);
    EXPECT_EQ(map->getCdmItem(), c);
    // s holds the same map twice and c once. A repeated registration of one map is not merged.
    ASSERT_EQ(s->getMaps().size(), 2u);
    EXPECT_EQ(s->getMaps()[0], map);
    EXPECT_EQ(s->getMaps()[1], map);
    EXPECT_EQ(c->getMaps().size(), 1u);
}

// --- Field-map section pairing ---------------------------------------------------------------

TEST_F(EtlReader, KeysPairWithItemsInDocumentOrder) {
    // The keys include a bare integer and a null. The items include a string, and an object with
    // no "@items" list.
    auto etl = load(R"({
      "sourceDb": {"tables": {"@items": [{"@id": 1, "name": "a"}, {"@id": 2, "name": "b"}, {"@id": 3, "name": "c"}]}},
      "tableMapToFieldToFieldMaps": {"@type": "java.util.HashMap",
        "@keys": [{"sourceItem": {"@ref": 1}}, {"sourceItem": {"@ref": 2}}, 17, null, {"sourceItem": {"@ref": 3}}],
        "@items": [{"@type": "java.util.ArrayList", "@items": [{"logic": "a1"}, {"logic": "a2"}]},
                   "not an object",
                   {"@type": "java.util.ArrayList"}]}
    })");
    Table* a = etl->getSourceDb().getTables()[0];
    Table* b = etl->getSourceDb().getTables()[1];
    Table* c = etl->getSourceDb().getTables()[2];
    // Object keys pair with object items in order, skipping the rest: a takes the first list, b
    // the list-less third item, and c is left without a partner.
    auto const& pairs = etl->getTableMapToFieldToFieldMaps();
    ASSERT_EQ(pairs.size(), 2u);
    std::map<Table*, std::vector<std::string>> logicByKeySource;
    for (auto const& [key, list] : pairs) {
        for (ETL::FieldMap* m : *list) logicByKeySource[key->getSourceItem()].push_back(m->getLogic());
        // This subscript creates an empty entry for a key whose list is empty, so b appears in the
        // result.
        logicByKeySource[key->getSourceItem()];
    }
    EXPECT_EQ(logicByKeySource, (std::map<Table*, std::vector<std::string>>{{a, {"a1", "a2"}}, {b, {}}}));
    // The third key stays unpaired but alive: its table still lists it.
    ASSERT_EQ(etl->getPendingKeyMaps().size(), 1u);
    // The unpaired key map stays pending, and its table still lists it.
    EXPECT_EQ(etl->getPendingKeyMaps()[0]->getSourceItem(), c);
    ASSERT_EQ(c->getMaps().size(), 1u);
    EXPECT_EQ(c->getMaps()[0], etl->getPendingKeyMaps()[0]);
}

TEST_F(EtlReader, ItemsBeforeKeysArePairedWithNothing) {
    // Both lists come before any key, so they have nothing to pair with and are dropped. Both keys
    // then wait unpaired.
    auto etl = load(R"({
      "sourceDb": {"tables": {"@items": [{"@id": 1, "name": "a"}]}},
      "tableMapToFieldToFieldMaps": {
        "@items": [{"@items": [{"logic": "x"}]}, {"@items": [{"logic": "y"}]}],
        "@keys": [{"sourceItem": {"@ref": 1}}, {"sourceItem": {"@ref": 1}}]}
    })");
    // No pairs at all, while both keys stay pending and registered with table a.
    EXPECT_TRUE(etl->getTableMapToFieldToFieldMaps().empty());
    EXPECT_EQ(etl->getPendingKeyMaps().size(), 2u);
    EXPECT_EQ(etl->getSourceDb().getTables()[0]->getMaps().size(), 2u);
}

// --- Ignored content -------------------------------------------------------------------------

TEST_F(EtlReader, TypeWrappersUnknownKeysAndMisplacedValuesAreIgnored) {
    // The document holds "@type" wrappers, an unknown key with a decoy sourceDb, non-object array
    // elements, unknown keys, a wrapped maxLength, a string "isStem" and a "logic" key inside
    // extraFieldToValue. All of these must be skipped.
    auto etl = load(R"({
      "@type": "org.ohdsi.rabbitInAHat.dataModel.ETL",
      "unknown": {"sourceDb": {"dbName": "not this"}, "deep": [[[{"@id": 1}]]]},
      "sourceDb": {"@type": "Database", "dbName": "src", "conceptIdHintsVocabularyVersion": null,
        "name": "ignored", "tables": {"@type": "java.util.ArrayList", "dbName": "ignored too", "@items": [
          null, 3, "x", [{"name": "array element"}],
          {"@id": 1, "@type": "org.ohdsi.rabbitInAHat.dataModel.Table", "db": null, "name": "t",
           "rowCount": -1, "rowsCheckedCount": 100, "description": "",
           "fields": {"@type": "java.util.ArrayList", "@items": [
             {"@id": 2, "@type": "org.ohdsi.rabbitInAHat.dataModel.Field", "table": {"@ref": 1, "name": "no"},
              "name": "f", "valueCounts": {"valueCounts": [{"name": "n", "type": "integer"}], "totalFrequency": 0},
              "isNullable": true, "type": "INT", "maxLength": {"@type": "java.lang.Integer", "value": 7},
              "isStem": "true", "fractionEmpty": 0.0, "conceptIdHints": null}]}}]}},
      "tableToTableMaps": {"@type": "java.util.ArrayList", "@items": [
        {"@type": "ItemToItemMap", "sourceItem": {"@ref": 1}, "cdmItem": null,
         "extraFieldToValue": {"@type": "java.util.HashMap", "logic": "not this"}, "comment": "", "logic": "kept",
         "isCompleted": false}]}
    })");
    EXPECT_EQ(etl->getSourceDb().getName(), "src");
    ASSERT_EQ(etl->getSourceDb().getTables().size(), 1u);
    Table* t = etl->getSourceDb().getTables()[0];
    EXPECT_EQ(t->getName(), "t");
    // "db": null leaves the table without a database.
    EXPECT_EQ(t->getDb(), nullptr);
    EXPECT_EQ(t->getRowsChecked(), 100);
    ASSERT_EQ(t->getFields().size(), 1u);
    Field* f = t->getFields()[0];
    EXPECT_EQ(f->getName(), "f");
    EXPECT_EQ(f->getTable(), t);
    EXPECT_EQ(f->getType(), ValueType::Integer);
    EXPECT_TRUE(f->isNullable());
    // The string "true" does not set isStem, and a wrapped object does not set maxLength.
    EXPECT_FALSE(f->isStem());
    EXPECT_EQ(f->getMaxLength(), 0);
    ASSERT_EQ(etl->getTableToTableMaps().size(), 1u);
    // Only the map's own "logic" counts. The one inside extraFieldToValue is ignored.
    EXPECT_EQ(etl->getTableToTableMaps()[0]->getLogic(), "kept");
    EXPECT_EQ(etl->getTableToTableMaps()[0]->getSourceItem(), t);
    // A null cdmItem leaves that end null.
    EXPECT_EQ(etl->getTableToTableMaps()[0]->getCdmItem(), nullptr);
    EXPECT_TRUE(etl->getCdmDb().getTables().empty());
}

TEST_F(EtlReader, OnlyPlainIntegersCountAsIntegers) {
    // Only a plain JSON integer sets maxLength. Anything else leaves the default 0.
    struct Case {
        std::string maxLength;
        int expected;
    };
    // An integer that fits in 64 signed bits keeps its low 32 bits. A larger one is ignored.
    std::vector<Case> cases = {
        {"255", 255},
        {"-1", -1},
        {"255.0", 0},
        {"2.55e2", 0},
        {"\"255\"", 0},
        {"true", 0},
        {"4294967301", 5},                    // 2^32 + 5 keeps its low 32 bits
        {"9223372036854775807", -1},          // INT64_MAX, low 32 bits
        {"18446744073709551615", 0},          // above the signed range
        {"99999999999999999999999", 0},       // beyond 64 bits
    };
    for (Case const& c : cases) {
        // One document per row, differing only in the maxLength value.
        auto etl = load(R"({"sourceDb": {"tables": {"@items": [{"name": "t", "fields": {"@items": [{"maxLength": )" +
                        c.maxLength + "}]}}]}}}");
        EXPECT_EQ(etl->getSourceDb().getTables()[0]->getFields()[0]->getMaxLength(), c.expected) << c.maxLength;
    }
}

TEST_F(EtlReader, EmptyOrNonObjectRootGivesAnEmptyModel) {
    // A root that is not an object gives an empty model, whether it is empty, an array, a string
    // or a number, and with or without surrounding blanks.
    for (std::string doc : {"{}", "[]", "[{\"sourceDb\": {\"dbName\": \"x\"}}]", "\"text\"", "42", "  {}  \n\n"}) {
        auto etl = load(doc);
        EXPECT_TRUE(etl->getSourceDb().getTables().empty()) << doc;
        EXPECT_EQ(etl->getSourceDb().getName(), "") << doc;
        EXPECT_TRUE(etl->getTableToTableMaps().empty()) << doc;
    }
}

// --- Dedup decision --------------------------------------------------------------------------

TEST_F(EtlReader, DedupFlagFromProfiledRowsAndDistinctValues) {
    // The dedup flag is decided each time the field's uniqueCount arrives, using the table's
    // rowsCheckedCount.
    struct Case {
        std::string fieldKeys;  // keys of the field object after "table"
        bool dedup;
    };
    // rowsCheckedCount 5000: the flag is set when 5000 * 100 / uniqueCount > 1000.
    std::vector<Case> cases = {
        {R"("uniqueCount": 400)", true},     // 1250
        {R"("uniqueCount": 499)", true},     // 1002
        {R"("uniqueCount": 500)", false},    // 1000
        {R"("uniqueCount": 5000)", false},
        {R"("uniqueCount": 0)", false},
        {R"("uniqueCount": 400, "uniqueCount": 500)", false},  // set, then cleared
        {R"("uniqueCount": 400, "uniqueCount": 0)", true},     // 0 leaves it as it was
        {R"("uniqueCount": -400)", false},
        {R"("uniqueCount": 400.0)", false},
    };
    for (Case const& c : cases) {
        // The table's rowsCheckedCount comes before the field, so it is known when uniqueCount
        // arrives.
        auto etl = load(R"({"sourceDb": {"tables": {"@items": [{"@id": 1, "name": "t", "rowsCheckedCount": 5000,
            "fields": {"@items": [{"name": "f", "table": {"@ref": 1}, )" +
                        c.fieldKeys + "}]}}]}}}");
        EXPECT_EQ(etl->getSourceDb().getTables()[0]->getFields()[0]->mustUseDedupCache(), c.dedup) << c.fieldKeys;
    }

    // Without the field's table (or before it is known) nothing is decided; a huge row count does
    // not overflow (100 times it is beyond 64 bits).
    auto etl = load(R"({"sourceDb": {"tables": {"@items": [
        {"@id": 1, "name": "t", "rowsCheckedCount": 5000, "fields": {"@items": [
          {"name": "early", "uniqueCount": 1, "table": {"@ref": 1}},
          {"name": "none", "uniqueCount": 1}]}},
        {"@id": 2, "name": "big", "rowsCheckedCount": 9223372036854775807, "fields": {"@items": [
          {"name": "huge", "table": {"@ref": 2}, "uniqueCount": 1000}]}}]}}})");
    Table* t = etl->getSourceDb().getTables()[0];
    EXPECT_FALSE(t->getFields()[0]->mustUseDedupCache());
    EXPECT_FALSE(t->getFields()[1]->mustUseDedupCache());
    // "early" sees its uniqueCount before its table reference, and "none" has no table, so neither
    // is flagged. The row count near INT64_MAX still sets the flag.
    EXPECT_TRUE(etl->getSourceDb().getTables()[1]->getFields()[0]->mustUseDedupCache());
}

// --- Type words and directives through the reader --------------------------------------------

TEST_F(EtlReader, TypeWordsAndCommentDirectives) {
    // Type words and comment directives reach the model through the reader. The table has two
    // "comment" keys, one before and one after "fields".
    auto etl = load(R"J({"cdmDb": {"tables": {"@items": [
      {"@id": 1, "name": "note", "comment": "field: note_source_value \nlogic: Join(a)",
       "fields": {"@items": [
         {"name": "a", "type": "Character Varying", "comment": "logic: Copy(x)\nguarantee_length: 255\r"},
         {"name": "b", "type": "timestamp", "comment": "Logic: no"},
         {"name": "c", "type": "varchar(255)"},
         {"name": "d", "type": ""},
         {"name": "e"}]},
       "comment": "logic:B"}]}}})J");
    // The first comment's extra field is added before the document's fields.
    Table* note = etl->getCdmDb().getTables()[0];
    // The second comment replaces the logic; the extra field of the first stays, before the
    // document's fields since that comment came first.
    EXPECT_EQ(note->getLogic(), "B\n");
    // One virtual field plus the five document fields.
    ASSERT_EQ(note->getFields().size(), 6u);
    EXPECT_EQ(note->getFields()[0]->getName(), "note_source_value");
    EXPECT_TRUE(note->getFields()[0]->isVirtual());
    EXPECT_EQ(note->getFields()[0]->getType(), ValueType::String);
    std::vector<ValueType> types;
    for (Field* f : note->getFields()) types.push_back(f->getType());
    // Word type rules: "timestamp", "varchar(255)", an empty word and a missing "type" all give
    // Unknown.
    EXPECT_EQ(types, (std::vector<ValueType>{ValueType::String, ValueType::String, ValueType::Unknown,
                                             ValueType::Unknown, ValueType::Unknown, ValueType::Unknown}));
    // The leading space after "logic:" is kept, and '\r' after the guarantee length is ignored.
    EXPECT_EQ(note->getFields()[1]->getLogic(), " Copy(x)\n");
    EXPECT_EQ(note->getFields()[1]->getGuaranteeLength(), 255);
    // A capitalised "Logic:" gives no logic.
    EXPECT_EQ(note->getFields()[2]->getLogic(), "");
}

// A bad guarantee_length stops the read with a message giving line and column, field and table
// names, and the text that was found.
TEST_F(EtlReader, BadGuaranteeLengthNamesTheTableFieldAndPlace) {
    struct Case {
        std::string fieldObject;
        std::string expected;
    };
    // The second and third rows report the same place, though the third comment is over 200000
    // bytes and ends in a later chunk. The place is therefore taken near the start of the comment,
    // not at its end.
    std::vector<Case> cases = {
        {R"({"name": "year_of_birth", "table": {"@ref": 1}, "comment": "guarantee_length: x"})",
         ":3:54: field `year_of_birth' of table `person': \"guarantee_length:\" must be followed by a whole number, "
         "found \" x\"\n"},
        // Without a "table" reference the enclosing table is named.
        {R"({"name": "year_of_birth", "comment": "logic:A\nguarantee_length: 99999999999"})",
         ":3:32: field `year_of_birth' of table `person': \"guarantee_length:\" number is out of range, found \" "
         "99999999999\"\n"},
        // A comment longer than a read chunk: its key lies in an earlier chunk than its end.
        {R"({"name": "year_of_birth", "comment": ")" + std::string(200000, 'a') + R"(\nguarantee_length: bad"})",
         ":3:32: field `year_of_birth' of table `person': \"guarantee_length:\" must be followed by a whole number, "
         "found \" bad\"\n"},
    };
    for (Case const& c : cases) {
        std::string path = writeDocument(
            "{\"cdmDb\": {\"tables\": {\"@items\": [\n  {\"@id\": 1, \"name\": \"person\", \"fields\": {\"@items\": [\n    " +
            c.fieldObject + "]}}]}}}");
        std::string error = errorOf(path);
        // The full text: heading, "- ", path, then place and message.
        EXPECT_EQ(error, kHeading + ("- " + path) + c.expected);
    }
}

// --- Chunks ----------------------------------------------------------------------------------

// The reader hands the parser 64 KiB chunks; keys and strings that straddle a chunk end must come
// out whole.
TEST_F(EtlReader, KeysAndStringsSplitAcrossChunksAreReadWhole) {
    // The reader's chunk size, as the comment above states.
    constexpr std::size_t chunk = 64 * 1024;
    std::string const head = "{\"sourceDb\": {";
    std::string const tail = "\"dbName\": \"database-name\", \"tables\": {\"@items\": [{\"name\": \"t\", "
                             "\"rowsCheckedCount\": 123456789}]}}}";
    // Shift the boundary through every byte of the tail.
    for (std::size_t shift = 0; shift < tail.size(); ++shift) {
        // The padding puts the chunk end exactly shift bytes into tail. For example, shift 0 makes
        // tail begin at the next chunk.
        std::size_t pad = chunk - head.size() - shift;
        // Blanks between tokens are legal JSON, so the padding changes only where the boundary
        // falls.
        auto etl = load(head + std::string(pad, ' ') + tail);
        ASSERT_EQ(etl->getSourceDb().getName(), "database-name") << shift;
        ASSERT_EQ(etl->getSourceDb().getTables().size(), 1u) << shift;
        ASSERT_EQ(etl->getSourceDb().getTables()[0]->getName(), "t") << shift;
        ASSERT_EQ(etl->getSourceDb().getTables()[0]->getRowsChecked(), 123456789) << shift;
    }

    // A logic text longer than several chunks, with escapes, arrives verbatim.
    std::string logic;
    std::string expected;
    for (int i = 0; expected.size() < 3 * chunk; ++i) {
        logic += "Copy(field_" + std::to_string(i) + ") \\\"q\\\" \\u00e9\\n";
        expected += "Copy(field_" + std::to_string(i) + ") \"q\" \xc3\xa9\n";
    }
    // One table map whose logic string spans more than three chunks.
    auto etl = load(R"({"tableToTableMaps": {"@items": [{"logic": ")" + logic + "\"}]}}");
    ASSERT_EQ(etl->getTableToTableMaps().size(), 1u);
    EXPECT_EQ(etl->getTableToTableMaps()[0]->getLogic().size(), expected.size());
    // EXPECT_TRUE with == reports a failure without printing both strings, each over 192 KiB.
    EXPECT_TRUE(etl->getTableToTableMaps()[0]->getLogic() == expected);
}

TEST_F(EtlReader, OneLineAndManyLinesGiveTheSameModel) {
    // A newline between every token. one removes them all, and both must give the same model.
    std::string many = "{\n\"sourceDb\"\n:\n{\n\"tables\"\n:\n{\n\"@items\"\n:\n[\n{\n\"@id\"\n:\n1\n,\n\"name\"\n:\n\"t\"\n,"
                       "\n\"fields\"\n:\n{\n\"@items\"\n:\n[\n{\n\"name\"\n:\n\"f\"\n,\n\"type\"\n:\n\"int\"\n,\n"
                       "\"table\"\n:\n{\n\"@ref\"\n:\n1\n}\n}\n]\n}\n}\n]\n}\n}\n}\n";
    std::string one = many;
    // Every newline here sits between tokens, so removing them still leaves valid JSON.
    one.erase(std::remove(one.begin(), one.end(), '\n'), one.end());
    for (std::string const& doc : {many, one}) {
        auto etl = load(doc);
        ASSERT_EQ(etl->getSourceDb().getTables().size(), 1u);
        Table* t = etl->getSourceDb().getTables()[0];
        ASSERT_EQ(t->getFields().size(), 1u);
        EXPECT_EQ(t->getFields()[0]->getName(), "f");
        EXPECT_EQ(t->getFields()[0]->getType(), ValueType::Integer);
        EXPECT_EQ(t->getFields()[0]->getTable(), t);
    }
}

// --- Broken input ----------------------------------------------------------------------------

TEST_F(EtlReader, MissingFileCannotBeOpened) {
    // A file that does not exist in the fresh temporary directory.
    std::string path = (dir_ / "absent.json.gz").string();
    // The error text is just this sentence, with no heading.
    EXPECT_EQ(errorOf(path), "File `" + path + "' couldn't be opened for reading");
}

// Each broken JSON document fails with the heading and one error naming file, line and column.
TEST_F(EtlReader, InvalidJsonSaysWhatAndWhere) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;  // after "- <path>"
    };
    // 31 arrays around one object is 32 levels, the greatest depth allowed.
    std::string deep32 = std::string(31, '[') + "{}" + std::string(31, ']');
    // Places are line:column from 1. The found text shows the rest of the line with quotes and
    // control bytes escaped. Comments, a trailing comma and a missing comma are all syntax errors,
    // and an empty document has no place.
    std::vector<Case> cases = {
        {"syntax", "{\n  \"sourceDb\": {\n    \"dbName\" \"x\"\n  }\n}", ":3:14: invalid JSON: syntax error (found \"\\\"x\\\"\")"},
        {"missing comma", "{\"a\": 1\n \"b\": 2}", ":2:2: invalid JSON: syntax error (found \"\\\"b\\\": 2}\")"},
        {"comment", "{\n// note\n\"a\": 1}", ":2:1: invalid JSON: syntax error (found \"// note\")"},
        {"trailing comma", "{\"a\": [1, 2,]}", ":1:13: invalid JSON: syntax error (found \"]}\")"},
        {"invalid utf-8", "{\"sourceDb\": {\"dbName\": \"ab\xff\"}}", ":1:28: invalid JSON: syntax error (found \"\\xff\\\"}}\")"},
        {"control character", "{\"a\": \"x\ty\"}", ":1:9: invalid JSON: syntax error (found \"\\x09y\\\"}\")"},
        {"too deep", std::string(33, '[') + std::string(33, ']'),
         ":1:33: invalid JSON: objects and arrays nested more than 32 levels deep (too deep) (found \"[]]]]]]]]]]]]]]]]]]]]]]]\")"},
        {"truncated", "{\n  \"sourceDb\": {\n    \"dbName\": \"x\"", ":3:18: the document ends before its root value is complete (incomplete JSON)"},
        {"truncated in string", "{\"sourceDb\": {\"dbName\": \"x", ":1:27: the document ends before its root value is complete (incomplete JSON)"},
        {"text after", "{\"a\": 1}\n\n  {\"b\": 2}", ":3:3: text after the end of the document (found \"{\\\"b\\\": 2}\")"},
        {"empty", "", ": the document is empty"},
        {"blank", "  \n ", ":2:2: the document ends before its root value is complete (incomplete JSON)"},
    };
    // Each row gets its own file, so the path in the message is that row's path.
    for (Case const& c : cases) {
        std::string path = writeDocument(c.json);
        EXPECT_EQ(errorOf(path), kHeading + ("- " + path) + c.expected + "\n") << c.name;
    }
    // 32 levels are allowed, and a much deeper document fails without exhausting the stack.
    EXPECT_EQ(errorOfDocument(deep32), "(no error)");
    // 200000 opening brackets must be refused as too deep rather than recursed into.
    std::string veryDeep(200000, '[');
    // Only the depth reason is checked, not the place.
    EXPECT_NE(errorOfDocument(veryDeep).find("(too deep)"), std::string::npos);
}

// A JSON error far into a document spanning many chunks is still placed exactly.
TEST_F(EtlReader, ErrorPositionInALongDocument) {
    // One table map per line after the first line, with a stray "?" after the last map.
    std::string doc = "{\"tableToTableMaps\": {\"@items\": [\n";
    for (int i = 0; i < 20000; ++i) doc += "  {\"logic\": \"map " + std::to_string(i) + "\"},\n";
    doc += "  {\"logic\": \"last\"} ?\n]}}";
    std::string path = writeDocument(doc);
    ETL etl;
    // etl is passed in, so its contents can be checked after the throw.
    EXPECT_EQ(errorOf(path, &etl), kHeading + ("- " + path) + ":20002:21: invalid JSON: syntax error (found \"?\")\n");
    // What was read before the error stays in the model.
    EXPECT_EQ(etl.getTableToTableMaps().size(), 20001u);
}

// Gzip failures are produced by changing the bytes of the tutorial fixture.
class BrokenGzip : public EtlReader {
protected:
    // A real document's compressed bytes, altered by `change`.
    std::string writeAltered(std::function<void(std::string&)> const& change) {
        // The compressed fixture bytes, read whole for change to alter.
        std::string bytes = morvane_test::readFile(std::string(MORVANE_FIXTURES_DIR) + "/riah/tutorial_etl_design.json.gz");
        change(bytes);
        std::filesystem::path path = dir_ / ("altered" + std::to_string(counter_++) + ".json.gz");
        morvane_test::writeFile(path, bytes);
        return path.string();
    }
};

// Each kind of damage must fail with the heading, the path and one message line.
TEST_F(BrokenGzip, NotGzipTruncatedOrDamagedDataFails) {
    MORVANE_REQUIRE_FIXTURES();
    struct Case {
        std::string name;
        std::function<void(std::string&)> change;
        std::string message;
    };
    // Rows: plain JSON, an empty file, half the file, the last 3 bytes gone, 400 bytes of deflate
    // data XORed with 0x5a, and one bit flipped in the trailer's CRC-32, whose first byte is 8
    // bytes from the end.
    std::vector<Case> cases = {
        {"plain json", [](std::string& b) { b = "{\"sourceDb\": {}}"; },
         ": not gzip-compressed data (the mapping document must be gzip-compressed JSON) (after line 1, column 1 of the "
         "decompressed text)"},
        {"empty file", [](std::string& b) { b.clear(); }, ": not gzip-compressed data"},
        {"cut in the middle", [](std::string& b) { b.resize(b.size() / 2); }, ": the compressed data ends early: the file is truncated"},
        {"cut in the trailer", [](std::string& b) { b.resize(b.size() - 3); }, "the file is truncated"},
        {"damaged deflate data", [](std::string& b) { for (std::size_t i = 1000; i < 1400; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a); },
         ": the compressed data is damaged"},
        {"wrong checksum", [](std::string& b) { b[b.size() - 8] = static_cast<char>(b[b.size() - 8] ^ 1); },
         ": the compressed data is damaged (checksum mismatch)"},
    };
    // Each row alters a fresh copy, so damage never accumulates.
    for (Case const& c : cases) {
        std::string path = writeAltered(c.change);
        std::string error = errorOf(path);
        // rfind at position 0 checks that the text starts with the heading and the path.
        EXPECT_EQ(error.rfind(kHeading + ("- " + path), 0), 0u) << c.name << "\n" << error;
        // The row's message may sit anywhere after the path.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << "\n" << error;
        // Exactly two lines: the heading and the one error line, each ending in '\n'.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << c.name << "\n" << error;
    }
}

// A truncated file reports the decompressed line reached before the data ran out.
TEST_F(BrokenGzip, TruncationSaysHowFarTheTextWasRead) {
    MORVANE_REQUIRE_FIXTURES();
    // Keep only the first half of the compressed bytes.
    std::string path = writeAltered([](std::string& b) { b.resize(b.size() / 2); });
    std::string error = errorOf(path);
    // Half the compressed file holds a good part of the document's lines.
    std::size_t at = error.find("(after line ");
    ASSERT_NE(at, std::string::npos) << error;
    // "(after line " is 12 characters, so the number starts right after it. stol stops at the
    // comma.
    long line = std::stol(error.substr(at + 12));
    // Some thousands of lines are read, but not all: the line must lie strictly between the two
    // bounds.
    EXPECT_GT(line, 10000);
    EXPECT_LT(line, 213091);
}

}  // namespace
