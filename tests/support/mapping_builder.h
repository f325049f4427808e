#pragma once
// Writes small mapping documents (gzip JSON in the Rabbit-in-a-Hat form that the program reads) for
// tests and benchmarks: source tables and CDM tables with typed fields, table-to-table maps,
// field-to-field maps with optional logic, field logic and table logic.
//
//   MappingBuilder m;
//   m.source("patients.csv", {{"id", "INT"}, {"born", "DATE"}});
//   m.cdm("person", {{"person_id", "INTEGER", false}, {"year_of_birth", "INTEGER"}});
//   m.tableMap("patients.csv", "person");
//   m.fieldMap("patients.csv", "id", "person", "person_id");
//   m.fieldMap("patients.csv", "born", "person", "year_of_birth", "YearFromDate()");
//   m.write(dir / "mapping.json.gz");
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvane_test {

class MappingBuilder {
public:
    struct Field {
        std::string name;
        std::string type;       // a type word of the document: INT, INTEGER, VARCHAR, DATE, FLOAT...
        bool nullable = true;   // CDM fields that are not nullable must be mapped or the table is skipped
        std::string logic = {}; // the field's own logic
        int guaranteeLength = 0; // a "guarantee_length:" line in the field's comment when above 0
    };

    MappingBuilder& source(const std::string& table, std::vector<Field> fields);
    MappingBuilder& cdm(const std::string& table, std::vector<Field> fields, const std::string& tableLogic = "");
    // Describes derived tables that the post-run steps fill ("observation_period", "condition_era",
    // "drug_era", "dose_era"), with the CDM's columns; the document maps nothing to them.
    MappingBuilder& derivedTables(const std::vector<std::string>& tables);
    // Sets (replaces) the logic of a CDM table or of one of its fields.
    MappingBuilder& tableLogic(const std::string& cdmTable, const std::string& logic);
    MappingBuilder& fieldLogic(const std::string& cdmTable, const std::string& field, const std::string& logic);
    // Asks for a CDM column of at least `length' characters (a "guarantee_length:" comment line).
    MappingBuilder& guaranteeLength(const std::string& cdmTable, const std::string& field, int length);
    // A table-to-table map; the logic holds its source filters.
    MappingBuilder& tableMap(const std::string& sourceTable, const std::string& cdmTable,
                             const std::string& logic = "");
    // A field-to-field map ("arrow"); its table-to-table map must have been added before.
    MappingBuilder& fieldMap(const std::string& sourceTable, const std::string& sourceField,
                             const std::string& cdmTable, const std::string& cdmField, const std::string& logic = "");

    // The uncompressed document text.
    std::string json() const;
    // Per CDM table with a table-to-table map: the header line (without its LF) of the columns the
    // document fills, those with an arrow or logic of their own, in name order.
    std::map<std::string, std::string> filledColumns() const;
    // Writes the document gzip-compressed.
    void write(const std::filesystem::path& path) const;

private:
    struct Table {
        std::string name;
        std::vector<Field> fields;
        std::string logic;
    };
    struct Arrow {
        std::string sourceField;
        std::string cdmField;
        std::string logic;
    };
    struct TableArrow {
        std::string source;
        std::string cdm;
        std::string logic;
        std::vector<Arrow> fields;
    };

    static Table* find(std::vector<Table>& tables, const std::string& name);
    static const Table& find(const std::vector<Table>& tables, const std::string& name);

    std::vector<Table> sources_;
    std::vector<Table> cdms_;
    std::vector<TableArrow> maps_;
};

}  // namespace morvane_test
