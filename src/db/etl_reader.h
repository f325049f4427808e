#pragma once
// The streaming reader of the mapping document: a gzip-compressed JSON text in the Rabbit-in-a-Hat
// ETL form. The text is decompressed as a stream and fed in chunks to Boost.JSON's event parser,
// whose handler (DataModelParser) drives a stack of builders, the document classes of
// db/database.h. No JSON tree is ever built and the document is never held whole in memory.
//
// Databases, tables and fields carry a number under "@id" where they are defined and are referred
// to as {"@ref": number} elsewhere; references resolve at the moment they are read, so every
// definition must come before its references.
#include "db/database.h"

#include <boost/json/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The handler of the JSON parser and the bottom of the builder stack. Its own builder behaviour
// hands the root object (which arrives with the empty key) to the ETL and ignores anything else.
// One parser serves one read.
class DataModelParser : public DataModelBuilder {
public:
    // Size limits of the JSON parser: none beyond the nesting depth of the parse options.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    DataModelParser() = default;
    DataModelParser(DataModelParser const&) = delete;
    DataModelParser& operator=(DataModelParser const&) = delete;
    ~DataModelParser() = default;

    // The model to fill; must be set before the first chunk.
    void setETL(ETL* etl) { etl_ = etl; }
    ETL* getETL() const { return etl_; }

    // Objects registered under their "@id" for the references that follow. A reference to a
    // number not registered yet leaves an empty entry, which a later registration fills.
    std::map<std::int64_t, DataModelBuilder*>& getCache() { return cache_; }
    // The object registered under `id` when it is of class T, else null.
    template <class T>
    T* lookup(std::int64_t id) {
        return dynamic_cast<T*>(cache_[id]);
    }

    // Replaces the builder on top of the stack; the given builder receives the rest of the
    // current object and its end.
    void resetDataModelBuilder(DataModelBuilder* builder);
    std::string builderName() const { return "DataModelParser"; }

    DataModelBuilder* getObjectForKey(std::string const& key) override;

    // What a builder error is about: "field `f' of table `t'", "table `t'", or empty.
    std::string describeCurrentItem() const;

    // The chunk of text about to be parsed and its offset in the whole text, so that the current
    // key can be placed when a builder refuses its value.
    void setChunk(char const* data, std::size_t size, std::uint64_t offset) {
        chunk_ = data;
        chunkSize_ = size;
        chunkOffset_ = offset;
    }
    // The offset in the whole text of the current key's first character (of its last part when
    // it spans chunks); kNoPosition when there is no key or it was not read from the text.
    static constexpr std::uint64_t kNoPosition = static_cast<std::uint64_t>(-1);
    std::uint64_t keyOffset() const { return keyOffset_; }

    // Event handlers of boost::json::basic_parser.
    bool on_document_begin(boost::json::error_code& ec);
    bool on_document_end(boost::json::error_code& ec);
    bool on_object_begin(boost::json::error_code& ec);
    bool on_object_end(std::size_t n, boost::json::error_code& ec);
    bool on_array_begin(boost::json::error_code& ec);
    bool on_array_end(std::size_t n, boost::json::error_code& ec);
    bool on_key_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec);
    bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code& ec);
    bool on_string_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec);
    bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec);
    bool on_number_part(boost::json::string_view s, boost::json::error_code& ec);
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec);
    bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec);
    bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec);
    bool on_bool(bool b, boost::json::error_code& ec);
    bool on_null(boost::json::error_code& ec);
    bool on_comment_part(boost::json::string_view s, boost::json::error_code& ec);
    bool on_comment(boost::json::string_view s, boost::json::error_code& ec);

private:
    void push(DataModelBuilder* builder);
    void pop();
    void clearKey();

    ETL* etl_ = nullptr;
    std::string key_;
    std::string value_;
    std::vector<DataModelBuilder*> stack_;
    std::map<std::int64_t, DataModelBuilder*> cache_;
    char const* chunk_ = nullptr;
    std::size_t chunkSize_ = 0;
    std::uint64_t chunkOffset_ = 0;
    std::uint64_t keyOffset_ = kNoPosition;
};

// The maximum nesting depth of objects and arrays in a mapping document.
inline constexpr std::size_t kMappingDocumentMaxDepth = 32;

// Reads the gzip-compressed mapping document `fileName` into `etl`. Usable on its own, before any
// configuration exists. Throws a text (std::string):
// - "File `<name>' couldn't be opened for reading" when the file cannot be opened;
// - "The following errors were found while parsing the input:\n" followed by "- <error>\n" when
//   the file is not gzip data, its compressed data is truncated or damaged, the JSON is invalid,
//   too deeply nested, incomplete or followed by other text, or a comment directive is invalid.
//   Each error says what is wrong and where: "<file>:<line>:<column>: ..." (positions in the
//   decompressed text).
// Whatever was read before an error stays in the model.
void parseETL(char const* fileName, ETL& etl);
