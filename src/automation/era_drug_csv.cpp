#include "automation/era_drug_csv.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/date.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFile = "drug_era.log";

struct Exposure {
    long long person;
    long long drug;
    long long start;
    long long end;
};

bool toInteger(std::string const& text, long long& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr != text.data();
}

}  // namespace

DrugEraBuilder::DrugEraBuilder(AbstractDatabase const& database_, std::string const& vocabularyDirectory_,
                               std::string const& logDir_)
    : database(database_), vocabularyDirectory(vocabularyDirectory_), logDir(logDir_) {}

long long DrugEraBuilder::build() {
    return derivedcsv::guarded("drug_era", [this] { return run(); });
}

long DrugEraBuilder::run() {
    auto nothing = [this](std::string const& message) {
        derived::logAt(spdlog::level::warn, "{}", message);
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return 0L;
    };
    AbstractTable const* target = derivedcsv::findTableByName(database, "drug_era");
    if (target == nullptr) {
        derived::logAt(spdlog::level::err, "drug_era table not found in CDM schema — cannot build drug eras");
        return -1;
    }
    AbstractTable const* source = derivedcsv::findTableByName(database, "drug_exposure");
    if (source == nullptr) return nothing("drug_exposure not in schema — no drug eras to build");
    std::string const& directory = database.getConnectionString();
    fs::path input = derivedcsv::tableFile(directory, "drug_exposure");
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) return nothing("drug_exposure not produced — no drug eras to build");

    AbstractField const *person = nullptr, *drug = nullptr, *start = nullptr, *end = nullptr, *days = nullptr;
    for (AbstractField const* f : source->getAbstractFields()) {
        std::string const& n = f->getName();
        if (n == "person_id" && !person) person = f;
        else if (n == "drug_concept_id" && !drug) drug = f;
        else if (n == "drug_exposure_start_date" && !start) start = f;
        else if (n == "drug_exposure_end_date" && !end) end = f;
        else if (n == "days_supply" && !days) days = f;
    }
    if (!person || !drug || !start) {
        nothing("drug_era: drug_exposure missing person_id/drug_concept_id/drug_exposure_start_date — cannot build "
                "drug eras");
        return -1;
    }
    std::set<std::string> header = derivedcsv::readCsvHeader(input);
    if (!header.count("person_id") || !header.count("drug_concept_id") || !header.count("drug_exposure_start_date"))
        return nothing("drug_era: produced drug_exposure lacks person_id/drug_concept_id/drug_exposure_start_date — "
                       "cannot build drug eras");
    if (end && !header.count("drug_exposure_end_date")) end = nullptr;
    if (days && !header.count("days_supply")) days = nullptr;

    std::vector<Exposure> exposures;
    std::unordered_set<long long> drugsSeen;
    try {
        std::vector<AbstractField const*> fields = {person, drug, start};
        if (end) fields.push_back(end);
        if (days) fields.push_back(days);
        CSVTable reader(input, fields, false, Morvane::csv::Dialect::Written);
        while (true) {
            std::unique_ptr<Row> row;
            try {
                row.reset(reader.getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
            Value const* p = row->getValue(person, true);
            Value const* d = row->getValue(drug, true);
            Value const* s = row->getValue(start, true);
            if (!p || p->isNull() || !d || d->isNull() || !s || s->getType() != ValueType::Date) continue;
            long long startSeconds = s->as_date().getInt();
            long long endSeconds = startSeconds + 86400;
            Value const* e = end ? row->getValue(end, true) : nullptr;
            Value const* supply = days ? row->getValue(days, true) : nullptr;
            if (e && e->getType() == ValueType::Date)
                endSeconds = e->as_date().getInt();
            else if (supply && !supply->isNull())
                endSeconds = startSeconds +
                             (supply->getType() == ValueType::Float ? static_cast<long long>(supply->as_double())
                                                                    : supply->as_int()) *
                                 86400;
            exposures.push_back({p->as_int(), d->as_int(), startSeconds, endSeconds});
            drugsSeen.insert(d->as_int());
        }
    } catch (std::string const& text) {
        derived::logAt(spdlog::level::warn, "drug_era: error reading drug_exposure: {}", text);
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::warn, "drug_era: error reading drug_exposure: {}", e.what());
    }
    if (exposures.empty()) return nothing("No drug exposures found — skipping drug era creation");

    fs::path conceptFile, ancestorFile;
    for (std::string const* dir : std::initializer_list<std::string const*>{&vocabularyDirectory, &directory}) {
        if (dir->empty()) continue;
        if (conceptFile.empty()) conceptFile = derivedcsv::findVocabularyFile(*dir, "CONCEPT.csv", "concept.csv");
        if (ancestorFile.empty())
            ancestorFile = derivedcsv::findVocabularyFile(*dir, "CONCEPT_ANCESTOR.csv", "concept_ancestor.csv");
    }
    if (conceptFile.empty() || ancestorFile.empty())
        return nothing(fmt::format("drug_era: CONCEPT.csv/CONCEPT_ANCESTOR.csv not found in the vocabulary directory "
                                   "('{}') or the CDM output directory ('{}') — cannot map drugs to ingredients; no "
                                   "eras built",
                                   vocabularyDirectory, directory));

    std::unordered_set<long long> ingredients;
    try {
        std::ifstream in(conceptFile);
        std::string line;
        if (std::getline(in, line)) {
            auto head = derivedcsv::splitTabLine(line);
            int id = derivedcsv::columnIndex(head, "concept_id");
            int vocabulary = derivedcsv::columnIndex(head, "vocabulary_id");
            int cls = derivedcsv::columnIndex(head, "concept_class_id");
            if (id < 0 || vocabulary < 0 || cls < 0)
                return nothing("drug_era: CONCEPT.csv missing expected columns — no eras built");
            std::size_t need = static_cast<std::size_t>(std::max({id, vocabulary, cls}));
            while (std::getline(in, line)) {
                auto pieces = derivedcsv::splitTabLine(line);
                if (pieces.size() <= need) continue;
                if (pieces[vocabulary] != "RxNorm" || pieces[cls] != "Ingredient") continue;
                long long conceptId;
                if (toInteger(pieces[id], conceptId)) ingredients.insert(conceptId);
            }
        }
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::warn, "drug_era: error reading CONCEPT.csv: {}", e.what());
    }

    std::map<long long, std::set<long long>> ingredientMap;
    try {
        std::ifstream in(ancestorFile);
        std::string line;
        if (std::getline(in, line)) {
            auto head = derivedcsv::splitTabLine(line);
            int ancestor = derivedcsv::columnIndex(head, "ancestor_concept_id");
            int descendant = derivedcsv::columnIndex(head, "descendant_concept_id");
            if (ancestor < 0 || descendant < 0)
                return nothing("drug_era: CONCEPT_ANCESTOR.csv missing expected columns — no eras built");
            std::size_t need = static_cast<std::size_t>(std::max(ancestor, descendant));
            while (std::getline(in, line)) {
                auto pieces = derivedcsv::splitTabLine(line);
                if (pieces.size() <= need) continue;
                long long a, d;
                if (!toInteger(pieces[ancestor], a) || !toInteger(pieces[descendant], d)) continue;
                if (drugsSeen.count(d) && ingredients.count(a)) ingredientMap[d].insert(a);
            }
        }
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::warn, "drug_era: error reading CONCEPT_ANCESTOR.csv: {}", e.what());
    }
    ingredients.clear();
    if (ingredientMap.empty())
        return nothing("No drug concepts mapped to RxNorm ingredients — skipping drug era creation");

    std::map<long long, std::map<long long, std::vector<std::pair<long long, long long>>>> groups;
    for (Exposure const& x : exposures) {
        auto found = ingredientMap.find(x.drug);
        if (found == ingredientMap.end()) continue;
        for (long long ingredient : found->second) groups[x.person][ingredient].emplace_back(x.start, x.end);
    }
    if (groups.empty()) return nothing("No drug exposures mapped to ingredients — skipping drug era creation");

    fs::path outPath = derivedcsv::tableFile(directory, "drug_era");
    std::vector<AbstractField const*> outFields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    HeaderDefinition headerDef;
    for (AbstractField const* f : outFields) headerDef.addHeader(f);
    derivedcsv::RowWriteWarning response("drug_era");
    std::atomic<long long> nextId{1};
    derivedcsv::rewriteTable(outPath, outFields, response, [&](CSVTable& writer) {
        for (auto& [personId, byIngredient] : groups)
            for (auto& [ingredient, spans] : byIngredient) {
                std::sort(spans.begin(), spans.end());
                EraBuilder builder(&writer, nextId, headerDef, &response);
                for (auto const& [s, e] : spans)
                    builder.insert(personId, ingredient, Value(Morvane::dateFromSeconds(s)),
                                   Value(Morvane::dateFromSeconds(e)));
                builder.flush();
            }
    });
    long long n = nextId.load() - 1;
    derivedcsv::writeCompletionLog(logDir, kLogFile, n);
    derived::logAt(spdlog::level::info, "Added {} records to drug_era", n);
    return static_cast<long>(n);
}
