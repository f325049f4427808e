/*
 * Builds a mapping document in memory and turns it into JSON text. The builder collects source and
 * CDM tables, lets later calls edit the logic and lengths of CDM tables already added, and records
 * table maps with their field arrows. json() gives every database, table and field one running @id
 * and links them through {"@ref": id} objects, so names are resolved to ids only when the text is
 * produced. filledColumns() reads the same state to give each mapped CDM table its header of
 * filled columns, and write() stores the json() text gzip-compressed.
 */
#include "support/mapping_builder.h"

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "support/test_support.h"

namespace morvane_test {

namespace json = boost::json;

namespace {

// Logic travels in the "comment" of tables and fields, one "logic:" line per line of the text; a
// line that declares a virtual field ("field: NAME") is kept as it is.
std::string logicComment(const std::string& logic) {
    std::string comment;
    std::size_t start = 0;
    // Empty logic gives an empty comment. A trailing LF adds no extra empty line, e.g. "a\nfield:
    // x\n" becomes "logic:a\nfield: x\n".
    while (start < logic.size()) {
        std::size_t end = logic.find('\n', start);
        if (end == std::string::npos) end = logic.size();
        const std::string line = logic.substr(start, end - start);
        // rfind with position 0 is a starts-with test, so only a line beginning "field: " goes
        // unprefixed.
        comment += (line.rfind("field: ", 0) == 0 ? "" : "logic:") + line + "\n";
        start = end + 1;
    }
    return comment;
}

// Every cross-reference in the document (field to table, table to database, map ends) is written
// as this one-key object.
json::object ref(std::int64_t id) { return json::object{{"@ref", id}}; }

}  // namespace

// Returns nullptr instead of throwing so each caller can name what it looked for; with duplicate
// names the first table added wins.
MappingBuilder::Table* MappingBuilder::find(std::vector<Table>& tables, const std::string& name) {
    for (Table& t : tables)
        if (t.name == name) return &t;
    return nullptr;
}

// This const overload throws on a missing name; const callers such as filledColumns() get it.
const MappingBuilder::Table& MappingBuilder::find(const std::vector<Table>& tables, const std::string& name) {
    for (const Table& t : tables)
        if (t.name == name) return t;
    throw std::logic_error("mapping builder: no table " + name);
}

MappingBuilder& MappingBuilder::source(const std::string& table, std::vector<Field> fields) {
    // Source tables carry no table logic. The order of the calls sets their order and ids in the
    // document.
    sources_.push_back({table, std::move(fields), ""});
    return *this;
}

MappingBuilder& MappingBuilder::derivedTables(const std::vector<std::string>& tables) {
    // A third value of false marks a field not nullable; fields given only name and type stay
    // nullable by default.
    const std::map<std::string, std::vector<Field>> described = {
        {"observation_period",
         {{"observation_period_id", "INTEGER", false},
          {"person_id", "INTEGER", false},
          {"observation_period_start_date", "DATE", false},
          {"observation_period_end_date", "DATE", false},
          {"period_type_concept_id", "INTEGER", false}}},
        {"condition_era",
         {{"condition_era_id", "INTEGER", false},
          {"person_id", "INTEGER", false},
          {"condition_concept_id", "INTEGER", false},
          {"condition_era_start_date", "DATE", false},
          {"condition_era_end_date", "DATE", false},
          {"condition_occurrence_count", "INTEGER"}}},
        {"drug_era",
         {{"drug_era_id", "INTEGER", false},
          {"person_id", "INTEGER", false},
          {"drug_concept_id", "INTEGER", false},
          {"drug_era_start_date", "DATE", false},
          {"drug_era_end_date", "DATE", false},
          {"drug_exposure_count", "INTEGER"},
          {"gap_days", "INTEGER"}}},
        {"dose_era",
         {{"dose_era_id", "INTEGER", false},
          {"person_id", "INTEGER", false},
          {"drug_concept_id", "INTEGER", false},
          {"unit_concept_id", "INTEGER", false},
          {"dose_value", "FLOAT", false},
          {"dose_era_start_date", "DATE", false},
          {"dose_era_end_date", "DATE", false}}},
    };
    // at() throws std::out_of_range for a name outside this list. Each table is appended through
    // cdm() in the order given, with no table logic.
    for (const auto& table : tables) cdm(table, described.at(table));
    return *this;
}

MappingBuilder& MappingBuilder::cdm(const std::string& table, std::vector<Field> fields,
                                    const std::string& tableLogic) {
    cdms_.push_back({table, std::move(fields), tableLogic});
    return *this;
}

MappingBuilder& MappingBuilder::tableLogic(const std::string& cdmTable, const std::string& logic) {
    Table* t = find(cdms_, cdmTable);
    if (t == nullptr) throw std::logic_error("mapping builder: no CDM table " + cdmTable);
    // Replaces any logic given to cdm(); an empty string yields an empty table comment.
    t->logic = logic;
    return *this;
}

MappingBuilder& MappingBuilder::fieldLogic(const std::string& cdmTable, const std::string& field,
                                           const std::string& logic) {
    Table* t = find(cdms_, cdmTable);
    if (t == nullptr) throw std::logic_error("mapping builder: no CDM table " + cdmTable);
    // Only the first field with that name is changed.
    for (Field& f : t->fields) {
        if (f.name == field) {
            f.logic = logic;
            return *this;
        }
    }
    throw std::logic_error("mapping builder: no field " + cdmTable + "." + field);
}

MappingBuilder& MappingBuilder::guaranteeLength(const std::string& cdmTable, const std::string& field, int length) {
    Table* t = find(cdms_, cdmTable);
    if (t == nullptr) throw std::logic_error("mapping builder: no CDM table " + cdmTable);
    for (Field& f : t->fields) {
        if (f.name == field) {
            // A length of 0 or less writes no guarantee_length line in json().
            f.guaranteeLength = length;
            return *this;
        }
    }
    throw std::logic_error("mapping builder: no field " + cdmTable + "." + field);
}

MappingBuilder& MappingBuilder::tableMap(const std::string& sourceTable, const std::string& cdmTable,
                                         const std::string& logic) {
    find(sources_, sourceTable);
    find(cdms_, cdmTable);
    // The arrows start empty and fieldMap() fills them.
    maps_.push_back({sourceTable, cdmTable, logic, {}});
    return *this;
}

MappingBuilder& MappingBuilder::fieldMap(const std::string& sourceTable, const std::string& sourceField,
                                         const std::string& cdmTable, const std::string& cdmField,
                                         const std::string& logic) {
    // Arrows go to the first table map with this source and CDM pair.
    for (TableArrow& m : maps_) {
        if (m.source == sourceTable && m.cdm == cdmTable) {
            m.fields.push_back({sourceField, cdmField, logic});
            return *this;
        }
    }
    throw std::logic_error("mapping builder: add the table map " + sourceTable + " -> " + cdmTable + " first");
}

std::map<std::string, std::string> MappingBuilder::filledColumns() const {
    std::map<std::string, std::string> headers;
    for (const TableArrow& map : maps_) {
        // A CDM table reached by several maps is computed once, from all of them, by the inner
        // loop.
        if (headers.count(map.cdm) != 0) continue;
        std::set<std::string> filled;
        for (const Field& field : find(cdms_, map.cdm).fields)
            if (!field.logic.empty()) filled.insert(field.name);
        for (const TableArrow& other : maps_)
            if (other.cdm == map.cdm)
                for (const Arrow& arrow : other.fields) filled.insert(arrow.cdmField);
        std::string header;
        // The set sorts names and drops duplicates. The first element is found by address so no
        // comma leads, e.g. {"person_id", "year_of_birth"} gives "person_id,year_of_birth".
        for (const std::string& name : filled) header += (&name == &*filled.begin() ? "" : ",") + name;
        headers[map.cdm] = header;
    }
    return headers;
}

std::string MappingBuilder::json() const {
    // One counter serves both databases, so ids are unique across the document. For example, a
    // source database with one two-field table takes 1 (database), 2 (table), 3 and 4 (fields),
    // and the CDM database starts at 5.
    std::int64_t next = 1;
    std::map<std::string, std::int64_t> tableIds;                    // "s:name" / "c:name"
    std::map<std::pair<std::string, std::string>, std::int64_t> fieldIds;  // ("s:table", field)

    auto database = [&](const char* prefix, const std::string& dbName, const std::vector<Table>& tables) {
        const std::int64_t dbId = next++;
        json::array items;
        for (const Table& t : tables) {
            const std::int64_t tableId = next++;
            const std::string key = std::string(prefix) + t.name;
            tableIds[key] = tableId;
            json::array fields;
            for (const Field& f : t.fields) {
                const std::int64_t fieldId = next++;
                fieldIds[{key, f.name}] = fieldId;
                // The comment holds the logic lines first, then the guarantee_length line when one
                // is set.
                fields.push_back(json::object{{"@id", fieldId},
                                              {"name", f.name},
                                              {"type", f.type},
                                              {"comment", logicComment(f.logic) +
                                                              (f.guaranteeLength > 0 ? "guarantee_length: " +
                                                                   std::to_string(f.guaranteeLength) + "\n"
                                                                                     : std::string())},
                                              {"isNullable", f.nullable},
                                              {"table", ref(tableId)}});
            }
            items.push_back(json::object{{"@id", tableId},
                                         {"name", t.name},
                                         {"comment", logicComment(t.logic)},
                                         {"db", ref(dbId)},
                                         {"fields", json::object{{"@items", std::move(fields)}}}});
        }
        return json::object{{"@id", dbId}, {"dbName", dbName}, {"tables", json::object{{"@items", std::move(items)}}}};
    };

    json::object root;
    // Both databases must be numbered before the maps below look up their ids.
    root["sourceDb"] = database("s:", "source", sources_);
    root["cdmDb"] = database("c:", "CDMV5.4", cdms_);

    auto fieldId = [&](const std::string& key, const std::string& field) {
        auto it = fieldIds.find({key, field});
        // substr(2) drops the "s:" or "c:" prefix so the message names the table as the caller
        // did.
        if (it == fieldIds.end()) throw std::logic_error("mapping builder: no field " + key.substr(2) + "." + field);
        return it->second;
    };

    json::array tableMaps, keys, fieldMapLists;
    for (const TableArrow& m : maps_) {
        // at() throws std::out_of_range when a map names a table never added.
        const std::int64_t s = tableIds.at("s:" + m.source);
        const std::int64_t c = tableIds.at("c:" + m.cdm);
        json::object tableMap{{"sourceItem", ref(s)}, {"cdmItem", ref(c)}};
        // An empty logic is left out of the map rather than written as an empty string.
        if (!m.logic.empty()) tableMap["logic"] = m.logic;
        tableMaps.push_back(std::move(tableMap));
        // A map without arrows gets no entry in @keys or @items, which keeps the two arrays
        // parallel: entry i of @keys belongs to entry i of @items.
        if (m.fields.empty()) continue;
        keys.push_back(json::object{{"sourceItem", ref(s)}, {"cdmItem", ref(c)}});
        json::array arrows;
        for (const Arrow& a : m.fields) {
            json::object arrow{{"sourceItem", ref(fieldId("s:" + m.source, a.sourceField))},
                               {"cdmItem", ref(fieldId("c:" + m.cdm, a.cdmField))}};
            if (!a.logic.empty()) arrow["logic"] = a.logic;
            arrows.push_back(std::move(arrow));
        }
        fieldMapLists.push_back(json::object{{"@items", std::move(arrows)}});
    }
    root["tableToTableMaps"] = json::object{{"@items", std::move(tableMaps)}};
    root["tableMapToFieldToFieldMaps"] =
        json::object{{"@keys", std::move(keys)}, {"@items", std::move(fieldMapLists)}};
    // serialize produces compact text with no line breaks.
    return json::serialize(root);
}

void MappingBuilder::write(const std::filesystem::path& path) const { writeGzipFile(path, json()); }

}  // namespace morvane_test
