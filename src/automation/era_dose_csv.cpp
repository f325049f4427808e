/*
 * Builds dose_era for a CSV target entirely in memory. run reads drug_exposure rows into exposures
 * and loads the DRUG_STRENGTH lines of the drugs seen. For each strength it derives a total and a
 * daily dose, and groups the intervals by person and by (ingredient, unit, daily dose). Every step
 * that finds nothing or cannot read its input returns through era before the output file is
 * rewritten. Each group is folded by its own DoseEraBuilder into the rewritten file, with ids
 * counted from 1, and the count written is returned.
 */
#include "automation/era_dose_csv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/era_builder.h"
#include "automation/derived_job.h"
#include "automation/era_dose_builder.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/date.h"
#include "util/exception_text.h"

namespace fs = std::filesystem;

namespace {

// One usable exposure row: start and end are the seconds of date values, and end and days supply
// are absent when not given.
struct DoseExposure {
    long long person;
    long long drug;
    double quantity;
    long long start;
    std::optional<long long> end;
    std::optional<long long> daysSupply;
};

// One drug_strength line kept for a drug; unit is the amount unit, or else the numerator unit.
struct Strength {
    long long ingredient;
    std::optional<long long> unit;
    std::optional<double> amount;
    std::optional<double> numerator;
};

// One exposure's span and total dose under a single strength, waiting to be folded.
struct Interval {
    long long start;
    long long end;
    double totalDose;
};

// The value of a cell read by its column, when it holds one.
std::optional<long long> integerCell(std::vector<VocabCell> const& cells, int index) {
    // A negative index means the column is absent; a cell of any kind other than Integer also
    // yields nothing.
    if (index < 0 || cells[static_cast<std::size_t>(index)].kind != VocabCell::Integer) return std::nullopt;
    return cells[static_cast<std::size_t>(index)].integer;
}

std::optional<double> numberCell(std::vector<VocabCell> const& cells, int index) {
    if (index < 0 || cells[static_cast<std::size_t>(index)].kind != VocabCell::Number) return std::nullopt;
    return cells[static_cast<std::size_t>(index)].number;
}

// Float values are read as doubles; any other type goes through as_int.
double numeric(Value const* v) {
    return v->getType() == ValueType::Float ? v->as_double() : static_cast<double>(v->as_int());
}

}  // namespace

DoseEraCsvBuilder::DoseEraCsvBuilder(AbstractDatabase const& database_, std::string const& vocabularyDirectory_,
                                     std::string const& logDir_)
    : database(database_), vocabularyDirectory(vocabularyDirectory_), logDir(logDir_) {}

long long DoseEraCsvBuilder::build() {
    return derivedcsv::guarded("dose_era", [this] { return run(); });
}

