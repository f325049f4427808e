#include "automation/cdm_table_adapter.h"

#include <cctype>
#include <locale>

#include "app/etllog.h"

namespace {

std::string lowered(std::string const& text) {
    std::string out = text;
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

}  // namespace

CDMFieldAdapter::CDMFieldAdapter(CDM_Field const& field, CDMTableAdapter* table)
    : AbstractField(field.name, cdmTypeToValueType(field.type), table), definition(&field) {
    virtual_ = false;
    dedup_ = false;
}

ValueType CDMFieldAdapter::cdmTypeToValueType(CDM_TYPE type) {
    static constexpr ValueType byType[] = {ValueType::Integer, ValueType::Float, ValueType::Integer, ValueType::Date,
                                           ValueType::Date};
    if (type < 0 || type > 4) return ValueType::String;
    return byType[type];
}

CDMTableAdapter::CDMTableAdapter(CDM_Table const& table) : AbstractTable(table.name), definition(&table) {
    abstractFields_.reserve(table.fields.size());
    for (auto const& field : table.fields) abstractFields_.push_back(new CDMFieldAdapter(field, this));
    if (auto* log = etllog::raw())
        log->debug("CDMTableAdapter: Created adapter for table '{}' with {} fields", name_, abstractFields_.size());
}

CDMTableAdapter::~CDMTableAdapter() = default;

AbstractField const* CDMTableAdapter::findField(std::string const& header) const {
    std::string wanted = trimmed(lowered(header));
    for (AbstractField const* field : abstractFields_)
        if (lowered(field->getName()) == wanted) return field;
    return nullptr;
}

bool CDMTableAdapter::setFieldOrder(std::vector<std::string> const& headers) {
    orderedFields.clear();
    orderedFields.reserve(headers.size());
    bool all = true;
    for (auto const& header : headers) {
        if (AbstractField const* field = findField(header)) {
            orderedFields.push_back(field);
        } else {
            if (auto* log = etllog::raw())
                log->warn("CDMTableAdapter: Field '{}' not found in schema for table {}", header, name_);
            all = false;
        }
    }
    return all;
}
