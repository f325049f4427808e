#include "tm/field_mapper.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "db/database.h"

namespace {

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- FieldMapperElement

bool FieldMapperElement::validate(const AbstractField* field, int id) const {
    if (id != id_) return false;
    if (field == field_) return true;
    return field != nullptr && equalsIgnoringCase(field->getName(), reference_.field);
}

// ---------------------------------------------------------------- FieldMapper

FieldMapper::FieldMapper(const FieldMapper& other) { copyElementsFrom(other); }

FieldMapper& FieldMapper::operator=(const FieldMapper& other) {
    if (this == &other) return *this;
    reset();
    copyElementsFrom(other);
    return *this;
}

void FieldMapper::copyElementsFrom(const FieldMapper& other) {
    for (const FieldMapperElement& e : other.elements_) {
        addElement(e.getTableField());
        elements_.back().id_ = e.id_;
    }
    map_.insert(map_.end(), other.map_.begin(), other.map_.end());
}

void FieldMapper::reset() {
    elements_.clear();
    byField_.clear();
    fields_.clear();
    map_.clear();
}

void FieldMapper::addElement(const Morvane::TableField& reference) {
    elements_.emplace_back(reference);
    fields_.push_back(reference);
    byField_.emplace(reference, elements_.size() - 1);
}

void FieldMapper::addElements(const std::vector<Morvane::TableField>& references) {
    for (const auto& r : references) addElement(r);
}

int FieldMapper::getId(const Morvane::TableField& reference) const {
    auto it = byField_.find(reference);
    return it == byField_.end() ? -1 : elements_[it->second].id_;
}

void FieldMapper::setId(const Morvane::TableField& reference, int id) const {
    auto it = byField_.find(reference);
    if (it != byField_.end()) elements_[it->second].id_ = id;
}

int FieldMapper::indexOfReference(const Morvane::TableField& reference) const {
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (&elements_[i].reference_ == &reference || &fields_[i] == &reference) return static_cast<int>(i);
    }
    return -1;
}

void FieldMapper::update(const std::vector<const AbstractField*>& fields) const {
    if (usesAllFields()) {
        loadedFields_ = fields;
        updateAllFieldsMap(fields.size());
        return;
    }
    if (!map_.empty() && fields.size() >= map_.size()) {
        bool valid = true;
        for (size_t i = 0; i < map_.size() && valid; ++i) {
            int k = map_[i];
            valid = i < elements_.size() && k >= 0 && static_cast<size_t>(k) < fields.size() &&
                    elements_[i].validate(fields[static_cast<size_t>(k)], k);
        }
        if (valid) return;
    }
    rebuildMap(fields);
}

void FieldMapper::rebuildMap(const std::vector<const AbstractField*>& fields) const {
    map_.clear();
    loadedFields_ = fields;
    rebuildingElementMap();

    struct Candidate {
        int index;
        std::string table;  // lower case; empty when the field has no table
    };
    std::unordered_map<std::string, std::vector<Candidate>> byName;
    byName.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const AbstractField* f = fields[i];
        if (f == nullptr) continue;
        const AbstractTable* t = f->getAbstractTable();
        byName[lower(f->getName())].push_back(Candidate{static_cast<int>(i), t ? lower(t->getName()) : std::string()});
    }

    for (FieldMapperElement& e : elements_) {
        const Morvane::TableField& ref = e.reference_;
        auto it = byName.find(lower(ref.field));
        int choice = -1;
        bool ambiguous = false;
        if (it != byName.end()) {
            std::string wantedTable = lower(ref.table);
            for (const Candidate& c : it->second) {
                if (!wantedTable.empty() && !c.table.empty() && c.table != wantedTable) continue;
                if (choice < 0) {
                    choice = c.index;
                    continue;
                }
                ValueType chosen = fields[static_cast<size_t>(choice)]->getType();
                ValueType later = fields[static_cast<size_t>(c.index)]->getType();
                if (chosen != later || chosen == ValueType::Null || later == ValueType::Null) {
                    ambiguous = true;
                    break;
                }
                choice = c.index;
            }
        }
        if (choice < 0 || ambiguous) {
            missingElement(ref);
            continue;
        }
        map_.push_back(choice);
        e.id_ = choice;
        e.field_ = fields[static_cast<size_t>(choice)];
    }
    rebuiltElementMap();
}

void FieldMapper::updateAllFieldsMap(size_t count) const {
    long current = static_cast<long>(map_.size()) + getMapDifference();
    long wanted = static_cast<long>(count);
    if (current == wanted) return;
    if (current < wanted) increaseMapSize(count);
    else reduceMapSize(count);
    rebuiltElementMap();
}

