// Look-ups per second on 1 and 8 threads, each look-up by a random existing key:
//   - the cached-table look-up itself, TMTable::getFromCache on the frozen tree of a CDM table of
//     MORVANE_BENCH_ROWS (default 10^6) cached rows, reading the returned row's field: the baseline;
//   - GetCDMValue on that table, parsed from its logic text into the chain of a field-to-field map
//     and run through the compiled plan as a worker runs it for a row;
//   - the vocabulary's own look-up of a source code's standard concept, on a vocabulary of as many
//     concepts, generated as CONCEPT.csv and CONCEPT_RELATIONSHIP.csv and loaded by the CSV driver
//     of the CDM folder, where a run finds it: the vocabulary baseline;
//   - VocabMap over that vocabulary, through its chain and plan the same way.
//   - caching a CDM table's rows while its workers write it: MORVANE_BENCH_ROWS / 5 rows with a
//     string key (visit_source_value), made and cached by 1 or 8 threads (each its share), then
//     the table frozen, as a table is completed before the tables that look it up run.
// After the runs the ratios rule / raw look-up are printed (8 threads): what the rule and plan
// machinery costs on top of the look-up it wraps. GetCDMValue and VocabMap are also given against
// the cached-table look-up, the baseline of both.
//
// One ContextCache per thread is reused from look-up to look-up; a run makes one per source row
// and shares it among all chains of the row.
//
// On a shared machine, interleave repeated runs so that a pair sees the same load:
//   lookup_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//                --benchmark_min_time=0.3 --benchmark_display_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/key.h"
#include "db/row.h"
#include "db/row_iterator.h"
#include "db/value.h"
#include "drivers/csv_driver.h"
#include "parser/rule_front_end.h"
#include "tm/dependencies/dependency.h"
#include "tm/environment_database.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"
#include "tm/tm_source_table.h"
#include "tm/tm_table.h"
#include "tm/transform_lookups.h"

namespace fs = std::filesystem;

namespace {

// Keys looked up, drawn once; each thread walks them from its own starting point.
constexpr std::size_t kKeys = 1u << 18;
constexpr int kStandardEvery = 10;  // one concept in ten is a standard concept

long tableSize() {
    const char* text = std::getenv("MORVANE_BENCH_ROWS");
    long n = text != nullptr ? std::atol(text) : 1000000L;
    return n >= 10 ? n : 10;
}

long long yearOf(long long id) { return 1920 + id % 90; }

struct FieldSpec {
    std::string name;
    std::string type;
};

// A mapping-document table with typed fields, as the document reader builds it.
std::unique_ptr<Table> documentTable(const std::string& name, const std::vector<FieldSpec>& fields) {
    auto table = std::make_unique<Table>();
    table->insertString("name", name);
    std::string comment;
    for (const FieldSpec& f : fields) comment += "field: " + f.name + "\n";
    table->insertString("comment", comment);
    for (std::size_t i = 0; i < fields.size(); ++i) table->getFields()[i]->insertString("type", fields[i].type);
    return table;
}

AbstractField const* fieldOf(const AbstractTable& table, const std::string& name) {
    for (AbstractField const* f : table.getAbstractFields())
        if (f->getName() == name) return f;
    throw std::logic_error("no field " + name);
}

// The looked-up CDM table as the transform keeps it: its row cache and trees.
class CachedCdmTable : public TMTable {
public:
    using TMTable::TMTable;
    ~CachedCdmTable() override = default;
};

// The CDM table whose field logic holds the rule: default mode, no own fields read.
class OwnTable : public CdmTableContext {
public:
    bool isNewMode() const override { return false; }
    spdlog::logger* ruleLogger() const override { return nullptr; }
    Table* getTable() const override { return nullptr; }
    std::vector<AbstractField const*> tableFields() const override { return {}; }
    bool configureVirtualField(AbstractField const*, AbstractField const*, const std::string&,
                               const TransformLookups&) const override {
        return false;
    }
};

class CdmFolder : public AbstractDatabase {
public:
    explicit CdmFolder(const fs::path& dir) {
        name_ = "cdm";
        driver_ = "csv";
        connectionString_ = dir.string();
        configured_ = true;
    }
};

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What the rules ask of the run, answered as the transform manager answers: CDM tables by name,
// and the vocabulary through the CDM driver's own look-ups.
class Lookups : public TransformLookups {
public:
    TMTable* getCdmTableInstance(const std::string& name) const override {
        if (person != nullptr && sameIgnoringCase(name, person->getTableName())) return person;
        throw std::out_of_range("No such CDM table is present");
    }
    TMUsagiTable* getUsagiTableInstance(const std::string&) const override {
        throw std::out_of_range("No such Usagi table is present");
    }
    TMCSVMapTable* getCSVMapTableInstance(const std::string& table, const std::string&,
                                          const std::string&) const override {
        throw std::out_of_range("No such CSVMap table `" + table + "' is present");
    }
    ConceptData getStandardConceptFromVocabulary(const std::string& vocabulary,
                                                 const std::string& code) const override {
        return cdm().getStandardConcept(vocabulary, code);
    }
    ConceptData getValueConceptFromVocabulary(const std::string& vocabulary, const std::string& code) const override {
        return cdm().getValueConcept(vocabulary, code);
    }
    ConceptData getSourceConceptFromVocabulary(const std::string& vocabulary, const std::string& code) const override {
        return cdm().getSourceConcept(vocabulary, code);
    }
    ConceptData getStandardConceptFromId(long long id) const override { return cdm().getStandardConceptById(id); }
    const EnvironmentDatabase& getEnvironmentDatabase() const override { return environment; }

