/*
 * Reads the gzip-compressed JSON mapping document into an ETL model. parseETL decompresses the
 * file in chunks and feeds them to a Boost.JSON basic_parser whose handler, DataModelParser, keeps
 * a stack of builders. Each object or array begin pushes the builder that the top one returns for
 * the current key; each end calls popped() and pops; each scalar goes to the top builder with its
 * key. The handler sits at the bottom of the stack and hands the root object, which has no key, to
 * the ETL. On failure the file is read again from the start to find the line and column, and one
 * string starting with the error heading is thrown.
 */
#include "db/etl_reader.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/iostreams/read.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ios>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace io = boost::iostreams;
namespace json = boost::json;

// --- DataModelParser -------------------------------------------------------------------------

void DataModelParser::push(DataModelBuilder* builder) {
    // The shared null builder never reads its back-reference; leaving it alone keeps reads on
    // different threads from writing the same object.
    if (builder != getNullBuilder()) builder->setParser(this);
    stack_.push_back(builder);
}

void DataModelParser::pop() { stack_.pop_back(); }

// Called after every value and after each object or array begins, so the next value starts with no
// key; array elements therefore always arrive with an empty key.
void DataModelParser::clearKey() {
    key_.clear();
    keyOffset_ = kNoPosition;
}

// Replaces the builder of the current object or array in place: the old one gets no popped(), and
// the new one receives the rest of the contents and the popped() at its end. The stack must not be
// empty.
void DataModelParser::resetDataModelBuilder(DataModelBuilder* builder) {
    if (builder != getNullBuilder()) builder->setParser(this);
    stack_.back() = builder;
}

DataModelBuilder* DataModelParser::getObjectForKey(std::string const& key) {
    // Only the root value asks the handler, and it has no key. A root array or scalar goes to the
    // default answers instead and is skipped.
    if (key.empty() && etl_ != nullptr) return etl_;
    return getNullBuilder();
}

// Walks the stack from the top. A Field counts only when it lies above every Table, and the first
// Table stops the walk. For example, [handler, ETL, Database, Table t, Field f] gives "field `f'
// of table `t'", a lone table gives "table `t'", and neither gives "".
std::string DataModelParser::describeCurrentItem() const {
    Field const* field = nullptr;
    Table const* table = nullptr;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        if (field == nullptr && table == nullptr) field = dynamic_cast<Field const*>(*it);
        if (table == nullptr) table = dynamic_cast<Table const*>(*it);
        if (table != nullptr) break;
    }
    // The field's own document table, when set, is preferred to the table found on the stack.
    if (field != nullptr && field->getTable() != nullptr) table = field->getTable();
    std::string text;
    if (field != nullptr) text = fmt::format("field `{}'", field->getName());
    if (table != nullptr) text += fmt::format("{}table `{}'", text.empty() ? "" : " of ", table->getName());
    return text;
}

bool DataModelParser::on_document_begin(json::error_code&) {
    // Thrown as a bare string: parseETL catches neither it nor std::exception here, so it reaches
    // the caller without the error heading.
    if (etl_ == nullptr) throw std::string("ETL object was not set in DataModelParser");
    // The handler is the bottom builder, so the root object's begin asks getObjectForKey with an
    // empty key.
    push(this);
    clearKey();
    return true;
}

bool DataModelParser::on_document_end(json::error_code&) {
    if (!stack_.empty()) {
        stack_.back()->popped();
        pop();
    }
    return true;
}

bool DataModelParser::on_object_begin(json::error_code&) {
    // For an array element the key is empty, because clearKey ran after the array began.
    push(stack_.back()->getObjectForKey(key_));
    clearKey();
    return true;
}

bool DataModelParser::on_object_end(std::size_t, json::error_code&) {
    // The builder learns that its object has ended while it is still on top, before its parent
    // becomes current again.
    stack_.back()->popped();
    pop();
    return true;
}

bool DataModelParser::on_array_begin(json::error_code&) {
    push(stack_.back()->getArrayForKey(key_));
    clearKey();
    return true;
}

bool DataModelParser::on_array_end(std::size_t, json::error_code&) {
    stack_.back()->popped();
    pop();
    return true;
}

// Keys and strings may arrive in parts when they span chunks: the parts are accumulated.
bool DataModelParser::on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
}

bool DataModelParser::on_key(json::string_view s, std::size_t, json::error_code&) {
    // The key may already hold earlier parts from on_key_part.
    key_.append(s.data(), s.size());
    // An escaped key is handed over from the parser's own buffer: then its place is unknown.
    keyOffset_ = s.data() >= chunk_ && s.data() <= chunk_ + chunkSize_
                     ? chunkOffset_ + static_cast<std::uint64_t>(s.data() - chunk_)
                     : kNoPosition;
    return true;
}

