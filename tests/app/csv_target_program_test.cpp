// A CSV target under faults, on the real binary: a file whose last line was cut, a file that runs out
// of room, and float cells that must read back as the doubles written. Each run is bounded by a
// timeout and made with one and with four worker threads.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/each_worker_count.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::linesOf;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::writeFile;

// The patients 1..n with a name each, and person filled from them.
MappingBuilder personMapping() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"name", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "name", "person", "person_source_value");
    return m;
}

std::string patients(int n, const std::string& padding = "") {
    std::string text = "patient_id,name\n";
    for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",p" + std::to_string(i) + padding + "\n";
    return text;
}

// The columns of the CDM's person table, the header of a new person file.
const std::string kPersonHeader =
    "person_id,gender_concept_id,year_of_birth,month_of_birth,day_of_birth,birth_datetime,race_concept_id,"
    "ethnicity_concept_id,location_id,provider_id,care_site_id,person_source_value,gender_source_value,"
    "gender_source_concept_id,race_source_value,race_source_concept_id,ethnicity_source_value,"
    "ethnicity_source_concept_id";

// One configuration run twice into a folder that starts empty, cleaning the tables first: both runs
// end alike and leave the same file, whose header holds every column of the CDM table. A document
// that leaves NOT NULL columns unfilled has every row refused on the first run too, as a database
// refuses them; one that fills them has its rows written both times.
// Each worker count is a test of its own.
using CsvTargetFirstRunProgram = morvane_test::EachWorkerCount;

TEST_P(CsvTargetFirstRunProgram, AFirstRunIntoAnEmptyFolderEndsAsTheNextRunDoes) {
    const int workers = GetParam();
    struct Case {
        const char* what;
        std::vector<MappingBuilder::Field> more;  // person fields beside person_id and gender_concept_id
        int exitCode;
        std::vector<std::string> rows;
    } const cases[] = {
        {"year of birth, race and ethnicity left unfilled", {}, 1, {}},
        {"every NOT NULL column filled",
         {{"year_of_birth", "INTEGER", false, "SetValue(1970)"},
          {"race_concept_id", "INTEGER", false, "SetValue(0)"},
          {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"}},
         0,
         {"1,8532,1970,,,,0,0,,,,,,,,,,", "2,8507,1970,,,,0,0,,,,,,,,,,"}},
    };
    for (const Case& c : cases) {
        MappingBuilder m;
        m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
        std::vector<MappingBuilder::Field> fields = {
            {"person_id", "INTEGER", false},
            {"gender_concept_id", "INTEGER", false, R"(Selector(:gender, "=", "F", 8532, 8507))"}};
        fields.insert(fields.end(), c.more.begin(), c.more.end());
        m.cdm("person", fields);
        m.tableMap("patients.csv", "person");
        m.fieldMap("patients.csv", "patient_id", "person", "person_id");
        m.fieldMap("patients.csv", "gender", "person", "gender_concept_id");
        SCOPED_TRACE(std::string(c.what) + ", worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", "patient_id,gender\n1,F\n2,M\n"}});
        folder.emptyTarget();
        folder.automation = "pre { clean omop data: true }";
        std::vector<std::string> expected = {kPersonHeader};
        expected.insert(expected.end(), c.rows.begin(), c.rows.end());
        for (const char* run : {"first run", "second run"}) {
            SCOPED_TRACE(run);
            const auto r = folder.go(workers);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.why;
            const auto person = r.tableLoaded("person");
            ASSERT_TRUE(person.has_value()) << r.why;
            EXPECT_EQ(person->at("count").as_int64(), static_cast<int64_t>(c.rows.size())) << r.why;
            EXPECT_EQ(person->at("failed_inserts").as_int64(), 2 - static_cast<int64_t>(c.rows.size())) << r.why;
            folder.expectFiles(workers, {{"person", expected}}, r.why);
            fs::remove_all(folder.run / "logs");
        }
    }
}
INSTANTIATE_TEST_SUITE_P(WorkerCounts, CsvTargetFirstRunProgram, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

// A run without clean appends to what the files hold. One whose last line was cut (a kill, a full
// disk) first loses that part line, with a warning giving the bytes removed, so that no row is glued
// onto it.
TEST(CsvTargetProgram, ACutLastLineIsRemovedBeforeRowsAreAppended) {
    const MappingBuilder m = personMapping();
    const std::string header = "person_id,person_source_value\n";
    const std::string whole = "7,\"seven\"\n";
    const std::string cut = "8,\"ei";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder fixture(m, {{"patients.csv", patients(3)}});
        writeFile(fixture.out("person"), header + whole + cut);
        const auto r = fixture.go(workers);
        const std::string& why = r.why;
        EXPECT_EQ(r.exitCode, 0) << why;
        auto event = r.tableLoaded("person");
        ASSERT_TRUE(event.has_value()) << why;
        EXPECT_EQ(event->at("count").as_int64(), 3) << why;
        EXPECT_EQ(event->at("failed_inserts").as_int64(), 0) << why;
        std::vector<std::string> lines = linesOf(fixture.file("person"));
        ASSERT_EQ(lines.size(), 5u) << why;
        std::sort(lines.begin() + 2, lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"person_id,person_source_value", "7,\"seven\"", "1,\"p1\"",
                                                   "2,\"p2\"", "3,\"p3\""}));
        EXPECT_NE(fixture.log("morvane").find("ended in a cut line: " + std::to_string(cut.size()) + " byte(s) removed"),
                  std::string::npos)
            << why;
    }
}

