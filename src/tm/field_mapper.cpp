/*
 * Resolves a rule statement's named field references to indices into a chain's field list, and
 * keeps that map in step as the list changes. update first checks whether the existing map still
 * fits; otherwise rebuildMap records the list as a FieldListSnapshot and resolves each element by
 * name through it, calling rebuildingElementMap, then missingElement for each unresolved
 * reference, then rebuiltElementMap. The subclasses differ only in those hooks and in how an
 * all-fields map grows and shrinks. Input and delete mappers throw on a missing field, output
 * mappers number missing ones after the others, and delete mappers keep their map descending
 * without ignored fields.
 */
#include "tm/field_mapper.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "db/database.h"

namespace {

// Casts through unsigned char, because std::tolower on a negative char is undefined; only
// single-byte ASCII letters change.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Differing sizes can never match, so the length check comes before the per-byte comparison.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- FieldListSnapshot

// A field list shared by the mappers resolved over it, with an index of its fields by lower-cased
// name. A chain's list mostly grows at its end from one rule to the next, so the thread's latest
// snapshot is extended when a list starts with it: each mapper keeps the snapshot and the length
// it saw, and entries below any length never change.
class FieldListSnapshot {
public:
    explicit FieldListSnapshot(const std::vector<const AbstractField*>& fields) : fields_(fields) {}

    // When the thread's latest snapshot is alive and agrees with `fields` over their common
    // length, the tail of `fields` is appended to it and it is returned. Example: the snapshot
    // holds [a,b,c] and fields is [a,b,c,d,e], so d and e are appended. With fields [a,b], nothing
    // is appended and the caller's own count of 2 hides c. Any disagreement starts a new snapshot,
    // which becomes the latest.
    static std::shared_ptr<FieldListSnapshot> of(const std::vector<const AbstractField*>& fields) {
        // Weak, so that a snapshot lives only as long as a mapper holds it: its entries are
        // compared by address, and a dead field's address may be reused.
        thread_local std::weak_ptr<FieldListSnapshot> latest;
        // Short lists (a rule's own inputs, say) are copied: sharing pays for long ones only, and
        // keeping them out leaves the chain's list as the one to extend.
        if (fields.size() < kShareFrom) return std::make_shared<FieldListSnapshot>(fields);
        std::shared_ptr<FieldListSnapshot> snapshot = latest.lock();
        if (snapshot != nullptr) {
            std::vector<const AbstractField*>& own = snapshot->fields_;
            // Entries are only ever appended, never changed, so every mapper's prefix of this
            // snapshot stays valid while others extend it.
            const size_t common = std::min(own.size(), fields.size());
            if (std::equal(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(common), own.begin())) {
                own.insert(own.end(), fields.begin() + static_cast<std::ptrdiff_t>(common), fields.end());
                return snapshot;
            }
        }
        snapshot = std::make_shared<FieldListSnapshot>(fields);
        latest = snapshot;
        return snapshot;
    }

    // `count` must not exceed the snapshot's length; the prefix is returned as a new vector.
    std::vector<const AbstractField*> prefix(size_t count) const {
        return {fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(count)};
    }

