#pragma once
// A CDM schema definition seen as a table description of the data model, so that a table writer
// can be built, rows keyed and columns typed for any CDM table of the version, whether or not the
// mapping document describes it. The table adapter also keeps the column order of a vocabulary
// file's header line.
#include <string>
#include <vector>

#include "cdm/cdm_tables.h"
#include "db/database.h"

class CDMTableAdapter;

class CDMFieldAdapter : public AbstractField {
public:
    CDMFieldAdapter(CDM_Field const& field, CDMTableAdapter* table);
    ~CDMFieldAdapter() override = default;

    // integer and bigint: integer; numeric: float; date and timestamp: date; everything else
    // (text, every varchar, values above 4): string.
    static ValueType cdmTypeToValueType(CDM_TYPE type);

    CDM_Field const* getDefinition() const { return definition; }

private:
    CDM_Field const* definition;
};

class CDMTableAdapter : public AbstractTable {
public:
    // `storedIn`, when given, names the table the rows are written to in place of the definition's
    // (a table that holds a load until it is whole); columns and matching stay the definition's.
    explicit CDMTableAdapter(CDM_Table const& table, std::string const& storedIn = {});
    ~CDMTableAdapter() override;

    // Rebuilds the ordered fields from header names, matched without case and surrounding white
    // space. True when every name matched a column; a name without one is logged and left out.
    bool setFieldOrder(std::vector<std::string> const& headers);
    std::vector<AbstractField const*> const& getOrderedFields() const { return orderedFields; }

    // The column a header name names (as setFieldOrder matches it), or null.
    AbstractField const* findField(std::string const& header) const;

    // What keeps a file with this header line from loading whole into the table, or empty when
    // nothing does: a name that names no column (as a line not separated by TABs does), a column
    // named twice (which of the two would it hold?), a column that may not be empty left out.
    // A reader of only some columns gives them as `needed`: those must be named, the others may be
    // left out.
    std::string headerProblem(std::vector<std::string> const& headers,
                              std::vector<std::string> const* needed = nullptr) const;

    // The column that reads each of the `fieldCount` fields of a line under this header: the
    // column its name names, or null for a name that names none (such a field is taken as text).
    // Every reader of vocabulary lines types them so (readVocabLine), every column alike.
    std::vector<CDM_Field const*> lineColumns(std::vector<std::string> const& headers, std::size_t fieldCount) const;

    CDM_Table const* getDefinition() const { return definition; }

private:
    CDM_Table const* definition;
    std::vector<AbstractField const*> orderedFields;
};
