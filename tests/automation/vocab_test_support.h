#pragma once
// Helpers of the vocabulary tests: zips written with minizip, a writer that keeps the rows it is
// given, a readable text of a value, and one entry run through a reader and a parser.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automation/cdm_table_adapter.h"
#include "automation/vocab_line_parser.h"
#include "automation/vocab_zip_reader.h"
#include "automation/vocabulary_loader.h"
#include "db/row.h"
#include "db/value.h"
#include "drivers/table_collector.h"
#include "support/mapping_builder.h"
#include "threads/thread_manager.h"

namespace autotest {

// person from patients.csv (patient_id, born) for the runs that load a vocabulary: its gender
// concept `gender`, its race and ethnicity concepts 0.
inline morvane_test::MappingBuilder personMapping(int gender) {
    morvane_test::MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"born", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER"},
                     {"gender_concept_id", "INTEGER", false, "SetValue(" + std::to_string(gender) + ")"},
                     {"year_of_birth", "INTEGER"},
                     {"race_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "born", "person", "year_of_birth");
    return m;
}

// Writes a zip of the given entries (name, content), in that order.
inline void writeZip(std::filesystem::path const& path, std::vector<std::pair<std::string, std::string>> const& entries) {
    zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) throw std::runtime_error("cannot create " + path.string());
    for (auto const& [name, content] : entries) {
        zip_fileinfo info{};
        if (zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION) != ZIP_OK)
            throw std::runtime_error("cannot add " + name);
        if (!content.empty() &&
            zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK)
            throw std::runtime_error("cannot write " + name);
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

// A vocabulary zip whose every foreign key holds: concepts 0 to `count` - 1 (of the domain,
// vocabulary and concept class it names), concept 1 an ancestor of 2. Replaces what is at `zip`.
inline void writeKeyedVocabulary(const std::filesystem::path& zip, int count) {
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int id = 0; id < count; ++id)
        concepts += std::to_string(id) + "\tC" + std::to_string(id) + "\tMetadata\tNone\tUndefined\tS\tc" +
                    std::to_string(id) + "\t19700101\t20991231\t\n";
    std::filesystem::remove(zip);
    writeZip(zip, {{"CONCEPT.csv", concepts},
                   {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                   {"VOCABULARY.csv",
                    "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\tvocabulary_concept_id\n"
                    "None\tNone\tx\t\t0\n"},
                   {"CONCEPT_CLASS.csv",
                    "concept_class_id\tconcept_class_name\tconcept_class_concept_id\nUndefined\tUndefined\t0\n"},
                   {"CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\t"
                                            "max_levels_of_separation\n1\t2\t1\t1\n1\t1\t0\t0\n"}});
}

// "null", "i:5", "f:1.5", "d:<seconds>", "s:text".
inline std::string describe(Value const& v) {
    switch (v.getType()) {
        case ValueType::Null: return "null";
        case ValueType::Integer: return "i:" + std::to_string(v.as_int());
        case ValueType::Float: {
            std::ostringstream os;
            os << "f:" << v.as_double();
            return os.str();
        }
        case ValueType::Date: return "d:" + std::to_string(v.as_date().getInt());
        case ValueType::String: return "s:" + v.as_string();
        default: return "?";
    }
}

// Keeps every row as field name -> describe(value), in arrival order; reports each as written.
class CollectingWriter : public TableCollector {
public:
    explicit CollectingWriter(std::vector<AbstractField const*> const& fields) : TableCollector(fields) {}
    Row* getRow() override { throw std::logic_error("write only"); }
    void insertRow(InsertResponse const* response, Row const* row, void const* context, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        std::map<std::string, std::string> kept;
        for (auto const* field : fields) kept[field->getName()] = describe(*row->getValue(field, true));
        {
            std::lock_guard<std::mutex> lock(mutex);
            rows.push_back(std::move(kept));
        }
        if (response) {
            response->insertRowSucceeded(*row);
            response->insertRowDone(context);
        }
        if (ownershipPassed) delete row;
    }
    std::vector<std::map<std::string, std::string>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return rows;
    }

private:
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> rows;
};

// A concept table of five columns: integer, varchar, date, numeric and varchar.
inline CDM_Table conceptTable() {
    return {"concept",
            true,
            true,
            {{"concept_id", false, CDM_INTEGER, false},
             {"concept_name", false, CDM_VARCHAR_255, false},
             {"valid_start_date", false, CDM_DATE, false},
             {"weight", false, CDM_NUMERIC, true},
             {"invalid_reason", false, CDM_VARCHAR_1, true}}};
}

// Runs the reader and parser of one entry on worker threads into a collecting writer.
struct LoadedEntry {
    std::vector<std::map<std::string, std::string>> rows;
    long rowsParsed;
    bool failed;   // the context's entryFailed
    long refused;  // rows reported failed to the response
};

inline LoadedEntry loadEntry(std::filesystem::path const& zip, std::string const& entry, CDM_Table const& table,
                      ThreadManager& manager) {
    CDMTableAdapter adapter(table);
    VocabTableContext context;
    context.tableName = table.name;
    context.definition = &table;
    VocabInsertResponse response(table.name);
    context.response = &response;
    std::vector<AbstractField const*> fields(adapter.getAbstractFields().begin(), adapter.getAbstractFields().end());
    CollectingWriter writer(fields);
    context.writer = &writer;
    VocabZipReader reader(&context, &adapter, zip.string(), entry);
    VocabLineParser parser(&context, 0);
    manager.addTask(&reader);
    manager.addTask(&parser);
    manager.waitForTaskCompletion(&reader);
    manager.waitForTaskCompletion(&parser);
    manager.drainTask(&reader);
    manager.drainTask(&parser);
    EXPECT_EQ(response.succeeded.load(), context.rowsParsed.load());
    return {writer.taken(), context.rowsParsed.load(), context.entryFailed.load(), response.failed.load()};
}

}  // namespace autotest