bool DataModelParser::on_string_part(json::string_view s, std::size_t, json::error_code&) {
    value_.append(s.data(), s.size());
    return true;
}

bool DataModelParser::on_string(json::string_view s, std::size_t, json::error_code&) {
    // The finished string goes to the builder with its key; both buffers are then emptied for the
    // next value.
    value_.append(s.data(), s.size());
    stack_.back()->insertString(key_, value_);
    clearKey();
    value_.clear();
    return true;
}

// The parser hands the finished number to on_int64, on_uint64 or on_double, so the text parts are
// not needed.
bool DataModelParser::on_number_part(json::string_view, json::error_code&) { return true; }

bool DataModelParser::on_int64(std::int64_t i, json::string_view, json::error_code&) {
    stack_.back()->insertInt64(key_, i);
    clearKey();
    return true;
}

bool DataModelParser::on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    stack_.back()->insertUInt64(key_, u);
    clearKey();
    return true;
}

bool DataModelParser::on_double(double d, json::string_view, json::error_code&) {
    stack_.back()->insertDouble(key_, d);
    clearKey();
    return true;
}

bool DataModelParser::on_bool(bool b, json::error_code&) {
    stack_.back()->insertBool(key_, b);
    clearKey();
    return true;
}

// Nulls reach no builder; only the key is dropped, so the member keeps its default.
bool DataModelParser::on_null(json::error_code&) {
    clearKey();
    return true;
}

// documentOptions allows no comments, so these two only complete the handler interface.
bool DataModelParser::on_comment_part(json::string_view, json::error_code&) { return true; }
bool DataModelParser::on_comment(json::string_view, json::error_code&) { return true; }

// --- Reading the document --------------------------------------------------------------------

namespace {

constexpr char const* kErrorHeading = "The following errors were found while parsing the input:\n";
// Decompressed text handed to the JSON parser per call.
constexpr std::size_t kChunkSize = 64 * 1024;
// zlib's working buffer and the file read buffer.
constexpr std::size_t kDecompressBufferSize = 4096;

json::parse_options documentOptions() {
    json::parse_options options;  // strict JSON: no comments, no trailing commas, valid UTF-8
    // Nesting beyond this depth fails with error::too_deep, which describeJsonError words
    // separately.
    options.max_depth = kMappingDocumentMaxDepth;
    return options;
}

// A position in the decompressed text: byte offset, 1-based line and column (in bytes).
struct TextCursor {
    std::uint64_t offset = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;

    void advance(char const* p, std::size_t n) {
        char const* end = p + n;
        char const* lastLineFeed = nullptr;
        for (char const* q = p; q < end; ++q) {
            // memchr jumps to the next line feed; the loop's ++q then steps past it.
            q = static_cast<char const*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
            if (q == nullptr) break;
            ++line;
            lastLineFeed = q;
        }
        column = lastLineFeed != nullptr ? static_cast<std::uint64_t>(end - lastLineFeed) : column + n;
        offset += n;
    }

