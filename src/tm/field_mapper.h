#pragma once
// Named field lists of a rule statement (its input filter, named outputs and consumed fields),
// resolved to indices into a chain's current field list. A mapper that names no field stands
// for every field of the chain.
//
// A mapper is resolved again whenever the chain's field list changes; resolving is const and
// works on mutable members, so a rule can keep its mappers const after it is built.
//
// The field list a mapper was resolved over is kept as a shared snapshot and a length, not as a
// copy: a chain of thousands of rules over a growing field list would otherwise hold a copy per
// rule. Snapshots are made and extended at parse time, in one thread.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/table_field.h"

class AbstractField;
class FieldListSnapshot;

class FieldMapperElement {
public:
    explicit FieldMapperElement(Morvane::TableField reference) : reference_(std::move(reference)) {}

    const Morvane::TableField& getTableField() const { return reference_; }
    const AbstractField* getAbstractField() const { return field_; }
    int getId() const { return id_; }
    // The element still stands at `id` in a list where `field` is: same id, and the same
    // field object or a field of the same name (ignoring ASCII case).
    bool validate(const AbstractField* field, int id) const;

private:
    friend class FieldMapper;

    Morvane::TableField reference_;
    const AbstractField* field_ = nullptr;
    int id_ = -1;
};

class FieldMapper {
public:
    FieldMapper() = default;
    FieldMapper(const FieldMapper& other);
    FieldMapper& operator=(const FieldMapper& other);
    virtual void reset();
    virtual ~FieldMapper() = default;

    void addElement(const Morvane::TableField& reference);
    void addElements(const std::vector<Morvane::TableField>& references);

    bool usesAllFields() const { return elements_.empty(); }
    size_t size() const { return map_.size(); }
    const std::vector<int>& getMap() const { return map_; }
    std::vector<int>& updateMap() { return map_; }
    const std::vector<Morvane::TableField>& getFields() const { return fields_; }
    // The field list of the last full rebuild or all-fields update.
    std::vector<const AbstractField*> getLoadedFields() const;

    // The id of the first element naming `reference`, or -1.
    int getId(const Morvane::TableField& reference) const;
    // Sets that element's id; nothing when no element names `reference`.
    void setId(const Morvane::TableField& reference, int id) const;

    // Resolves against `fields`, keeping the current map when it still holds.
    void update(const std::vector<const AbstractField*>& fields) const;
    void rebuildMap(const std::vector<const AbstractField*>& fields) const;
    void updateAllFieldsMap(size_t count) const;

    // "a", "a and b", "a, b, and c".
    std::string toString() const;

protected:
    // Called for a named field that does not resolve.
    virtual void missingElement(const Morvane::TableField& reference) const = 0;
    virtual void rebuildingElementMap() const {}
    virtual void rebuiltElementMap() const {}
    virtual void reduceMapSize(size_t n) const;
    virtual void increaseMapSize(size_t n) const;
    virtual int getMapDifference() const { return 0; }

    // The position in the element list of the element whose reference object is `reference`,
    // or of the `fields` entry that is; -1 for any other object.
    int indexOfReference(const Morvane::TableField& reference) const;
    void copyElementsFrom(const FieldMapper& other);

    mutable std::deque<FieldMapperElement> elements_;
    // Records `fields` as the loaded field list.
    void load(const std::vector<const AbstractField*>& fields) const;
    // The index in the loaded list that `reference` resolves to, or -1 (none, or ambiguous).
    // `tableWithoutNameMatches`: a field whose table has an empty name counts as having no table.
    int resolveLoaded(const Morvane::TableField& reference, bool tableWithoutNameMatches) const;

    // The loaded field list: the first loadedCount_ entries of loaded_.
    mutable std::shared_ptr<FieldListSnapshot> loaded_;
    mutable size_t loadedCount_ = 0;
    // The first element for each distinct reference, by its position in elements_.
    std::map<Morvane::TableField, size_t> byField_;
    std::vector<Morvane::TableField> fields_;
    mutable std::vector<int> map_;
};

class FieldInputMapper : public FieldMapper {
public:
    FieldInputMapper() = default;
    FieldInputMapper(const FieldInputMapper&) = default;
    FieldInputMapper& operator=(const FieldInputMapper&) = default;

protected:
    // Throws the reference's text followed by " doesn't exist in input set", as a std::string.
    void missingElement(const Morvane::TableField& reference) const override;
};

class FieldOutputMapper : public FieldMapper {
public:
    FieldOutputMapper() = default;
    FieldOutputMapper(const FieldOutputMapper& other);
    FieldOutputMapper& operator=(const FieldOutputMapper& other);
    void reset() override;

    void addMapperElements(const FieldMapper& other);
    // The named outputs that do not exist yet (they will be created).
    size_t missingElementCount() const { return missing_.size(); }
    // Whether this reference object (by address, one of getFields() or an element's) is missing.
    bool isMissing(const Morvane::TableField& reference) const;
    bool isMissing(int id) const { return id == getMissingCutoff(); }
    // The first id given to a missing output.
    int getMissingCutoff() const { return static_cast<int>(fields_.size()) - missingCount_; }

protected:
    // Records the output as missing; never an error.
    void missingElement(const Morvane::TableField& reference) const override;
    void rebuildingElementMap() const override;
    // Numbers the missing outputs from the cutoff upward and appends them to the map.
    void rebuiltElementMap() const override;

private:
    // Positions in the element list, so that they are numbered in the order they were named.
    mutable std::set<size_t> missing_;
    mutable int missingCount_ = 0;
};

class FieldDeleteMapper : public FieldMapper {
public:
    FieldDeleteMapper() = default;
    FieldDeleteMapper(const FieldDeleteMapper&) = default;
    FieldDeleteMapper& operator=(const FieldDeleteMapper&) = default;

    void addInput(const FieldInputMapper& input);
    void ignoreFields(const FieldOutputMapper& outputs);
    void ignoreField(const Morvane::TableField& reference);

protected:
    // Throws the reference's text followed by " is missing in input", as a std::string.
    void missingElement(const Morvane::TableField& reference) const override;
    // Leaves the map strictly descending, without repeats and without the ignored fields.
    void rebuiltElementMap() const override;
    void reduceMapSize(size_t n) const override;
    void increaseMapSize(size_t n) const override;

private:
    std::set<Morvane::TableField> ignored_;
};