// A small file system of its own (tmpfs), mounted while it lives; root only.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& where, const std::string& size) : path_(where) {
        fs::create_directories(where);
        const std::string options = "size=" + size;
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else reason_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string reason_;
};

// person's file lies on a full file system: the rows that do not reach it are failed rows, the table
// is still reported with its counts and fails the run, and visit_occurrence, whose file has room,
// gets every row.
TEST(CsvTargetProgram, ATableWhoseFileRunsOutOfRoomFailsAloneAndIsReported) {
    MappingBuilder m = personMapping();
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    const int rows = 3000;
    std::string visits = "visit_id,patient_id\n";
    for (int i = 1; i <= rows; ++i) visits += std::to_string(i) + "," + std::to_string(i) + "\n";
    // About 40 bytes a row, 120 kB in all, on a file system of 64 kB.
    const std::string names = patients(rows, "-a-name-long-enough-to-fill-it");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder fixture(m, {{"patients.csv", names}, {"visits.csv", visits}});
        SmallFileSystem small(fixture.dir / "small", "64k");
        if (!small.mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs to fill (needs root): " << small.reason();
        writeFile(fixture.dir / "small" / "person", "person_id,person_source_value\n");
        fs::remove(fixture.out("person"));
        fs::create_symlink(fixture.dir / "small" / "person", fixture.out("person"));

        const auto r = fixture.go(workers);
        const std::string& why = r.why;
        EXPECT_EQ(r.exitCode, 1) << why;
        auto person = r.tableLoaded("person");
        ASSERT_TRUE(person.has_value()) << why;
        const std::int64_t written = person->at("count").as_int64();
        const std::int64_t failed = person->at("failed_inserts").as_int64();
        EXPECT_GT(failed, 0) << why;
        EXPECT_EQ(written + failed, rows) << why;
        // Exactly the rows counted are in the file, which ends with a whole line.
        const std::string text = fixture.file("person");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(static_cast<std::int64_t>(linesOf(text).size()), 1 + written) << why;

        auto visit = r.tableLoaded("visit_occurrence");
        ASSERT_TRUE(visit.has_value()) << why;
        EXPECT_EQ(visit->at("count").as_int64(), rows) << why;
        EXPECT_EQ(visit->at("failed_inserts").as_int64(), 0) << why;
        EXPECT_EQ(linesOf(fixture.file("visit_occurrence")).size(), static_cast<std::size_t>(rows) + 1);

        const std::string log = fixture.log("morvane");
        EXPECT_NE(log.find("Writing table person failed: CSVTable: Failed to write to"), std::string::npos) << why;
        EXPECT_NE(log.find("Added " + std::to_string(written) + " records to person"), std::string::npos) << why;
        const auto ends = r.named("step_end");
        ASSERT_EQ(ends.size(), 1u) << why;
        EXPECT_EQ(ends[0].at("exit_code").as_int64(), 1);
    }
}

// Float cells are written as the shortest text that reads back as the same double.
TEST(CsvTargetProgram, FloatsReadBackAsTheDoublesWritten) {
    MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"dose", "FLOAT"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"quantity", "FLOAT"}});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "dose", "drug_exposure", "quantity");
    struct Case {
        const char* source;
        const char* written;
    };
    const Case cases[] = {
        {"0.30000000000000004", "0.30000000000000004"},
        {"0.1", "0.1"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"-1.7976931348623157e308", "-1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"-2.5", "-2.5"},
        {"100.0", "100"},
        {"9007199254740993", "9007199254740992"},
        {"-0.0", "-0"},
        {"123456.789012", "123456.789012"},
        {"1e100", "1e+100"},
    };
    std::string drugs = "id,dose\n";
    std::map<std::string, std::string> expected;  // id -> the cell written
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        drugs += std::to_string(id) + "," + c.source + "\n";
        expected[std::to_string(id)] = c.written;
    }
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder fixture(m, {{"drugs.csv", drugs}});
        const auto r = fixture.go(workers);
        const std::string& why = r.why;
        EXPECT_EQ(r.exitCode, 0) << why;
        auto event = r.tableLoaded("drug_exposure");
        ASSERT_TRUE(event.has_value()) << why;
        EXPECT_EQ(event->at("count").as_int64(), id) << why;
        std::vector<std::string> lines = linesOf(fixture.file("drug_exposure"));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(id) + 1) << why;
        EXPECT_EQ(lines[0], "drug_exposure_id,quantity");
        std::map<std::string, std::string> got;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto comma = lines[i].find(',');
            got[lines[i].substr(0, comma)] = lines[i].substr(comma + 1);
        }
        EXPECT_EQ(got, expected);
        // And each reads back bit for bit as the double the source text gives.
        id = 0;
        for (const auto& c : cases) {
            const std::string cell = got[std::to_string(++id)];
            const double source = std::strtod(c.source, nullptr);
            const double back = std::strtod(cell.c_str(), nullptr);
            EXPECT_EQ(std::memcmp(&source, &back, sizeof source), 0) << c.source << " written as " << cell;
        }
    }
}

}  // namespace