    TMTable* person = nullptr;
    const CSVDriver* driver = nullptr;
    EnvironmentDatabase environment;

private:
    const CSVDriver& cdm() const {
        if (driver == nullptr) throw NoConceptData(std::int64_t{0});
        return *driver;
    }
};

// The chain of one field-to-field map with logic, built and compiled as the CDM table builds it.
class MapChain {
public:
    MapChain(const TMSourceTable* source, Field const* sourceField, const OwnTable* own, const std::string& target,
             const std::string& logic, const TransformLookups& lookups)
        : source_(source), sourceField_(sourceField), chain_(source, sourceField, own, target) {
        TMFieldRuleHandler handler(chain_.getInputFields(), lookups, own, synthetic_);
        createRules(logic, handler, true, false);
        for (const auto& [rule, array, index, name, noInput, names] : handler.getRules())
            chain_.addRule(rule, true, array, index, name, noInput, names);
        chain_.setPreservedVarNames(handler.getPreservedVarNames());
        if (!chain_.compilePlan()) throw std::runtime_error("no plan for `" + logic + "': " + chain_.getPlanStatus());
    }

    // Runs the chain on one source value, as a worker does for a row; the result's value, or null
    // when the row was rejected. `slots` and `context` are the thread's own.
    const Value* run(Value* input, std::vector<MappedValue>& slots, ContextCache& context) const {
        clean(slots);
        slots.emplace_back(sourceField_, false, input, true);
        context.currentSourceTable = source_;
        context.rejected = false;
        TMRuleChain::SlotRows extra;
        chain_.mapValues(slots, extra, noRelated_, noRelatedLists_, context);
        for (auto& row : extra) clean(row);
        if (context.rejected || slots.empty()) return nullptr;
        return slots.front().value;
    }

    static void clean(std::vector<MappedValue>& slots) {
        for (MappedValue& slot : slots) TMRule::cleanMappedValue(slot);
        slots.clear();
    }

    const TMRuleChain& chain() const { return chain_; }

private:
    const TMSourceTable* source_;
    Field const* sourceField_;
    std::list<TMFieldImpl> synthetic_;
    TMRuleChain chain_;
    const std::vector<MappedValue> noRelated_;
    const std::vector<std::vector<MappedValue>> noRelatedLists_;
};

// The CDM table `person' with its rows cached and frozen, the source table `visits.csv' whose
// field `person' is mapped through GetCDMValue, and the keys to look up.
struct CdmWorld {
    CdmWorld() {
        TMTable::useDedupCache = true;  // the configuration's default
        lookups.person = &person;
        getCdmValue = std::make_unique<MapChain>(&visits, visitsDoc->getFields()[0], &own, "person_id",
                                                 "GetCDMValue(@person:year_of_birth, [:person_id], [:person])",
                                                 lookups);
        // What the transform manager gives the looked-up table for the rule.
        for (const CdmTableDependency* cdm : getCdmValue->chain().getDependency().getCdmTableDependencies()) {
            person.cacheFields(cdm->getFieldNames());
            person.addIndices(cdm->getKeyIndices());
            if (!cdm->getKeyIndices().empty()) keyIndex = *cdm->getKeyIndices().begin();
        }
        if (keyIndex.getFieldCount() != 1) throw std::logic_error("GetCDMValue registered no key index");

        // The table's rows as its own logic writes them, cached one by one, then frozen.
        const long rows = tableSize();
        HeaderMap header;
        const auto& fields = personDoc->getAbstractFields();
        for (std::size_t i = 0; i < fields.size(); ++i) header[fields[i]] = static_cast<int>(i);
        for (long id = 1; id <= rows; ++id) {
            Value** values = new Value*[3]{new Value(static_cast<long long>(id)), new Value(std::string("P").append(std::to_string(id))),
                                           new Value(yearOf(id))};
            std::unique_ptr<Row> row(new Row(header, values, Value::valueMemoryPool));
            person.addRowToCache(row.get());
        }
        person.freezeIndices();

        std::mt19937_64 rng(11);
        keys.reserve(kKeys);
        for (std::size_t i = 0; i < kKeys; ++i) keys.emplace_back(static_cast<long long>(1 + rng() % rows));
    }