    // The position of `p`, this cursor standing at `base`.
    TextCursor at(char const* base, char const* p) const {
        TextCursor c = *this;
        c.advance(base, static_cast<std::size_t>(p - base));
        return c;
    }
};

// A few characters of the text at an error, printable and on one line.
std::string snippet(char const* p, char const* end) {
    // Stops at 24 bytes or at a line feed. Quotes and backslashes are escaped so the snippet fits
    // inside the quoted "found" text. Control and non-ASCII bytes become \xNN, so a tab shows as
    // \x09, and a multibyte character shows as several escapes.
    constexpr std::size_t maxLength = 24;
    std::string text;
    for (std::size_t i = 0; p + i < end && i < maxLength; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\n') break;
        if (c == '"' || c == '\\') {
            text.push_back('\\');
            text.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            text += fmt::format("\\x{:02x}", c);
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    return text;
}

// Caught by parseETL, which adds the position reached in the decompressed text.
struct DecompressError {
    std::string message;
};

// The decompressed text of a gzip file, read in blocks.
class GzipText {
public:
    explicit GzipText(char const* fileName) : file_(fileName, std::ios::binary) {
        if (!file_) throw std::string("File `") + fileName + "' couldn't be opened for reading";
        // The gzip filter reads from the file through a 4096-byte buffer.
        stream_.push(io::gzip_decompressor(io::zlib::default_window_bits, kDecompressBufferSize));
        stream_.push(file_, kDecompressBufferSize);
    }

    // Up to `capacity` bytes; 0 at the end of the data. Throws DecompressError.
    std::size_t read(char* buffer, std::size_t capacity) {
        try {
            std::streamsize n = io::read(stream_, buffer, static_cast<std::streamsize>(capacity));
            // io::read gives -1 at the end of the data; the stream's bad bit tells a read failure
            // from a clean end.
            if (n <= 0) {
                if (file_.bad()) throw DecompressError{"the file could not be read to its end"};
                return 0;
            }
            total_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        } catch (io::gzip_error const& e) {
            throw DecompressError{describe(e)};
        } catch (std::ios_base::failure const& e) {
            throw DecompressError{std::string("the file could not be read: ") + e.what()};
        }
    }

private:
    std::string describe(io::gzip_error const& e) const {
        switch (e.error()) {
            case io::gzip::bad_header:
                // With no byte decompressed yet, a bad header means the file is not gzip at all;
                // later in the data it means damage.
                if (total_ == 0) return "not gzip-compressed data (the mapping document must be gzip-compressed JSON)";
                return "the compressed data is damaged (bad gzip header)";
            case io::gzip::bad_method:
                return "unsupported gzip compression method";
            case io::gzip::bad_crc:
                return "the compressed data is damaged (checksum mismatch)";
            case io::gzip::bad_length:
                return "the compressed data is damaged (length mismatch)";
            case io::gzip::bad_footer:
                return "the compressed data ends early or its trailer is damaged: the file is truncated";
            case io::gzip::zlib_error:
                // zlib ran out of input before the compressed stream ended.
                if (e.zlib_error_code() == io::zlib::buf_error) {
                    return "the compressed data ends early: the file is truncated";
                }
                if (e.zlib_error_code() == io::zlib::data_error) return "the compressed data is damaged";
                return fmt::format("the compressed data cannot be decompressed (zlib error {})", e.zlib_error_code());
            default:
                return "the compressed data cannot be decompressed";
        }
    }

    std::ifstream file_;
    io::filtering_streambuf<io::input> stream_;
    std::uint64_t total_ = 0;
};

// A handler that only lets the parser check the text.
struct CheckingHandler {
    // With these size limits at their largest, only the syntax and the nesting depth of the text
    // can fail.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

struct ErrorSpot {
    TextCursor position;
    std::string found;
};

// The parser reports a JSON error only for a whole chunk. To say exactly where it is, the text is
// checked again up to the failing chunk, and from there one byte at a time.
std::optional<ErrorSpot> locateJsonError(char const* fileName, std::uint64_t chunkStart) {
    // With chunkStart 131072, the first 131072 bytes are fed in bulk and the rest one byte at a
    // time until the parser fails. The failing byte's position and the text from it are then
    // reported.
    try {
        GzipText text(fileName);
        json::basic_parser<CheckingHandler> checker(documentOptions());
        std::vector<char> buffer(kChunkSize);
        TextCursor cursor;
        json::error_code ec;
        for (;;) {
            std::size_t n = text.read(buffer.data(), buffer.size());
            if (n == 0) return std::nullopt;
            char const* data = buffer.data();
            std::size_t i = 0;
            if (cursor.offset < chunkStart) {
                // io::read may return short blocks, so the chunk boundaries can differ from those
                // of the first pass. The minimum stops the bulk feed exactly at chunkStart.
                i = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunkStart - cursor.offset));
                checker.write_some(true, data, i, ec);
                if (ec) return std::nullopt;
                cursor.advance(data, i);
            }
            for (; i < n; ++i) {
                checker.write_some(true, data + i, 1, ec);
                // The cursor has not yet passed byte i, so the reported position is that of the
                // failing byte.
                if (ec) return ErrorSpot{cursor, snippet(data + i, data + n)};
                cursor.advance(data + i, 1);
            }
        }
    } catch (...) {
        // The first pass read this far; a failure now only costs the exact position.
        return std::nullopt;
    }
}

// The position of a byte offset of the text, found by reading the text again.
std::optional<TextCursor> positionOfOffset(char const* fileName, std::uint64_t offset) {
    // Returns null when the text ends before the offset or the file cannot be read again.
    try {
        GzipText text(fileName);
        std::vector<char> buffer(kChunkSize);
        TextCursor cursor;
        while (cursor.offset < offset) {
            std::size_t n = text.read(buffer.data(), buffer.size());
            if (n == 0) return std::nullopt;
            cursor.advance(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, offset - cursor.offset)));
        }
        return cursor;
    } catch (...) {
        return std::nullopt;
    }
}