    // Among the first `count` fields, the one `reference` names: same name and, when both name
    // a table, the same table (ignoring ASCII case). Of several, the last, provided they all have
    // the same type and none is NULL-typed; -1 otherwise.
    int resolve(const Morvane::TableField& reference, size_t count, bool tableWithoutNameMatches) const {
        // The name index is built lazily and only as far as `count`, so extending a shared
        // snapshot costs nothing until a mapper resolves over the longer list.
        indexUpTo(count);
        auto it = byName_.find(lower(reference.field));
        if (it == byName_.end()) return -1;
        int choice = -1;
        // Indices per name are ascending, so the first one at or past `count` ends the search.
        for (int index : it->second) {
            if (static_cast<size_t>(index) >= count) break;
            const AbstractField* candidate = fields_[static_cast<size_t>(index)];
            const AbstractTable* table = candidate->getAbstractTable();
            // A candidate is skipped only when the reference names a table, the candidate has a
            // table, and the names differ. With the flag set, a table with an empty name never
            // causes a skip.
            if (!reference.table.empty() && table != nullptr &&
                !(tableWithoutNameMatches && table->getName().empty()) &&
                !equalsIgnoringCase(table->getName(), reference.table))
                continue;
            if (choice < 0) {
                choice = index;
                continue;
            }
            // Example: x of INT from t1 at 2 and x of INT from t2 at 5, with a reference to x
            // naming no table, gives 5. If the second x were STRING, or either were NULL-typed,
            // the result would be -1.
            ValueType chosen = fields_[static_cast<size_t>(choice)]->getType();
            ValueType later = candidate->getType();
            if (chosen != later || chosen == ValueType::Null || later == ValueType::Null) return -1;
            choice = index;
        }
        return choice;
    }

private:
    // Lists shorter than 16 entries get a private copy and never touch the thread's latest
    // snapshot.
    static constexpr size_t kShareFrom = 16;

    void indexUpTo(size_t count) const {
        for (; indexed_ < count; ++indexed_) {
            const AbstractField* f = fields_[indexed_];
            // Null entries occupy a position but are never found by name.
            if (f != nullptr) byName_[lower(f->getName())].push_back(static_cast<int>(indexed_));
        }
    }

    std::vector<const AbstractField*> fields_;
    // Lower-cased name -> indices in ascending order, for the first indexed_ fields.
    mutable std::unordered_map<std::string, std::vector<int>> byName_;
    // How many leading entries of fields_ byName_ already covers; it only grows.
    mutable size_t indexed_ = 0;
};

// ---------------------------------------------------------------- FieldMapperElement

bool FieldMapperElement::validate(const AbstractField* field, int id) const {
    // An equal id is required first. The stored field pointer then decides, and a different
    // pointer still passes when the name matches, so a field that was replaced by one of the same
    // name keeps the map.
    if (id != id_) return false;
    if (field == field_) return true;
    return field != nullptr && equalsIgnoringCase(field->getName(), reference_.field);
}

// ---------------------------------------------------------------- FieldMapper

FieldMapper::FieldMapper(const FieldMapper& other) { copyElementsFrom(other); }

// Clears before copying, so a target's old elements and map never mix with the source's.
FieldMapper& FieldMapper::operator=(const FieldMapper& other) {
    if (this == &other) return *this;
    reset();
    copyElementsFrom(other);
    return *this;
}

// Only references, ids and the map are copied, not the resolved field pointers, so a copy's first
// update validates by name alone. Going through addElement rebuilds fields_ and byField_ in the
// same order.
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

// emplace never overwrites, so for a repeated reference byField_ keeps the first element's
// position.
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

// Callable on a const mapper because elements_ is mutable.
void FieldMapper::setId(const Morvane::TableField& reference, int id) const {
    auto it = byField_.find(reference);
    if (it != byField_.end()) elements_[it->second].id_ = id;
}

// Compares addresses, not values. Two equal references at different positions are told apart, and
// a copy of a reference matches nothing.
int FieldMapper::indexOfReference(const Morvane::TableField& reference) const {
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (&elements_[i].reference_ == &reference || &fields_[i] == &reference) return static_cast<int>(i);
    }
    return -1;
}

std::vector<const AbstractField*> FieldMapper::getLoadedFields() const {
    return loaded_ != nullptr ? loaded_->prefix(loadedCount_) : std::vector<const AbstractField*>();
}

// The count is taken from `fields`, not the snapshot, because a shared snapshot may already be
// longer than this list.
void FieldMapper::load(const std::vector<const AbstractField*>& fields) const {
    loaded_ = FieldListSnapshot::of(fields);
    loadedCount_ = fields.size();
}

int FieldMapper::resolveLoaded(const Morvane::TableField& reference, bool tableWithoutNameMatches) const {
    return loaded_ != nullptr ? loaded_->resolve(reference, loadedCount_, tableWithoutNameMatches) : -1;
}

