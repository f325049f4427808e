// Reading a large mapping document: a real document scaled up to about 50 MB of JSON, read into the
// model from its gzip file. The decompression alone is measured beside it as the floor.
#include "db/etl_reader.h"

#include <benchmark/benchmark.h>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/iostreams/read.hpp>
#include <boost/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace io = boost::iostreams;
namespace json = boost::json;

// Target size of the pretty-printed text in bytes: 50,000,000. It sets how many copies are
// appended, and twice it is the buffer reserved for printing.
constexpr std::size_t kTargetSize = 50u * 1000u * 1000u;

// The shared fixtures sit beside the repository.
std::filesystem::path fixturesDir() {
#ifdef MORVANE_FIXTURES_DIR
    return MORVANE_FIXTURES_DIR;
#else
    // Without the macro, the path climbs three levels from this file: from the file to bench/,
    // then to the repository, then to the folder that holds it. From there it goes into
    // shared/fixtures.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared" / "fixtures";
#endif
}

// Reads the whole gzip file into memory, decompressed. The decompressor is pushed before the file
// because a filtering stream takes its filters first and its device last. Throws when the file
// cannot be opened.
std::string gunzip(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    io::filtering_istream in;
    in.push(io::gzip_decompressor());
    in.push(file);
    std::ostringstream out;
    io::copy(in, out);
    return out.str();
}

// Every "@id" and "@ref" number moved by `shift`, so that each copy refers to its own objects.
void shiftIds(json::value& v, std::int64_t shift) {
    // Objects have integer "@id" and "@ref" members moved; every other member is recursed into,
    // and scalars end the recursion. Example: with a shift of 2,000,000, "@id": 37 becomes
    // 2000037.
    if (json::object* o = v.if_object()) {
        for (auto& [key, member] : *o) {
            if ((key == "@id" || key == "@ref") && member.is_int64()) {
                member = member.as_int64() + shift;
            } else {
                shiftIds(member, shift);
            }
        }
    } else if (json::array* a = v.if_array()) {
        for (json::value& element : *a) shiftIds(element, shift);
    }
}

// Follows `path` through nested objects, then returns the array under `arrayKey`. It throws when a
// key is missing or a value is of another kind.
json::array& itemsOf(json::value& root, std::initializer_list<char const*> path, char const* arrayKey = "@items") {
    json::value* v = &root;
    for (char const* key : path) v = &v->as_object().at(key);
    return v->as_object().at(arrayKey).as_array();
}

// Appends shifted copies of the tables and maps of the real document until the text reaches the
// target size. Written pretty-printed like the mapping tool's files: one key per line.
struct LargeDocument {
    std::filesystem::path path;
    // Uncompressed text size, reported as the bytes each read processes.
    std::size_t textSize = 0;