std::string describeJsonError(json::error_code const& ec) {
    if (ec == json::error::too_deep) {
        return fmt::format("invalid JSON: objects and arrays nested more than {} levels deep (too deep)",
                           kMappingDocumentMaxDepth);
    }
    // Any other error code is worded by its Boost.JSON message.
    return "invalid JSON: " + ec.message();
}

std::string at(char const* fileName, TextCursor const& c) {
    return fmt::format("{}:{}:{}", fileName, c.line, c.column);
}

}  // namespace

// Each chunk is written with more = true, so a value cut by the chunk's end waits for the next
// chunk. setChunk lets on_key turn key pointers into text offsets.
void parseETL(char const* fileName, ETL& etl) {
    GzipText text(fileName);
    json::basic_parser<DataModelParser> parser(documentOptions());
    DataModelParser& handler = parser.handler();
    handler.setETL(&etl);

    std::vector<char> buffer(kChunkSize);
    TextCursor cursor;  // at the start of the current chunk
    std::string error;
    try {
        for (;;) {
            std::size_t n = text.read(buffer.data(), buffer.size());
            if (n == 0) break;
            char const* data = buffer.data();
            json::error_code ec;
            std::size_t used = 0;
            handler.setChunk(data, n, cursor.offset);
            try {
                // Exceptions thrown by builders inside the handler callbacks leave write_some
                // here.
                used = parser.write_some(true, data, n, ec);
            } catch (std::bad_alloc const&) {
                // Running out of memory is passed on as is, not reported as a document error.
                throw;
            } catch (std::exception const& e) {
                // A builder refused a value (a comment directive, say): point at its key.
                std::uint64_t keyAt = handler.keyOffset();
                // A key in this chunk is located from the bytes in memory: cursor.offset 65536 and
                // keyAt 65600 advance over 64 bytes. A key in an earlier chunk needs the file read
                // again. Without a key position, the start of the chunk is used.
                TextCursor where = cursor;
                if (keyAt != DataModelParser::kNoPosition && keyAt >= cursor.offset) {
                    where = cursor.at(data, data + (keyAt - cursor.offset));
                } else if (keyAt != DataModelParser::kNoPosition) {
                    where = positionOfOffset(fileName, keyAt).value_or(cursor);
                }
                std::string item = handler.describeCurrentItem();
                // Reads as "file:line:column: field `f' of table `t': message", with the item part
                // left out when it is empty.
                error = fmt::format("{}: {}{}{}", at(fileName, where), item, item.empty() ? "" : ": ", e.what());
                break;
            }
            if (ec) {
                // The JSON error is reported at its exact byte when the second reading finds it;
                // otherwise at the start of the failing chunk.
                std::optional<ErrorSpot> spot = locateJsonError(fileName, cursor.offset);
                if (spot) {
                    error = fmt::format("{}: {} (found \"{}\")", at(fileName, spot->position), describeJsonError(ec),
                                        spot->found);
                } else {
                    error = fmt::format("{}: {}", at(fileName, cursor), describeJsonError(ec));
                }
                break;
            }
            if (used < n) {
                // The root value is complete and more than white space follows it.
                error = fmt::format("{}: text after the end of the document (found \"{}\")",
                                    at(fileName, cursor.at(data, data + used)), snippet(data + used, data + n));
                break;
            }
            // Advanced only after the whole chunk is accepted, so during parsing the cursor marks
            // the chunk's start, as setChunk and the error paths need.
            cursor.advance(data, n);
        }
    } catch (DecompressError const& e) {
        // The cursor stands at the end of the last chunk parsed in full, hence "after".
        error = fmt::format("{}: {} (after line {}, column {} of the decompressed text)", fileName, e.message,
                            cursor.line, cursor.column);
    }

    // No error so far, but the root value is not complete. An offset of 0 means no decompressed
    // byte arrived at all.
    if (error.empty() && !parser.done()) {
        if (cursor.offset == 0) {
            error = fmt::format("{}: the document is empty", fileName);
        } else {
            // A number at the root only ends with the text.
            json::error_code ec;
            // Finishing with more = false completes a root number such as 42 without error, and
            // fails for text that is cut short, such as "{".
            parser.write_some(false, nullptr, 0, ec);
            if (ec) {
                error = fmt::format("{}: the document ends before its root value is complete ({})",
                                    at(fileName, cursor), ec.message());
            }
        }
    }
    // Every failure leaves as one string: the heading, "- ", the message and a line feed.
    if (!error.empty()) throw std::string(kErrorHeading) + "- " + error + "\n";
}
