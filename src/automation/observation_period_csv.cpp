#include "automation/observation_period_csv.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automation/cdm_table_adapter.h"
#include "automation/derived_csv_cells.h"
#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/derived_steps.h"
#include "automation/observation_period_task.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/csv_table.h"
#include "util/date.h"

namespace {

struct Span {
    bool seen = false;
    long long start = 0;
    long long end = 0;
};

// The earliest start and the latest end per person. Rows of one person mostly come together, so
// the last person's span is kept at hand.
class Fold {
public:
    void add(long long person, long long start, long long end) {
        if (last == nullptr || lastPerson != person) {
            last = &spans[person];
            lastPerson = person;
        }
        Span& span = *last;
        if (!span.seen) {
            span = {true, start, end};
        } else {
            if (start < span.start) span.start = start;
            if (end > span.end) span.end = end;
        }
    }
    // Takes in another fold's spans, as if its rows had been added here.
    void merge(Fold const& other) {
        for (auto const& [person, span] : other.spans) add(person, span.start, span.end);
    }
    bool empty() const { return spans.empty(); }
    // Every person's span, by ascending person id.
    std::vector<std::pair<long long, Span>> byPerson() const {
        std::vector<std::pair<long long, Span>> out(spans.begin(), spans.end());
        std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        return out;
    }

private:
    std::unordered_map<long long, Span> spans;
    Span* last = nullptr;
    long long lastPerson = 0;
};

AbstractField const* fieldNamed(std::vector<AbstractField const*> const& fields, std::string const& name) {
    for (AbstractField const* f : fields)
        if (f->getName() == name) return f;
    return nullptr;
}

// What the reading of one clinical file found: the rows read, and those with a readable start.
struct FoldedRows {
    long long read = 0;
    long long dated = 0;
};

// Folds one clinical table's file, when the table is described and its file is there.
FoldedRows foldTable(ClinicalTable const& clinical, std::string const& directory, Fold& fold,
                     AbstractDatabase const& database) {
    FoldedRows rows;
    auto path = derivedcsv::tableFile(directory, clinical.table);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return rows;
    // Every clinical file of the target counts, also one that an earlier run wrote under a document
    // that this run's does not repeat: it is then read by the CDM schema's description of its table.
    AbstractTable const* table = derivedcsv::findTableByName(database, clinical.table);
    std::unique_ptr<CDMTableAdapter> schemaTable;
    if (table == nullptr) {
        try {
            schemaTable = std::make_unique<CDMTableAdapter>(
                CDMTables::getInstance(cdmVersionFromName(database.getName())).getTable(clinical.table));
        } catch (NoSuchTable const&) {
            return rows;
        }
        table = schemaTable.get();
    }
    derivedcsv::WrittenFields const written(database, *table);
    AbstractField const* person = fieldNamed(written.fields(), "person_id");
    AbstractField const* start = fieldNamed(written.fields(), clinical.startDateColumn);
    AbstractField const* end = fieldNamed(written.fields(), clinical.endDateColumn);
    // A file without an end column ends each row on its start; its other columns still count.
    if (end != nullptr && end != start) {
        std::vector<std::string> const header = derivedcsv::readHeaderCells(path);
        if (std::none_of(header.begin(), header.end(), [&](std::string const& name) {
                return Morvane::equalsIgnoreCase(name, clinical.endDateColumn);
            }))
            end = nullptr;
    }
    if (person == nullptr || start == nullptr) {
        etllog::log(spdlog::level::warn, "observation_period: {} missing person_id/{} column — skipping table",
                    clinical.table, clinical.startDateColumn);
        return rows;
    }
    std::vector<AbstractField const*> fields = {person, start};
    bool const hasEnd = end != nullptr && end != start;
    if (hasEnd) fields.push_back(end);
    // Only date values start or end a span.
    bool const datedStart = start->getType() == ValueType::Date;
    bool const datedEnd = hasEnd && end->getType() == ValueType::Date;
    rows.read = derivedcsv::readCells(
        path, fields, "observation_period", clinical.table, [&](derivedcsv::RecordCells const& r) {
            if (!r.has[1] || !datedStart) return;
            ++rows.dated;
            if (!r.has[0]) return;
            // A span reaches the latest of its rows' starts and ends: a row that ends before it
            // starts still lies on its start day.
            long long last = datedEnd && r.has[2] && r.value[2] > r.value[1] ? r.value[2] : r.value[1];
            fold.add(r.value[0], r.value[1], last);
        });
    etllog::log(spdlog::level::trace, "observation_period: folded {} rows from {}", rows.read, clinical.table);
    return rows;
}

}  // namespace

