#include "drivers/csv_driver.h"

#include <memory>

#include "app/etllog.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "cdm/csv_cdm.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/csv_table.h"
#include "util/safe_path.h"

namespace fs = std::filesystem;

namespace {

// Checks the directory before anything is mapped from it.
fs::path checkedDirectory(AbstractDatabase const& database) {
    fs::path directory = database.getConnectionString();
    std::string prefix = "CSVDriver: The path provided for the `" + database.getName() +
                         "' database using the connection string (" + database.getConnectionString() + ") ";
    std::error_code ec;
    fs::file_status status = fs::status(directory, ec);
    if (!fs::exists(status)) throw prefix + "does not exist";
    if (!fs::is_directory(status)) throw prefix + "isn't a directory";
    return directory;
}

}  // namespace

CSVDriver::CSVDriver(AbstractDatabase const& database)
    : Driver(database), directory(checkedDirectory(database)), vocabulary(directory, cdmVersionFromName(database.getName())) {}

CSVDriver::~CSVDriver() { clearTableCollectors(); }

fs::path CSVDriver::tablePath(AbstractTable const* table) const {
    std::string const& name = table->getName();
    if (!Morvane::isSafePathComponent(name))
        throw "CSVDriver: The table name `" + name + "' of the `" + getDatabase().getName() +
            "' database cannot be used as a file name in " + directory.string() +
            ": it must be one plain file name (not empty, not . or .., no /)";
    return directory / name;
}

void CSVDriver::setupOmopCDM() { cdmSchema = &CDMTables::getInstance(cdmVersionFromName(getDatabase().getName())); }

void CSVDriver::vocabularyRead() const {
    std::call_once(vocabularyReported, [this] {
        for (std::string const& refusal : vocabulary.refusals()) etllog::log(spdlog::level::err, "{}", refusal);
        vocabularyUsed.store(true);
    });
}

std::string CSVDriver::vocabularyFailure() const {
    return cdmSchema != nullptr && vocabularyUsed.load() ? vocabulary.failure() : std::string();
}

TableCollector* CSVDriver::newTableCollector(AbstractTable const* table,
                                             std::vector<AbstractField const*> const& fields) const {
    fs::path const path = tablePath(table);
    CDM_Table const* definition = nullptr;
    if (cdmSchema != nullptr) {
        try {
            definition = &cdmSchema->getTable(table->getName());
        } catch (NoSuchTable const&) {
            // a table of the site's own: nothing to hold it to
        }
    }
    // A new file of a CDM data table holds every column of the table, as `create omop cdm' and
    // `clean omop data' write it: a first run then writes and refuses what every later run does,
    // whatever the mapping fills. A file an earlier run left keeps its own header.
    if (definition != nullptr && !definition->isVocabulary) csv_cdm_createTableFile(path, *definition);
    auto* collector = new CSVTable(path, fields, false);
    if (definition != nullptr) collector->setColumnRules(columnRules(*definition, table));
    return collector;
}

std::vector<CSVTable::ColumnRule> CSVDriver::columnRules(CDM_Table const& definition, AbstractTable const* table) {
    std::vector<CSVTable::ColumnRule> rules = columnhold::columnRules(definition);
    if (table == nullptr) return rules;
    // A file has no catalogue: a VARCHAR column holds the longer of the schema's length and the
    // length the mapping document guarantees it, as a database column widened to it does.
    for (AbstractField const* field : table->getAbstractFields()) {
        Field const* documentField = field != nullptr ? field->asField() : nullptr;
        if (documentField == nullptr) continue;
        int const guaranteed = documentField->getGuaranteeLength();
        for (CSVTable::ColumnRule& rule : rules) {
            if (rule.type != columnhold::Kind::Text || rule.maxLength == 0 || guaranteed <= rule.maxLength ||
                !Morvane::equalsIgnoreCase(rule.name, field->getName()))
                continue;
            rule.maxLength = guaranteed;
            rule.widened = true;
        }
    }
    return rules;
}

bool CSVDriver::tableExists(AbstractTable const* table) const {
    std::error_code ec;
    return fs::is_regular_file(tablePath(table), ec);
}

void CSVDriver::fieldExists(AbstractField const* field) const {
    AbstractTable const* table = field->getAbstractTable();
    if (!table)
        throw "The field `" + field->getName() +
            "' is not associated with a table. This is highly likely an error in the ScanReport.";
    // Checked first so that validation never creates a file (a table over an absent path writes one).
    fs::path path = tablePath(table);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw "The csv input file `" + path.string() + "' does not exist";
    // A look at a few values: what the reading proper warns about is not warned about here too, and
    // the file's lines are not counted (a pass over the whole file per field).
    auto check = std::make_unique<CSVTable>(path, std::vector<AbstractField const*>{field}, false,
                                            Morvane::csv::Dialect::Source, CSVTable::Lines::NotCounted);
    check->countReadProblemsQuietly();
    Field const* documentField = field->asField();
    if (!documentField) return;
    std::string const& tableName = documentField->getAbstractTable() ? documentField->getAbstractTable()->getName()
                                                                     : table->getName();
    bool measured = documentField->getType() == ValueType::String && documentField->getMaxLength() != 0;
    int seen = 0;
    while (seen < 10) {
        std::unique_ptr<Row> row;
        try {
            row.reset(check->getRow());
        } catch (NoMoreRowsException const&) {
            break;
        }
        Value const* v = row->getValue(field, true);
        if (!v || v->isNull()) {
            if (!documentField->isNullable())
                throw "Null value found in non-nullable field `" + field->getName() + "' on table `" + tableName + "'";
            continue;
        }
        ++seen;
        if (!measured) continue;
        long long length = static_cast<long long>(v->as_view().size());
        long long maxLength = documentField->getMaxLength();
        if (length - 1 > maxLength)
            throw "Value longer (" + std::to_string(length) + ") than the expected length (" +
                std::to_string(maxLength) + ") found in field `" + field->getName() + "' on table `" + tableName +
                "'";
    }
}

ConceptData CSVDriver::getStandardConcept(std::string const& vocabulary_, std::string const& code) const {
    vocabularyRead();
    return vocabulary.getStandardConcept(vocabulary_, code);
}

ConceptData CSVDriver::getValueConcept(std::string const& vocabulary_, std::string const& code) const {
    vocabularyRead();
    return vocabulary.getValueConcept(vocabulary_, code);
}

ConceptData CSVDriver::getStandardConceptById(std::int64_t id) const {
    vocabularyRead();
    return vocabulary.getStandardConceptById(id);
}

ConceptData CSVDriver::getSourceConcept(std::string const& vocabulary_, std::string const& code) const {
    vocabularyRead();
    return vocabulary.getSourceConcept(vocabulary_, code);
}