    std::unique_ptr<Table> personDoc =
        documentTable("person", {{"person_id", "integer"}, {"person_source_value", "varchar"}, {"year_of_birth", "integer"}});
    std::unique_ptr<Table> visitsDoc = documentTable("visits.csv", {{"person", "integer"}});
    CachedCdmTable person{personDoc.get(), nullptr};
    TMSourceTable visits{visitsDoc.get(), nullptr};
    AbstractField const* yearField = fieldOf(*personDoc, "year_of_birth");
    OwnTable own;
    Lookups lookups;
    std::unique_ptr<MapChain> getCdmValue;
    KeyIndex keyIndex;
    std::vector<Value> keys;
};

// Built on first use and left to the process's end: tearing down 10^6 cached rows would only
// lengthen the exit.
CdmWorld& cdmWorld() {
    static CdmWorld* world = new CdmWorld;
    return *world;
}

// A vocabulary of tableSize() concepts in the CDM folder: every tenth a standard SNOMED concept,
// the others ICD10 source codes each mapped ("Maps to") to one of them.
fs::path vocabularyFolder() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("morvane-lookup-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        const long concepts = tableSize();
        const long standard = concepts / kStandardEvery;
        std::ofstream c(d / "CONCEPT.csv");
        std::ofstream r(d / "CONCEPT_RELATIONSHIP.csv");
        c << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n";
        r << "concept_id_1\tconcept_id_2\trelationship_id\n";
        for (long i = 0; i < standard; ++i)
            c << 1000000000L + i << "\tFinding " << i << "\tCondition\tSNOMED\tClinical Finding\tS\tS" << i << '\n';
        for (long i = 0; i < concepts - standard; ++i) {
            c << 2000000000L + i << "\tCode " << i << "\tCondition\tICD10\tICD10 code\t\tC" << i << '\n';
            r << 2000000000L + i << '\t' << 1000000000L + i % standard << "\tMaps to\n";
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("morvane-lookup-bench-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

// The CDM driver over that folder, the source table `conditions.csv' whose field `code' is mapped
// through VocabMap, and the codes to look up with their standard concepts.
struct VocabWorld {
    VocabWorld() {
        lookups.driver = &driver;
        if (driver.getStandardConcept("ICD10", "C0").getAllStandardIds().empty())
            throw std::logic_error("the vocabulary did not load");
        vocabMap = std::make_unique<MapChain>(&conditions, conditionsDoc->getFields()[0], &own, "condition_concept_id",
                                              R"(VocabMap("ICD10"))", lookups);
        const long sources = tableSize() - tableSize() / kStandardEvery;
        const long standard = tableSize() / kStandardEvery;
        std::mt19937_64 rng(13);
        for (std::size_t i = 0; i < kKeys; ++i) {
            const long k = static_cast<long>(rng() % sources);
            codes.push_back(std::string("C").append(std::to_string(k)));
            keys.emplace_back(codes.back());
            expected.push_back(1000000000LL + k % standard);
        }
    }

    CdmFolder folder{vocabularyFolder()};
    CSVDriver driver{folder};
    std::unique_ptr<Table> conditionsDoc = documentTable("conditions.csv", {{"code", "varchar"}});
    TMSourceTable conditions{conditionsDoc.get(), nullptr};
    OwnTable own;
    Lookups lookups;
    std::unique_ptr<MapChain> vocabMap;
    std::vector<std::string> codes;
    std::vector<Value> keys;
    std::vector<long long> expected;
};

VocabWorld& vocabWorld() {
    static VocabWorld* world = new VocabWorld;
    return *world;
}

std::size_t startOf(const benchmark::State& state) {
    return static_cast<std::size_t>(state.thread_index()) * (kKeys / 8 + 7919);
}

void finish(benchmark::State& state, long wrong) {
    state.SetItemsProcessed(state.iterations());
    if (wrong != 0) state.SkipWithError((std::to_string(wrong) + " look-ups gave a wrong answer").c_str());
}

void BM_CachedTableLookup(benchmark::State& state) {
    CdmWorld& w = cdmWorld();
    std::size_t i = startOf(state);
    std::vector<Value const*> keyValues(1);
    long wrong = 0;
    for (auto _ : state) {
        const Value& id = w.keys[i++ % kKeys];
        keyValues[0] = &id;
        const Key key(w.keyIndex, keyValues, true);
        RowIterator rows = w.person.getFromCache(key);
        const Value* year = rows == RowIterator() ? nullptr : (*rows)->getValue(w.yearField, true);
        if (year == nullptr || year->as_int() != yearOf(id.as_int())) ++wrong;
    }
    finish(state, wrong);
}

void BM_GetCDMValueRule(benchmark::State& state) {
    CdmWorld& w = cdmWorld();
    std::size_t i = startOf(state);
    std::vector<MappedValue> slots;
    ContextCache context;
    long wrong = 0;
    for (auto _ : state) {
        Value& id = w.keys[i++ % kKeys];
        const Value* year = w.getCdmValue->run(&id, slots, context);
        if (year == nullptr || year->as_int() != yearOf(id.as_int())) ++wrong;
    }
    MapChain::clean(slots);
    finish(state, wrong);
}

void BM_VocabularyLookup(benchmark::State& state) {
    VocabWorld& w = vocabWorld();
    std::size_t i = startOf(state);
    long wrong = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % kKeys;
        const ConceptData data = w.driver.getStandardConcept("ICD10", w.codes[k]);
        const auto& ids = data.getAllStandardIds();
        if (ids.size() != 1 || ids[0] != w.expected[k]) ++wrong;
    }
    finish(state, wrong);
}

void BM_VocabMapRule(benchmark::State& state) {
    VocabWorld& w = vocabWorld();
    std::size_t i = startOf(state);
    std::vector<MappedValue> slots;
    ContextCache context;
    long wrong = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % kKeys;
        const Value* id = w.vocabMap->run(&w.keys[k], slots, context);
        if (id == nullptr || id->as_int() != w.expected[k]) ++wrong;
    }
    MapChain::clean(slots);
    finish(state, wrong);
}

// One fill of a visit table: the rows of the shares are made and cached by `threads` threads at
// once, then the table's indices are frozen.
void BM_CacheRowsThenFreeze(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const long rows = tableSize() / 5;
    std::unique_ptr<Table> doc = documentTable(
        "visit_occurrence", {{"visit_occurrence_id", "integer"}, {"person_id", "integer"}, {"visit_source_value", "varchar"}});
    HeaderMap header;
    const auto& fields = doc->getAbstractFields();
    for (std::size_t i = 0; i < fields.size(); ++i) header[fields[i]] = static_cast<int>(i);
    KeyIndex byCode;
    byCode.addKeyField(fieldOf(*doc, "visit_source_value"));
    long wrong = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto visits = std::make_unique<CachedCdmTable>(doc.get(), nullptr);
        visits->cacheField(std::string("visit_occurrence_id"));
        visits->addIndex(byCode);
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (long id = 1 + t; id <= rows; id += threads) {
                    Value** values = new Value*[3]{new Value(static_cast<long long>(id)),
                                                   new Value(static_cast<long long>(id / 20)),
                                                   new Value(std::string("encounter-").append(std::to_string(id)))};
                    std::unique_ptr<Row> row(new Row(header, values, Value::valueMemoryPool));
                    visits->addRowToCache(row.get());
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        visits->freezeIndices();
        state.PauseTiming();
        if (static_cast<long>(visits->getCache().size()) != rows) ++wrong;
        std::vector<Value const*> probe(1);
        Value code(std::string("encounter-").append(std::to_string(rows / 2)));
        probe[0] = &code;
        RowIterator found = visits->getFromCache(Key(byCode, probe, true));
        if (found == RowIterator()) ++wrong;
        visits.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
    if (wrong != 0) state.SkipWithError("a fill lost rows");
}

BENCHMARK(BM_CacheRowsThenFreeze)->Arg(1)->Arg(8)->ArgNames({"threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedTableLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetCDMValueRule)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VocabularyLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VocabMapRule)->Threads(1)->Threads(8)->UseRealTime();

// Prints the usual table, then each rule's rate as a share of the raw look-up it wraps.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median, reported after the repetitions, is the one kept.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[{run.run_name.function_name, static_cast<int>(run.threads)}] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const int threads = 8;
        ratio("GetCDMValue", "BM_GetCDMValueRule", "cached-table look-up", "BM_CachedTableLookup", threads);
        ratio("VocabMap", "BM_VocabMapRule", "vocabulary look-up", "BM_VocabularyLookup", threads);
        ratio("VocabMap", "BM_VocabMapRule", "cached-table look-up", "BM_CachedTableLookup", threads);
    }

private:
    void ratio(const char* rule, const char* ruleRun, const char* raw, const char* rawRun, int threads) {
        auto r = rates.find({ruleRun, threads});
        auto b = rates.find({rawRun, threads});
        if (r == rates.end() || b == rates.end()) return;
        std::printf("%s on %d threads: %.0f look-ups/s, %s %.0f look-ups/s, ratio %.3f\n", rule, threads, r->second,
                    raw, b->second, r->second / b->second);
    }

    std::map<std::pair<std::string, int>, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