ObservationPeriodBuilder::ObservationPeriodBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long ObservationPeriodBuilder::build() {
    return derivedcsv::guarded("observation_period", [this] { return run(); });
}

long ObservationPeriodBuilder::run() {
    derivedcsv::DerivedTable const periods{"observation_period", "observation periods", logDir};
    AbstractTable const* target = periods.find(database);
    if (target == nullptr) return -1;
    std::string const& directory = database.getConnectionString();
    // Each clinical file is folded on its own, at the same time when several threads are allowed;
    // the spans and the lines logged are taken in the tables' order, so nothing depends on which
    // file ends first.
    std::vector<Fold> folds(CLINICAL_TABLES.size());
    std::vector<FoldedRows> found(CLINICAL_TABLES.size());
    std::vector<derivedsteps::Step> reads;
    for (std::size_t i = 0; i < CLINICAL_TABLES.size(); ++i)
        reads.push_back({CLINICAL_TABLES[i].table, [&, i] {
                             found[i] = foldTable(CLINICAL_TABLES[i], directory, folds[i], database);
                             return true;
                         }});
    derivedsteps::run(reads, threads);
    Fold fold;
    for (Fold const& one : folds) fold.merge(one);
    FoldedRows all;
    for (FoldedRows const& one : found) {
        all.read += one.read;
        all.dated += one.dated;
    }
    // Rows without a single readable start are no absence of events: periods were asked for and
    // cannot be made from what was written.
    if (all.read > 0 && all.dated == 0)
        return periods.cannotBuild(derivedcsv::noReadableDate("observation_period", all.read, "the clinical tables",
                                                              "start date", "observation periods"));
    if (fold.empty()) return periods.nothing("No clinical events found — skipping observation period creation");

    auto outPath = derivedcsv::tableFile(directory, "observation_period");
    std::vector<AbstractField const*> fields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    HeaderDefinition header;
    for (AbstractField const* f : fields) header.addHeader(f);
    derivedcsv::RowWriteWarning response("observation_period");
    long written = 0;
    derivedcsv::rewriteTable(outPath, fields, response, [&](CSVTable& writer) {
        auto const& map = header.getHeaders();
        for (auto const& [personId, span] : fold.byPerson()) {
            long long id = ++written;
            Value** values = new Value*[fields.size()];
            bool* owned = new bool[fields.size()];
            for (std::size_t i = 0; i < fields.size(); ++i) {
                values[i] = &Row::nullValue;
                owned[i] = false;
            }
            for (AbstractField const* field : header.getOrderedHeaders()) {
                std::string const& name = field->getName();
                Value* v = nullptr;
                if (name == "observation_period_id")
                    v = new Value(id);
                else if (name == "person_id")
                    v = new Value(personId);
                else if (name == "observation_period_start_date")
                    v = new Value(Morvane::dateFromSeconds(span.start));
                else if (name == "observation_period_end_date")
                    v = new Value(Morvane::dateFromSeconds(span.end));
                else if (name == "period_type_concept_id")
                    v = new Value(32817LL);
                if (v == nullptr) continue;
                auto slot = static_cast<std::size_t>(map.at(field));
                if (owned[slot]) delete values[slot];
                values[slot] = v;
                owned[slot] = true;
            }
            writer.insertRow(&response, new Row(map, values, owned, true, true, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
    });
    return periods.finish(written);
}
