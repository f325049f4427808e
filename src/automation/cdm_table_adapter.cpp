/*
 * Presents CDM schema definitions as the data model's field and table abstractions. The table
 * adapter creates one field adapter per definition column when it is built. Header names from a
 * file are matched to those columns by findField. setFieldOrder, lineColumns and headerProblem all
 * rely on that one matching rule, so changing it changes all three together.
 */
#include "automation/cdm_table_adapter.h"

#include <algorithm>
#include <cctype>
#include <locale>

#include "app/etllog.h"
#include "util/utf8_text.h"

namespace {

std::string lowered(std::string const& text) {
    std::string out = text;
    // Each byte is lowered on its own with the global locale's rules.
    for (char& c : out) c = std::tolower(c, std::locale());
    return out;
}

std::string trimmed(std::string const& text) {
    std::locale loc;
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(text[begin], loc)) ++begin;
    while (end > begin && std::isspace(text[end - 1], loc)) --end;
    return text.substr(begin, end - begin);
}

// A header name as a message shows it: a long one cut (on a character boundary), with its length.
// It comes from outside the program: shown as every log shows such text.
std::string shown(std::string const& name) {
    // A name longer than 60 characters is cut to 60, and its byte length is added. For example, a
    // 70-character ASCII name shows its first 60 characters followed by " (70 bytes)".
    constexpr std::size_t kShown = 60;
    std::string text(1, '\'');
    text += Morvane::shownText(name, kShown);
    text += '\'';
    if (Morvane::characterCount(name) > kShown) text += " (" + std::to_string(name.size()) + " bytes)";
    return text;
}

}  // namespace

CDMFieldAdapter::CDMFieldAdapter(CDM_Field const& field, CDMTableAdapter* table)
    : AbstractField(field.name, cdmTypeToValueType(field.type), table), definition(&field) {
    // Every column of a CDM definition is a real stored column, so none is virtual or
    // deduplicated.
    virtual_ = false;
    dedup_ = false;
}

ValueType CDMFieldAdapter::cdmTypeToValueType(CDM_TYPE type) {
    // This table is indexed by the CDM_TYPE value: 0 and 2 give Integer, 1 gives Float, 3 and 4
    // give Date.
    static constexpr ValueType byType[] = {ValueType::Integer, ValueType::Float, ValueType::Integer, ValueType::Date,
                                           ValueType::Date};
    // The range check keeps byType from being indexed out of bounds.
    if (type < 0 || type > 4) return ValueType::String;
    return byType[type];
}

CDMTableAdapter::CDMTableAdapter(CDM_Table const& table, std::string const& storedIn)
    : AbstractTable(storedIn.empty() ? table.name : storedIn), definition(&table) {
    abstractFields_.reserve(table.fields.size());
    // Each field keeps a pointer to its CDM_Field, so the CDM_Table definition must outlive this
    // adapter.
    for (auto const& field : table.fields) abstractFields_.push_back(new CDMFieldAdapter(field, this));
    if (auto* log = etllog::raw())
        log->debug("CDMTableAdapter: Created adapter for table '{}' with {} fields", name_, abstractFields_.size());
}

CDMTableAdapter::~CDMTableAdapter() = default;

AbstractField const* CDMTableAdapter::findField(std::string const& header) const {
    // Only the header is trimmed; field names are lowered but not trimmed. For example, "
    // Concept_ID " matches concept_id.
    std::string wanted = trimmed(lowered(header));
    for (AbstractField const* field : abstractFields_)
        if (lowered(field->getName()) == wanted) return field;
    return nullptr;
}

std::vector<CDM_Field const*> CDMTableAdapter::lineColumns(std::vector<std::string> const& headers,
                                                           std::size_t fieldCount) const {
    // Headers past fieldCount are ignored. Fields with no header, or with an unknown name, stay
    // null and are read as text.
    std::vector<CDM_Field const*> columns(fieldCount, nullptr);
    for (std::size_t i = 0; i < headers.size() && i < fieldCount; ++i)
        if (auto const* field = static_cast<CDMFieldAdapter const*>(findField(headers[i])))
            columns[i] = field->getDefinition();
    return columns;
}

std::string CDMTableAdapter::headerProblem(std::vector<std::string> const& headers,
                                           std::vector<std::string> const* needed) const {
    std::vector<std::string> problems;
    std::vector<AbstractField const*> named, repeated;
    std::string unknown, twice;
    auto add = [](std::string& list, std::string const& name) { list += (list.empty() ? "" : ", ") + name; };
    auto among = [](std::vector<AbstractField const*> const& fields, AbstractField const* field) {
        return std::find(fields.begin(), fields.end(), field) != fields.end();
    };
    // One name where the table has several columns: the line is not separated by TABs.
    if (headers.size() == 1 && abstractFields_.size() > 1 && findField(headers.front()) == nullptr)
        return "its header line " + shown(headers.front()) + " holds no TAB: the file is not TAB-separated";
    for (std::string const& header : headers) {
        AbstractField const* field = findField(header);
        if (field == nullptr) {
            add(unknown, shown(header));
        } else if (!among(named, field)) {
            named.push_back(field);
        } else if (!among(repeated, field)) {
            repeated.push_back(field);
            add(twice, field->getName());
        }
    }
    if (!unknown.empty()) problems.push_back("it names " + unknown + ", which table " + definition->name + " lacks");
    if (!twice.empty()) problems.push_back("it names " + twice + " twice");
    std::string missing;
    for (AbstractField const* field : abstractFields_) {
        auto const* column = static_cast<CDMFieldAdapter const*>(field)->getDefinition();
        // Without `needed`, every non-nullable column is required. With it, only the columns whose
        // exact names appear in `needed` are required.
        bool const required = needed == nullptr ? !column->nullable
                                                : std::find(needed->begin(), needed->end(), column->name) != needed->end();
        if (required && !among(named, field)) add(missing, column->name);
    }
    if (!missing.empty())
        problems.push_back("it leaves out " + missing + (needed == nullptr ? ", which may not be empty" : ", which is read"));
    std::string text;
    // The problems are joined with "; ", and the result is empty when there are none.
    for (std::string const& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    return text;
}

bool CDMTableAdapter::setFieldOrder(std::vector<std::string> const& headers) {
    // The order is rebuilt from scratch on each call. Unmatched headers are skipped and a repeated
    // header is added again, so positions need not line up with `headers`.
    orderedFields.clear();
    orderedFields.reserve(headers.size());
    bool all = true;
    for (auto const& header : headers) {
        if (AbstractField const* field = findField(header)) {
            orderedFields.push_back(field);
        } else {
            if (auto* log = etllog::raw())
                log->warn("CDMTableAdapter: Field {} not found in schema for table {}", shown(header), definition->name);
            all = false;
        }
    }
    return all;
}