void FieldMapper::update(const std::vector<const AbstractField*>& fields) const {
    // A mapper naming no field reloads every time and only resizes its map.
    if (usesAllFields()) {
        load(fields);
        updateAllFieldsMap(fields.size());
        return;
    }
    // The map is kept when each entry i is in range for `fields` and element i still validates
    // there. Example: map [2,0] stays when fields[2] and fields[0] still bear the first and second
    // names. An empty map, or a list shorter than the map, always rebuilds.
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
    load(fields);
    rebuildingElementMap();

    for (FieldMapperElement& e : elements_) {
        // Passing true lets a reference naming a table still match a field whose table has an
        // empty name.
        const int choice = resolveLoaded(e.reference_, true);
        if (choice < 0) {
            missingElement(e.reference_);
            continue;
        }
        map_.push_back(choice);
        e.id_ = choice;
        // The pointer is stored so that a later update can validate by identity before falling
        // back to the name.
        e.field_ = fields[static_cast<size_t>(choice)];
    }
    rebuiltElementMap();
}

void FieldMapper::updateAllFieldsMap(size_t count) const {
    // getMapDifference lets a subclass count entries the map does not hold; it is 0 here.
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
    // A map whose last entry equals its size minus one is extended, e.g. [0,1,2] with n 5 becomes
    // [0,1,2,3,4]. Any other map is rebuilt as 0 to n-1.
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
    // The lookup is by address, so only a reference object taken from this mapper is recognised.
    int index = indexOfReference(reference);
    return index >= 0 && missing_.count(static_cast<size_t>(index)) > 0;
}

void FieldOutputMapper::missingElement(const Morvane::TableField& reference) const {
    int index = indexOfReference(reference);
    if (index >= 0) missing_.insert(static_cast<size_t>(index));
    // The count grows even when the reference is not one of this mapper's objects, so it can
    // exceed missing_.size().
    ++missingCount_;
}

void FieldOutputMapper::rebuildingElementMap() const {
    missing_.clear();
    missingCount_ = 0;
}

void FieldOutputMapper::rebuiltElementMap() const {
    if (usesAllFields()) return;
    // Example: five named outputs with two missing at positions 1 and 3 get ids 3 and 4, appended
    // after the three resolved indices. missing_ is ordered, so ids follow naming order.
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
    // Outputs are recorded as exceptions, so a field both consumed and written is taken out of the
    // delete map.
    for (const auto& r : outputs.getFields()) ignored_.insert(r);
}

void FieldDeleteMapper::ignoreField(const Morvane::TableField& reference) { ignored_.insert(reference); }

void FieldDeleteMapper::missingElement(const Morvane::TableField& reference) const {
    throw reference.toString() + " is missing in input";
}

void FieldDeleteMapper::reduceMapSize(size_t n) const {
    // The map is descending, so keeping its last n entries keeps the n smallest ids. Example:
    // [4,3,2,1,0] with n 3 becomes [2,1,0]. A map shorter than n is cleared instead.
    if (map_.size() < n) {
        map_.clear();
        return;
    }
    map_.erase(map_.begin(), map_.end() - static_cast<std::ptrdiff_t>(n));
}

void FieldDeleteMapper::increaseMapSize(size_t n) const {
    size_t size = map_.size();
    // A descending identity map has its size minus one at the front. Its new ids are appended
    // ascending, e.g. [2,1,0] with n 5 becomes [2,1,0,3,4], and rebuiltElementMap then sorts this
    // into [4,3,2,1,0].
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
        // As TableField::getFieldId without scopes, by the loaded list's name index.
        int id = resolveLoaded(ref, false);
        if (id >= 0) keep.push_back(id);
    }
    std::sort(keep.begin(), keep.end(), std::greater<int>());
    std::sort(map_.begin(), map_.end(), std::greater<int>());
    // Each ignored id removes one occurrence; any duplicates that remain are collapsed by the
    // unique below, which works because the map is sorted.
    for (int id : keep) {
        auto it = std::find(map_.begin(), map_.end(), id);
        if (it != map_.end()) map_.erase(it);
    }
    map_.erase(std::unique(map_.begin(), map_.end()), map_.end());
}