void FieldMapper::reduceMapSize(size_t n) const { map_.resize(n); }

void FieldMapper::increaseMapSize(size_t n) const {
    size_t size = map_.size();
    if (!map_.empty() && map_.back() == static_cast<int>(size) - 1) {
        for (size_t i = size; i < n; ++i) map_.push_back(static_cast<int>(i));
        return;
    }
    map_.clear();
    for (size_t i = 0; i < n; ++i) map_.push_back(static_cast<int>(i));
}

std::string FieldMapper::toString() const {
    std::string out;
    size_t n = elements_.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2) out += " and ";
            else if (i == n - 1) out += ", and ";
            else out += ", ";
        }
        out += elements_[i].reference_.toString();
    }
    return out;
}

// ---------------------------------------------------------------- FieldInputMapper

void FieldInputMapper::missingElement(const Morvane::TableField& reference) const {
    throw reference.toString() + " doesn't exist in input set";
}

// ---------------------------------------------------------------- FieldOutputMapper

FieldOutputMapper::FieldOutputMapper(const FieldOutputMapper& other)
    : FieldMapper(other), missing_(other.missing_), missingCount_(other.missingCount_) {}

FieldOutputMapper& FieldOutputMapper::operator=(const FieldOutputMapper& other) {
    if (this == &other) return *this;
    FieldMapper::operator=(other);
    // The elements were copied in the same order, so the same positions are missing.
    missing_ = other.missing_;
    missingCount_ = other.missingCount_;
    return *this;
}

void FieldOutputMapper::reset() {
    FieldMapper::reset();
    missing_.clear();
    missingCount_ = 0;
}

void FieldOutputMapper::addMapperElements(const FieldMapper& other) {
    for (const auto& r : other.getFields()) addElement(r);
}

bool FieldOutputMapper::isMissing(const Morvane::TableField& reference) const {
    int index = indexOfReference(reference);
    return index >= 0 && missing_.count(static_cast<size_t>(index)) > 0;
}

void FieldOutputMapper::missingElement(const Morvane::TableField& reference) const {
    int index = indexOfReference(reference);
    if (index >= 0) missing_.insert(static_cast<size_t>(index));
    ++missingCount_;
}

void FieldOutputMapper::rebuildingElementMap() const {
    missing_.clear();
    missingCount_ = 0;
}

void FieldOutputMapper::rebuiltElementMap() const {
    if (usesAllFields()) return;
    int id = static_cast<int>(fields_.size()) - static_cast<int>(missing_.size());
    for (size_t index : missing_) {
        setId(fields_[index], id);
        map_.push_back(id);
        ++id;
    }
}

// ---------------------------------------------------------------- FieldDeleteMapper

void FieldDeleteMapper::addInput(const FieldInputMapper& input) {
    for (const auto& r : input.getFields()) addElement(r);
}

void FieldDeleteMapper::ignoreFields(const FieldOutputMapper& outputs) {
    for (const auto& r : outputs.getFields()) ignored_.insert(r);
}

void FieldDeleteMapper::ignoreField(const Morvane::TableField& reference) { ignored_.insert(reference); }

void FieldDeleteMapper::missingElement(const Morvane::TableField& reference) const {
    throw reference.toString() + " is missing in input";
}

void FieldDeleteMapper::reduceMapSize(size_t n) const {
    if (map_.size() < n) {
        map_.clear();
        return;
    }
    map_.erase(map_.begin(), map_.end() - static_cast<std::ptrdiff_t>(n));
}

void FieldDeleteMapper::increaseMapSize(size_t n) const {
    size_t size = map_.size();
    if (!map_.empty() && map_.front() == static_cast<int>(size) - 1) {
        for (size_t i = size; i < n; ++i) map_.push_back(static_cast<int>(i));
        return;
    }
    map_.clear();
    for (size_t i = n; i > 0; --i) map_.push_back(static_cast<int>(i - 1));
}

void FieldDeleteMapper::rebuiltElementMap() const {
    std::vector<int> keep;
    for (const auto& ref : ignored_) {
        int id = ref.getFieldId(loadedFields_, false, false);
        if (id >= 0) keep.push_back(id);
    }
    std::sort(keep.begin(), keep.end(), std::greater<int>());
    std::sort(map_.begin(), map_.end(), std::greater<int>());
    for (int id : keep) {
        auto it = std::find(map_.begin(), map_.end(), id);
        if (it != map_.end()) map_.erase(it);
    }
    map_.erase(std::unique(map_.begin(), map_.end()), map_.end());
}