long DoseEraCsvBuilder::run() {
    derivedcsv::DerivedTable const era{"dose_era", "dose eras", logDir};
    derivedcsv::EraInputs inputs;
    if (auto ended = derivedcsv::findEraInputs(database, era, "drug_exposure", inputs)) return *ended;
    std::string const& directory = database.getConnectionString();
    fs::path const& input = inputs.input;

    AbstractField const *person = nullptr, *drug = nullptr, *quantity = nullptr, *start = nullptr, *end = nullptr,
                        *days = nullptr;
    derivedcsv::WrittenFields const written(database, *inputs.source);
    for (AbstractField const* f : written.fields()) {
        std::string const& n = f->getName();
        // The !person style guards keep the first field of each name.
        if (n == "person_id" && !person) person = f;
        else if (n == "drug_concept_id" && !drug) drug = f;
        else if (n == "quantity" && !quantity) quantity = f;
        else if (n == "drug_exposure_start_date" && !start) start = f;
        else if (n == "drug_exposure_end_date" && !end) end = f;
        else if (n == "days_supply" && !days) days = f;
    }
    // Required columns must be both among the written fields and in the file's header line; an
    // optional end or days supply missing from the header is dropped below, so it is never read.
    std::set<std::string> header = derivedcsv::readCsvHeader(input);
    if (!person || !drug || !quantity || !start || !header.count("person_id") || !header.count("drug_concept_id") ||
        !header.count("quantity") || !header.count("drug_exposure_start_date"))
        return era.cannotBuild(
            "dose_era: drug_exposure missing person_id/drug_concept_id/quantity/drug_exposure_start_date — "
            "cannot build dose eras");
    if (end && !header.count("drug_exposure_end_date")) end = nullptr;
    if (days && !header.count("days_supply")) days = nullptr;

    std::vector<DoseExposure> exposures;
    std::set<long long> drugs;
    std::vector<AbstractField const*> fields = {person, drug, quantity, start};
    if (end) fields.push_back(end);
    if (days) fields.push_back(days);
    long long read = 0, dated = 0;
    derivedcsv::readRows(input, fields, "dose_era", "drug_exposure", [&](Row const& row) {
        ++read;
        Value const* p = row.getValue(person, true);
        Value const* d = row.getValue(drug, true);
        Value const* q = row.getValue(quantity, true);
        Value const* s = row.getValue(start, true);
        // read counts every row; dated counts only rows whose start is a date value, even when
        // person, drug or quantity is null.
        if (!s || s->getType() != ValueType::Date) return;
        ++dated;
        if (!p || p->isNull() || !d || d->isNull() || !q || q->isNull()) return;
        DoseExposure x{p->as_int(), d->as_int(), numeric(q), s->as_date().getInt(), std::nullopt, std::nullopt};
        Value const* e = end ? row.getValue(end, true) : nullptr;
        // An end that is not a date value is left absent, so eraRecordEnd derives it.
        if (e && e->getType() == ValueType::Date) x.end = e->as_date().getInt();
        Value const* supply = days ? row.getValue(days, true) : nullptr;
        // Days supply is truncated toward zero: 7.9 becomes 7.
        if (supply && !supply->isNull()) x.daysSupply = static_cast<long long>(numeric(supply));
        exposures.push_back(x);
        // Only strength lines for these drugs are kept below.
        drugs.insert(x.drug);
    });
    if (read > 0 && dated == 0)
        return era.cannotBuild(
            derivedcsv::noReadableDate("dose_era", read, "drug_exposure", "drug_exposure_start_date", "dose eras"));
    if (exposures.empty()) return era.nothing("No drug exposures found — skipping dose era creation");

    fs::path strengthFile;
    // The vocabulary directory is searched first and the CDM output directory second; empty
    // directory strings are skipped, and the search stops at the first file found.
    for (std::string const* dir : std::initializer_list<std::string const*>{&vocabularyDirectory, &directory}) {
        if (dir->empty() || !strengthFile.empty()) continue;
        strengthFile = derivedcsv::findVocabularyFile(*dir, "DRUG_STRENGTH.csv", "drug_strength.csv");
    }
    if (strengthFile.empty())
        return era.cannotBuild(
            fmt::format("dose_era: DRUG_STRENGTH.csv not found in the vocabulary directory ('{}') or the "
                        "CDM output directory ('{}') — cannot derive doses; no eras built",
                        vocabularyDirectory, directory));

    // A vocabulary line the database load would refuse fails the eras here too.
    std::unordered_map<long long, std::vector<Strength>> strengths;
    std::string refused;
    try {
        derivedcsv::VocabularyLines lines(strengthFile, "dose_era",
                                          derivedcsv::vocabularyTable(database, "drug_strength"));
        // With an empty header no strengths are read, so the build ends on the empty-strengths
        // check below.
        if (!lines.header().empty()) {
            auto const& head = lines.header();
            int drugCol = derivedcsv::columnIndex(head, "drug_concept_id");
            int ingredientCol = derivedcsv::columnIndex(head, "ingredient_concept_id");
            int amountCol = derivedcsv::columnIndex(head, "amount_value");
            int amountUnitCol = derivedcsv::columnIndex(head, "amount_unit_concept_id");
            int numeratorCol = derivedcsv::columnIndex(head, "numerator_value");
            int numeratorUnitCol = derivedcsv::columnIndex(head, "numerator_unit_concept_id");
            if (drugCol < 0 || ingredientCol < 0)
                return era.cannotBuild("dose_era: DRUG_STRENGTH.csv missing drug/ingredient columns — no eras built");
            // The columns read are there; the rest of the header is checked as the load checks it.
            if (!lines.headerRefusal().empty())
                return era.cannotBuild(lines.headerRefusal() + " — no eras built");
            // Lines without an integer drug or ingredient, or for a drug no exposure uses, are
            // skipped.
            for (std::vector<VocabCell> cells; lines.next(cells);) {
                auto drugId = integerCell(cells, drugCol);
                auto ingredient = integerCell(cells, ingredientCol);
                if (!drugId || !ingredient || !drugs.count(*drugId)) continue;
                Strength s{*ingredient, integerCell(cells, amountUnitCol), numberCell(cells, amountCol),
                           numberCell(cells, numeratorCol)};
                // The amount unit is preferred; the numerator unit is used only when the amount
                // unit is absent.
                if (!s.unit) s.unit = integerCell(cells, numeratorUnitCol);
                strengths[*drugId].push_back(s);
            }
            // A refusal found while reading the lines is only recorded here and ends the build
            // after the try block.
            refused = lines.refusal();
        }
    } catch (std::exception const& e) {
        // An exception is only logged: strengths read before it are kept and refused stays empty,
        // so the build goes on with them.
        etllog::log(spdlog::level::warn, "dose_era: error reading DRUG_STRENGTH.csv: {}", Morvane::errorText(e));
    }
    if (!refused.empty()) return era.cannotBuild(refused + " — no eras built");
    if (strengths.empty()) return era.nothing("No drug concepts mapped to drug_strength — skipping dose era creation");

    // Maps person to key to intervals; std::map keeps persons and keys ascending, so eras are
    // written in that order.
    std::map<long long, std::map<std::tuple<long long, long long, double>, std::vector<Interval>>> groups;
    for (DoseExposure const& x : exposures) {
        auto found = strengths.find(x.drug);
        if (found == strengths.end()) continue;
        long long endSeconds = eraRecordEnd(x.start, x.end, x.daysSupply);
        // Days supply is used when present, else whole days from start to end, else 1; an end 10
        // days after start gives 864000 / 86400 = 10.
        long long dayCount = x.daysSupply ? *x.daysSupply : (x.end ? (*x.end - x.start) / 86400 : 1);
        for (Strength const& s : found->second) {
            // Strengths with no unit, and exposures lasting zero days, produce no dose record.
            if (!s.unit || dayCount == 0) continue;
            double strength;
            // With both values present the larger is used; an amount alone is floored at 0; a
            // numerator alone is used as is; with neither, the strength is 1.0.
            if (s.amount && s.numerator) strength = std::max(*s.numerator, *s.amount);
            else if (s.amount) strength = std::max(*s.amount, 0.0);
            else if (s.numerator) strength = *s.numerator;
            else strength = 1.0;
            double total = strength * x.quantity;
            // The daily dose is rounded to four places: a total of 100 over 3 days gives 33.3333;
            // a daily dose that rounds to zero is dropped.
            double daily = std::round(total / static_cast<double>(dayCount) * 10000.0) / 10000.0;
            if (daily == 0.0) continue;
            // Each strength of a drug can add an interval under a different key, so one exposure
            // may feed several eras.
            groups[x.person][{s.ingredient, *s.unit, daily}].push_back({x.start, endSeconds, total});
        }
    }
    if (groups.empty()) return era.nothing("No drug exposures mapped to dose groups — skipping dose era creation");

    fs::path outPath = derivedcsv::tableFile(directory, "dose_era");
    // The output header comes from the target's fields, and asRow fills the columns by name.
    std::vector<AbstractField const*> outFields(inputs.target->getAbstractFields().begin(),
                                                inputs.target->getAbstractFields().end());
    HeaderDefinition headerDef;
    for (AbstractField const* f : outFields) headerDef.addHeader(f);
    derivedcsv::RowWriteWarning response("dose_era");
    // Each shipped era takes the next id, so nextId - 1 is the number of eras written.
    std::atomic<long long> nextId{1};
    derivedcsv::rewriteTable(outPath, outFields, response, [&](CSVTable& writer) {
        for (auto& [personId, keys] : groups)
            for (auto& [key, intervals] : keys) {
                // The builder needs ascending starts; stable_sort keeps equal starts in exposure
                // file order.
                std::stable_sort(intervals.begin(), intervals.end(),
                                 [](Interval const& a, Interval const& b) { return a.start < b.start; });
                // A fresh builder per key; flush then writes the era still open at the end of the
                // key's intervals.
                DoseEraBuilder builder(&writer, nextId, headerDef, &response);
                auto const& [ingredient, unit, daily] = key;
                for (Interval const& i : intervals)
                    builder.insert(personId, ingredient, unit, daily, i.totalDose,
                                   Value(Morvane::dateFromSeconds(i.start)), Value(Morvane::dateFromSeconds(i.end)));
                builder.flush();
            }
    });
    return era.finish(nextId.load() - 1);
}