    LargeDocument() {
        std::string original = gunzip((fixturesDir() / "riah" / "etl_specs_sample.json.gz").string());
        json::value root = json::parse(original);
        // Copies are taken from this untouched original, not from `root`, which grows with each
        // pass.
        json::value const pristine = root;
        // References into `root`, taken once. Only these arrays grow, so the references stay valid
        // through the loop.
        json::array& sourceTables = itemsOf(root, {"sourceDb", "tables"});
        json::array& cdmTables = itemsOf(root, {"cdmDb", "tables"});
        json::array& tableMaps = itemsOf(root, {"tableToTableMaps"});
        json::array& keys = itemsOf(root, {"tableMapToFieldToFieldMaps"}, "@keys");
        json::array& lists = itemsOf(root, {"tableMapToFieldToFieldMaps"});
        std::size_t const onePrinted = prettyPrint(pristine).size();
        // Copy count rounded to the nearest whole, and at least one. Example: a 2,000,000-byte
        // print gives (50,000,000 + 1,000,000) / 2,000,000 = 25. `root` is already copy 0, so the
        // loop starts at 1.
        std::size_t const copies = std::max<std::size_t>(1, (kTargetSize + onePrinted / 2) / onePrinted);
        for (std::size_t i = 1; i < copies; ++i) {
            json::value copy = pristine;
            // Copy i is shifted by i million, so the copies do not collide while the original's
            // ids stay below one million.
            shiftIds(copy, static_cast<std::int64_t>(i) * 1000000);
            for (json::value& v : itemsOf(copy, {"sourceDb", "tables"})) sourceTables.push_back(std::move(v));
            for (json::value& v : itemsOf(copy, {"cdmDb", "tables"})) cdmTables.push_back(std::move(v));
            for (json::value& v : itemsOf(copy, {"tableToTableMaps"})) tableMaps.push_back(std::move(v));
            // "@keys" and "@items" of the field-map lists grow in the same order, so the key at
            // each index still matches its list.
            for (json::value& v : itemsOf(copy, {"tableMapToFieldToFieldMaps"}, "@keys")) keys.push_back(std::move(v));
            for (json::value& v : itemsOf(copy, {"tableMapToFieldToFieldMaps"})) lists.push_back(std::move(v));
        }
        std::string text = prettyPrint(root);
        textSize = text.size();
        path = std::filesystem::temp_directory_path() / "morvane-etl-reader-bench.json.gz";
        gzFile out = gzopen(path.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
        // The handle is closed even when the write fell short; only after closing does a short
        // write or a failed close throw.
        bool written = gzwrite(out, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
        if (gzclose(out) != Z_OK || !written) throw std::runtime_error("cannot write " + path.string());
    }
    ~LargeDocument() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove(path, ec);
    }

    static std::string prettyPrint(json::value const& root) {
        std::string out;
        out.reserve(kTargetSize * 2);
        print(root, out, 0);
        out += '\n';
        return out;
    }
    // Two spaces per level, one key or element per line, and no space after a colon. Empty
    // containers print as {} or []. Keys go through serialize so they are quoted and escaped.
    static void print(json::value const& v, std::string& out, int indent) {
        auto newline = [&](int level) {
            out += '\n';
            out.append(static_cast<std::size_t>(level) * 2, ' ');
        };
        if (json::object const* o = v.if_object()) {
            out += '{';
            bool first = true;
            for (auto const& [key, member] : *o) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                out += json::serialize(json::string_view(key));
                out += ':';
                print(member, out, indent + 1);
            }
            if (!o->empty()) newline(indent);
            out += '}';
        } else if (json::array const* a = v.if_array()) {
            out += '[';
            bool first = true;
            for (json::value const& element : *a) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                print(element, out, indent + 1);
            }
            if (!a->empty()) newline(indent);
            out += ']';
        } else {
            out += json::serialize(v);
        }
    }
};

LargeDocument const& largeDocument() {
    // Built on first use and shared by both benchmarks. Destroyed at exit, which removes the
    // temporary file.
    static LargeDocument document;
    return document;
}

void BM_ReadMappingDocument(benchmark::State& state) {
    LargeDocument const& document = largeDocument();
    std::size_t tables = 0;
    for (auto _ : state) {
        ETL etl;
        // A fresh ETL each iteration, so every pass reads the whole document into an empty model.
        parseETL(document.path.c_str(), etl);
        // The table count keeps the parse from being optimised away and is reported as a counter.
        tables = etl.getSourceDb().getTables().size() + etl.getCdmDb().getTables().size();
        benchmark::DoNotOptimize(tables);
    }
    // Counted on the uncompressed size, the same as the floor, so the two MB/s figures compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.textSize));
    state.counters["MB"] = static_cast<double>(document.textSize) / 1e6;
    state.counters["tables"] = static_cast<double>(tables);
}
BENCHMARK(BM_ReadMappingDocument)->Unit(benchmark::kMillisecond);

// The floor: decompressing the same file in the same blocks, without parsing.
void BM_DecompressOnly(benchmark::State& state) {
    LargeDocument const& document = largeDocument();
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        std::ifstream file(document.path, std::ios::binary);
        io::filtering_streambuf<io::input> in;
        in.push(io::gzip_decompressor(io::zlib::default_window_bits, 4096));
        in.push(file, 4096);
        std::size_t total = 0;
        for (;;) {
            // io::read returns -1 at the end of the stream, so n <= 0 ends the loop.
            std::streamsize n = io::read(in, buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.textSize));
}
BENCHMARK(BM_DecompressOnly)->Unit(benchmark::kMillisecond);

}  // namespace
