/*
 * Builds drug_era on a CSV target by reading the written drug_exposure file back as records of
 * person, drug, start and end in seconds. The vocabulary files then turn each drug into its RxNorm
 * ingredients: CONCEPT.csv gives the ids of RxNorm Ingredient concepts, and CONCEPT_ANCESTOR.csv
 * links each drug seen in the exposures to those ingredients. Exposures without an ingredient are
 * dropped, and the rest are handed to writeEras with the allowed thread count. Each check that
 * fails ends run early through the DerivedTable helper's cannotBuild or nothing.
 */
#include "automation/era_drug_csv.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automation/derived_csv_cells.h"
#include "automation/derived_csv_support.h"
#include "automation/era_builder.h"
#include "automation/derived_job.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/exception_text.h"

namespace fs = std::filesystem;

DrugEraBuilder::DrugEraBuilder(AbstractDatabase const& database_, std::string const& vocabularyDirectory_,
                               std::string const& logDir_)
    : database(database_), vocabularyDirectory(vocabularyDirectory_), logDir(logDir_) {}

long long DrugEraBuilder::build() {
    return derivedcsv::guarded("drug_era", [this] { return run(); });
}

long DrugEraBuilder::run() {
    derivedcsv::DerivedTable const era{"drug_era", "drug eras", logDir};
    derivedcsv::EraInputs inputs;
    // When findEraInputs sets an ending value, run returns it unchanged; otherwise inputs holds
    // the source table, the target table and the input file path.
    if (auto ended = derivedcsv::findEraInputs(database, era, "drug_exposure", inputs)) return *ended;
    std::string const& directory = database.getConnectionString();
    fs::path const& input = inputs.input;

    AbstractField const *person = nullptr, *drug = nullptr, *start = nullptr, *end = nullptr, *days = nullptr;
    derivedcsv::WrittenFields const written(database, *inputs.source);
    // The first field of each name wins, so a later field with a repeated name is ignored.
    for (AbstractField const* f : written.fields()) {
        std::string const& n = f->getName();
        if (n == "person_id" && !person) person = f;
        else if (n == "drug_concept_id" && !drug) drug = f;
        else if (n == "drug_exposure_start_date" && !start) start = f;
        else if (n == "drug_exposure_end_date" && !end) end = f;
        else if (n == "days_supply" && !days) days = f;
    }
    // The end date and days of supply are optional, but these three fields are required in the
    // schema.
    if (!person || !drug || !start) {
        return era.cannotBuild(
            "drug_era: drug_exposure missing person_id/drug_concept_id/drug_exposure_start_date — cannot build "
            "drug eras");
    }
    // The schema may list fields that the produced file lacks. A missing required column ends the
    // build, while a missing optional column is simply left unread.
    std::set<std::string> header = derivedcsv::readCsvHeader(input);
    if (!header.count("person_id") || !header.count("drug_concept_id") || !header.count("drug_exposure_start_date"))
        return era.cannotBuild(
            "drug_era: produced drug_exposure lacks person_id/drug_concept_id/drug_exposure_start_date — "
            "cannot build drug eras");
    if (end && !header.count("drug_exposure_end_date")) end = nullptr;
    if (days && !header.count("days_supply")) days = nullptr;

    // Each exposure is read as the record of its drug; the drug becomes its ingredient in place.
    derivedcsv::EraRecords exposures;
    std::unordered_set<long long> drugsSeen;
    // Cell positions follow this order: 0 person, 1 drug, 2 start, then the end at 3 when it is
    // kept, and the days at 3 or 4. For example, with no end column the days of supply are cell 3,
    // which is why supplyCell is chosen below.
    std::vector<AbstractField const*> fields = {person, drug, start};
    if (end) fields.push_back(end);
    if (days) fields.push_back(days);
    // Only date values start or end an exposure; days of supply count when there is no end date.
    bool const datedStart = start->getType() == ValueType::Date;
    bool const datedEnd = end != nullptr && end->getType() == ValueType::Date;
    std::size_t const supplyCell = end ? 4 : 3;
    long long dated = 0;
    long long const read =
        derivedcsv::readCells(input, fields, "drug_era", "drug_exposure", [&](derivedcsv::RecordCells const& r) {
            // A row counts as dated once it has a start cell and the start field is a date. If the
            // start field has any other type, no row is ever dated.
            if (!r.has[2] || !datedStart) return;
            ++dated;
            // A dated row that lacks a person or a drug still counts toward dated but adds no
            // record.
            if (!r.has[0] || !r.has[1]) return;
            long long startSeconds = r.value[2];
            // An end value is passed only when the end field is a date and the cell is present.
            // Days are passed only when their column was kept.
            long long endSeconds =
                eraRecordEnd(startSeconds, datedEnd && r.has[3] ? std::optional(r.value[3]) : std::nullopt,
                             days && r.has[supplyCell] ? std::optional(r.value[supplyCell]) : std::nullopt);
            exposures.push_back({r.value[0], r.value[1], startSeconds, endSeconds});
            drugsSeen.insert(r.value[1]);
        });
    // This separates rows that were all undated from rows that simply made no records. For
    // example, 10 rows with a non-date start column cannot be built, while 10 dated rows that all
    // lack a person fall through to nothing below.
    if (read > 0 && dated == 0)
        return era.cannotBuild(
            derivedcsv::noReadableDate("drug_era", read, "drug_exposure", "drug_exposure_start_date", "drug eras"));
    if (exposures.empty()) return era.nothing("No drug exposures found — skipping drug era creation");

    fs::path conceptFile, ancestorFile;
    // The vocabulary directory is searched first, then the CDM output directory, and empty
    // directory strings are skipped. A path that is still empty means the file has not been found
    // yet, so each file comes from the first directory that has it.
    for (std::string const* dir : std::initializer_list<std::string const*>{&vocabularyDirectory, &directory}) {
        if (dir->empty()) continue;
        if (conceptFile.empty()) conceptFile = derivedcsv::findVocabularyFile(*dir, "CONCEPT.csv", "concept.csv");
        if (ancestorFile.empty())
            ancestorFile = derivedcsv::findVocabularyFile(*dir, "CONCEPT_ANCESTOR.csv", "concept_ancestor.csv");
    }
    if (conceptFile.empty() || ancestorFile.empty())
        return era.cannotBuild(
            fmt::format("drug_era: CONCEPT.csv/CONCEPT_ANCESTOR.csv not found in the vocabulary directory "
                        "('{}') or the CDM output directory ('{}') — cannot map drugs to ingredients; no "
                        "eras built",
                        vocabularyDirectory, directory));

    // A vocabulary line the database load would refuse fails the eras here too: every era of an
    // ingredient whose line is lost would be missing.
    // The cells are read as the load reads them: an id is a whole number or its line is refused.
    std::unordered_set<long long> ingredients;
    std::string refused;
    try {
        derivedcsv::VocabularyLines concepts(conceptFile, "drug_era", derivedcsv::vocabularyTable(database, "concept"));
        // If the header is empty, no ingredients are collected; the map then stays empty and the
        // build ends with nothing rather than failing.
        if (!concepts.header().empty()) {
            int id = derivedcsv::columnIndex(concepts.header(), "concept_id");
            int vocabulary = derivedcsv::columnIndex(concepts.header(), "vocabulary_id");
            int cls = derivedcsv::columnIndex(concepts.header(), "concept_class_id");
            if (id < 0 || vocabulary < 0 || cls < 0)
                return era.cannotBuild("drug_era: CONCEPT.csv missing expected columns — no eras built");
            // The columns read are there; the rest of the header is checked as the load checks it.
            if (!concepts.headerRefusal().empty())
                return era.cannotBuild(concepts.headerRefusal() + " — no eras built");
            for (std::vector<VocabCell> cells; concepts.next(cells);) {
                // Only RxNorm concepts of class Ingredient are kept, and an id that is not a whole
                // number is skipped.
                if (cells[vocabulary].text != "RxNorm" || cells[cls].text != "Ingredient") continue;
                if (cells[id].kind == VocabCell::Integer) ingredients.insert(cells[id].integer);
            }
            // The refusal is only recorded here. It is checked after both files are read, so the
            // refusals of both files are reported together.
            refused = concepts.refusal();
        }
    } catch (std::exception const& e) {
        // A read error only logs a warning, and the ingredients collected before the throw are
        // kept.
        etllog::log(spdlog::level::warn, "drug_era: error reading CONCEPT.csv: {}", Morvane::errorText(e));
    }

    // Looked up once per exposure: hashed.
    std::unordered_map<long long, std::set<long long>> ingredientMap;
    try {
        derivedcsv::VocabularyLines ancestors(ancestorFile, "drug_era",
                                              derivedcsv::vocabularyTable(database, "concept_ancestor"));
        if (!ancestors.header().empty()) {
            int ancestor = derivedcsv::columnIndex(ancestors.header(), "ancestor_concept_id");
            int descendant = derivedcsv::columnIndex(ancestors.header(), "descendant_concept_id");
            if (ancestor < 0 || descendant < 0)
                return era.cannotBuild("drug_era: CONCEPT_ANCESTOR.csv missing expected columns — no eras built");
            // The columns read are there; the rest of the header is checked as the load checks it.
            if (!ancestors.headerRefusal().empty())
                return era.cannotBuild(ancestors.headerRefusal() + " — no eras built");
            for (std::vector<VocabCell> cells; ancestors.next(cells);) {
                VocabCell const& a = cells[ancestor];
                VocabCell const& d = cells[descendant];
                if (a.kind != VocabCell::Integer || d.kind != VocabCell::Integer) continue;
                // A pair is kept only when its descendant is a drug seen in the exposures and its
                // ancestor is an RxNorm ingredient. The std::set orders each drug's ingredients
                // ascending and drops repeated pairs: drug 5 with ancestors 10 and 3 maps to {3,
                // 10}.
                if (drugsSeen.count(d.integer) && ingredients.count(a.integer)) ingredientMap[d.integer].insert(a.integer);
            }
            if (!ancestors.refusal().empty()) refused += (refused.empty() ? "" : "; ") + ancestors.refusal();
        }
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "drug_era: error reading CONCEPT_ANCESTOR.csv: {}", Morvane::errorText(e));
    }
    if (!refused.empty()) return era.cannotBuild(refused + " — no eras built");
    // The ingredient set is not used once the map is built.
    ingredients.clear();
    if (ingredientMap.empty())
        return era.nothing("No drug concepts mapped to RxNorm ingredients — skipping drug era creation");

    // An exposure takes its drug's first ingredient in place, records of the further ones (a drug
    // of several ingredients) come after; the records are sorted before they are folded, so where
    // they stand changes nothing.
    std::size_t kept = 0;
    derivedcsv::EraRecords further;
    // The list is compacted in place. Because kept never exceeds i, writing to slot kept never
    // overwrites an exposure that has not been read yet, and x is copied before that write.
    // Exposures whose drug has no ingredient are left behind.
    for (std::size_t i = 0; i < exposures.size(); ++i) {
        derivedcsv::EraRecord x = exposures[i];
        auto found = ingredientMap.find(x.conceptId);
        if (found == ingredientMap.end()) continue;
        auto ingredient = found->second.begin();
        exposures[kept++] = {x.person, *ingredient, x.start, x.end};
        for (++ingredient; ingredient != found->second.end(); ++ingredient)
            further.push_back({x.person, *ingredient, x.start, x.end});
    }
    // The tail beyond kept holds unmapped or already moved entries and is cut off before the
    // records of further ingredients are appended.
    exposures.shrink(kept);
    for (derivedcsv::EraRecord const& r : further) exposures.push_back(r);
    further.release();
    if (exposures.empty())
        return era.nothing("No drug exposures mapped to ingredients — skipping drug era creation");
    // The records go unsorted to writeEras together with the target, the output directory and the
    // thread count, and finish turns its result into run's return value.
    return era.finish(derivedcsv::writeEras(*inputs.target, directory, exposures, threads));
}
