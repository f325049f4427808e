// The guide's table rules, source filters, lookups and the rules that read other fields, tables,
// files or the configuration, and the examples of its sections on NULL values, rules that must come
// first, what a text column receives, Usagi files, TupleGet and the worked table examples: each run
// where the guide puts it, in process beside the others, or on the real binary where it needs tables,
// files or settings of its own.
#include <tuple>

#include "app/rule_guide_support.h"

namespace {

using namespace rule_guide;
using MF = MappingBuilder::Field;

// A second source table `name` with its own CDM table `cdm` and a plain arrow per field.
More alsoTable(const std::string& name, std::vector<MF> sourceFields, const std::string& cdm, std::vector<MF> cdmFields,
               std::vector<std::pair<std::string, std::string>> arrows, const std::string& observationLogic = "") {
    // The lambda copies every argument, because mappingOf or tableOf calls it long after alsoTable
    // has returned. The example's own source name, the third parameter, is not used.
    return [=](MappingBuilder& m, const std::string& obs, const std::string&) {
        m.source(name, sourceFields);
        m.cdm(cdm, cdmFields);
        // A table arrow from the second source to its CDM table, then one plain arrow per (source
        // field, CDM field) pair, so that table is filled on its own and the example's rule can
        // read it.
        m.tableMap(name, cdm);
        for (const auto& [from, to] : arrows) m.fieldMap(name, from, cdm, to);
        if (!observationLogic.empty()) m.tableLogic(obs, observationLogic);
    };
}

// --- Table rules and source filters ---------------------------------------------------------------

const MF kPerson{"person_id", "INTEGER"};
// Same name and value as rule_guide::kText. Because it is declared in this unnamed namespace,
// unqualified lookup finds it before the one the using-directive makes visible, so kText below
// names this one.
const MF kText{"value_as_string", "VARCHAR"};

// Visits joined with patients: observation_id from the visit, person_id and the gender.
More visitsAndPatients() {
    // The join examples' own source is visits.csv, their sourceName. This adds patients.csv with
    // an arrow into observation, so a patient's gender reaches value_as_string once the Join in
    // the table logic has matched patient_id. Visits 1 and 2 find a patient and visit 3 does not:
    // Join drops it, and LeftJoin keeps it with a null gender.
    return [](MappingBuilder& m, const std::string& obs, const std::string&) {
        m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
        m.tableMap("patients.csv", obs);
        m.fieldMap("patients.csv", "gender", obs, "value_as_string");
    };
}
// The file sits under source/, so hasOtherSources makes each join example a part of its own, and
// settingsOf passes the file on as the source file patients.csv.
const std::map<std::string, std::string> kPatients = {{"source/patients.csv", "patient_id,gender\n1,F\n2,M\n"}};

// Codes a;b;c and d, spread into value_as_string, and value_source_value reading each row's element.
const Rows kElementPerRow = {"observation_id,value_as_string,value_source_value", R"(1,"a","a")", R"(1,"b","b")",
                             R"(1,"c","c")", R"(2,"d","d")"};

// The fields are given by position: text, csv, from, target, cells, place, rejected, more, files,
// toolExtra, environment, sourceName, moreTargetFields, tables, indexFiles. Where tables names
// observation, the cells stay empty and those rows are expected instead. Normalize on pid 1, 1, 2
// writes rows 1 and 3 and rejects nothing. First keeps row 2, the earlier visit_date of P1, and
// Last keeps row 1.
const std::vector<Example> kTableRules = {
    {"Normalize([:person_id])", "pid:INT\n1\n1\n2\n", "pid", kPerson, {"1#1", "3#2"}, Place::TableLogic},
    {"LoopOver([:value_as_string])", "codes\na;b\nc\n", "codes", kText, {"1#\"a\"", "1#\"b\"", "2#\"c\""},
     Place::TableLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string&) { m.fieldLogic(obs, "value_as_string", R"(Split(";"))"); }},
    // The second source row has two codes and one source: it is skipped.
    {"LoopOver(all = [:value_source_value], [:value_as_string])", "codes,sources\na;b,x;y\nc;d,z\n", "codes", kText,
     {}, Place::TableLogic, 1,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         // value_as_string's own logic splits the codes its plain arrow brings, so a;b becomes two
         // elements.
         m.fieldLogic(obs, "value_as_string", R"(Split(";"))");
         // The second group: sources reach value_source_value, and that field's own logic, given
         // in moreTargetFields, splits them. Row 1 pairs a, b with x, y, giving the two lines of
         // id 1 expected below.
         m.fieldMap(t, "sources", obs, "value_source_value");
     },
     {}, {}, {}, "t.csv", {{"value_source_value", "VARCHAR", true, R"(Split(";"))"}},
     {{"observation",
       {"observation_id,value_as_string,value_source_value", "1,\"a\",\"x\"", "1,\"b\",\"y\""}}}},
    // A field reads each row's element where both fields are paired: in one LoopOver group, or
    // both spread by Spawn.
    {"LoopOver([:value_as_string, :value_source_value])", "codes\na;b;c\nd\n", "codes", kText, {},
     Place::TableLogic, 0, [](MappingBuilder& m, const std::string& obs, const std::string&) { m.fieldLogic(obs, "value_as_string", R"(Split(";"))"); },
     {}, {}, {}, "t.csv", {{"value_source_value", "VARCHAR", true, "GetCDMFieldValue(:value_as_string)[]"}},
     {{"observation", kElementPerRow}}},
    {"GetCDMFieldValue(:value_as_string)[]", "codes\na;b;c\nd\n", "", {"value_source_value", "VARCHAR"}, {},
     Place::FieldLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         // No from is given, so value_source_value has no arrow, only its field logic. The codes
         // come into value_as_string, whose own logic in moreTargetFields splits them.
         m.fieldMap(t, "codes", obs, "value_as_string");
         // Both fields are in one LoopOver group, so each line made from a;b;c reads its own
         // element, and d gives one line of id 2, as kElementPerRow expects.
         m.tableLogic(obs, "LoopOver([:value_as_string, :value_source_value])");
     },
     {}, {}, {}, "t.csv", {{"value_as_string", "VARCHAR", true, R"(Split(";"))"}},
     {{"observation", kElementPerRow}}},
    {":codes => Split(\";\") => :parts\nSpawn(:parts)", "codes\na;b;c\nd\n", "codes",
     {"value_source_value", "VARCHAR"}, {}, Place::Arrow, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         // value_as_string is spread by this Spawn arrow, the same text as the Spawn case of
         // kSettingJumpsAndArrays, and the target is spread by the example's own arrow. Both are
         // spread, so each line carries matching elements.
         m.fieldMap(t, "codes", obs, "value_as_string", ":codes => Split(\";\") => :arr  Spawn(:arr)");
     },
     {}, {}, {}, "t.csv", {{"value_as_string", "VARCHAR"}}, {{"observation", kElementPerRow}}},
    {"Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])", "patient_id:INT\n1\n2\n3\n", "patient_id",
     kPerson, {}, Place::TableLogic, 0, visitsAndPatients(), kPatients, {}, {}, "visits.csv",
     {{"value_as_string", "VARCHAR"}},
     {{"observation",
       {"observation_id,person_id,value_as_string", "1,1,\"F\"", "2,2,\"M\""}}}},
    {"LeftJoin(@visits.csv, @patients.csv, [:patient_id], [:patient_id])", "patient_id:INT\n1\n2\n3\n", "patient_id",
     kPerson, {}, Place::TableLogic, 0, visitsAndPatients(), kPatients, {}, {}, "visits.csv",
     {{"value_as_string", "VARCHAR"}},
     {{"observation",
       {"observation_id,person_id,value_as_string", "1,1,\"F\"", "2,2,\"M\"", "3,3,null"}}}},
    // Observation with every column the CDM's observation may not leave NULL.
    {R"(InsertRecord(observation_id=100, person_id=1, observation_concept_id=0, observation_date='2020-01-01', observation_type_concept_id=32817, value_as_string="none"))",
     "pid:INT,d:DATE,v\n7,2020-05-01,a\n", "v", kText, {}, Place::TableLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         // person_id and observation_date come from the source row, and the concept and type
         // columns get fixed values from their field logic. That way both the source row and the
         // record InsertRecord adds fill every non-null column.
         m.fieldMap(t, "pid", obs, "person_id");
         // The expected rows are sorted as text: the line with 2020-01-01 and id 100 comes before
         // the one with 2020-05-01 and id 1, because the dates differ before the ids are reached.
         m.fieldMap(t, "d", obs, "observation_date");
     },
     {}, {}, {}, "t.csv",
     {{"person_id", "INTEGER", false},
      {"observation_concept_id", "INTEGER", false, "SetValue(0)"},
      {"observation_date", "DATE", false},
      {"observation_type_concept_id", "INTEGER", false, "SetValue(32817)"}},
     {{"observation",
       {"observation_concept_id,observation_date,observation_id,observation_type_concept_id,person_id,value_as_string",
        "0,2020-01-01 00:00:00,100,32817,1,\"none\"", "0,2020-05-01 00:00:00,1,32817,7,\"a\""}}}},
    {"DependOn(@person)", "v\na\n", "v", kText, {"\"a\""}, Place::TableLogic, 0,
     alsoTable("p.csv", {{"pid", "INT"}}, "person", {{"person_id", "INTEGER", false}}, {{"pid", "person_id"}}),
     {{"source/p.csv", "pid\n7\n"}}, {}, {}, "t.csv", {}, {{"person", {"person_id", "7"}}}},
    {"StoreIndexMap([:value_as_string], [:observation_id])", "v\na\nb\n", "v", kText, {"\"a\"", "\"b\""},
     Place::TableLogic, 0, {}, {}, {}, {}, "t.csv", {}, {},
     {"observation/data", "observation/keys/value_as_string", "observation/trees/value_as_string"}},
    {R"(StoreSequence("visit_seq"))", "v\na\n", "", kInteger, {"0"}, Place::TableLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string&) { m.fieldLogic(obs, kInteger.name, R"(AutoGenId("visit_seq"))"); },
     {}, {}, {}, "t.csv", {}, {}, {"globalSeq/visit_seq"}},
    {R"(TraceWhen(:patient_id, ["1001", "1002"]))", "patient_id\n1001\n1003\n", "patient_id", {},
     {"\"1001\"", "\"1003\""}, Place::TableLogic},
    {"First([:patient_id], [:visit_date])", "patient_id,visit_date:DATE\nP1,2020-02-01\nP1,2020-01-01\nP2,2020-05-01\n",
     "patient_id", kText, {"2#\"P1\"", "3#\"P2\""}, Place::TableArrow},
    {"Last([:patient_id], [:visit_date])", "patient_id,visit_date:DATE\nP1,2020-02-01\nP1,2020-01-01\nP2,2020-05-01\n",
     "patient_id", kText, {"1#\"P1\"", "3#\"P2\""}, Place::TableArrow},
};
// Registered for the coverage test; the parameterized suite below reads kTableRules through
// partsOf.
const GuideCases tableRules(kTableRules);

// --- Lookups ----------------------------------------------------------------------------------------

const std::string kConcepts =
    "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n"
    "320128\tHypertension\tCondition\tSNOMED\tClinical Finding\tS\t38341003\n"
    "19000\tDrug\tDrug\tRxNorm\tIngredient\tS\t1000\n"
    "45591\tI10\tCondition\tICD10CM\tICD10 code\t\tI10\n"
    "45593\tD50\tCondition\tICD10CM\tICD10 code\t\tD50\n"
    "9191\tPositive\tMeas Value\tSNOMED\tQualifier Value\tS\t10828004\n"
    "70001\tPOS\tMeasurement\tLOINC\tAnswer\t\tPOS\n";
// One arrow per source concept: 45591 (I10) and 45593 (D50) by Maps to, and 70001 (POS) by Maps to
// value.
const std::string kRelationships =
    "concept_id_1\tconcept_id_2\trelationship_id\n"
    "45591\t320128\tMaps to\n"
    "45593\t19000\tMaps to\n"
    "70001\t9191\tMaps to value\n";
// The files sit under out/, which settingsOf passes on as target files named CONCEPT.csv and
// CONCEPT_RELATIONSHIP.csv. The four examples that use this same map, with no environment values,
// share one in-process part.
const std::map<std::string, std::string> kVocabulary = {{"out/CONCEPT.csv", kConcepts},
                                                        {"out/CONCEPT_RELATIONSHIP.csv", kRelationships}};

// Traced through the tables above: I10 maps to 320128, a Condition, while D50 maps to 19000 of
// domain Drug, so VocabMap with domain Condition gives 0 for D50, as for the unknown ZZZ.
// AssertVocabDomain rejects row 2 (19000) and keeps 0. GetCDMValue finds P1 as person 7 and
// rejects P9. GetCDMVisitId finds visit 10 for 2020-03-15, which lies within 2020-03-01 to
// 2020-03-31.
const std::vector<Example> kLookups = {
    {R"(VocabMap("ICD10CM", "Condition", 0))", "code\nI10\nD50\nZZZ\n", "code", kInteger, {"320128", "0", "0"},
     Place::Arrow, 0, {}, kVocabulary},
    {R"(VocabSourceId("ICD10CM", 0))", "code\nI10\nZZZ\n", "code", kInteger, {"45591", "0"}, Place::Arrow, 0, {},
     kVocabulary},
    {R"(ValueMap("LOINC", 0))", "code\nPOS\nNEG\n", "code", kInteger, {"9191", "0"}, Place::Arrow, 0, {}, kVocabulary},
    {R"(AssertVocabDomain("Condition", TRUE))", "c:INT\n320128\n19000\n0\n", "c", kInteger, {"1#320128", "3#0"},
     Place::Arrow, 1, {}, kVocabulary},
    {R"(UsagiMap("drugs.csv", 0))", "code\nA1\nZZ\n", "code", kInteger, {"19000", "0"}, Place::Arrow, 0, {},
     {{"usagi/drugs.csv", "source_code,target_concept_id\nA1,19000\n"}}},
    {R"(CSVMap("gender.csv", "code", "concept", "0"))", "gender\nF\nX\n", "gender", kText, {"\"8532\"", "\"0\""},
     Place::Arrow, 0, {}, {{"csvmap/gender.csv", "code,concept\nF,8532\nM,8507\n"}}},
    {"GetCDMValue(@person:person_id, [:person_source_value], [:patient_code])", "patient_code\nP1\nP9\n",
     "patient_code", kPerson, {"7"}, Place::Arrow, 1,
     alsoTable("p.csv", {{"pid", "INT"}, {"code", "VARCHAR"}}, "person",
               {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}},
               {{"pid", "person_id"}, {"code", "person_source_value"}}),
     {{"source/p.csv", "pid,code\n7,P1\n"}}},
    {"GetCDMTableId(@care_site)", "site\nNorth\nSouth\n", "site", kInteger, {"5"}, Place::Arrow, 1,
     alsoTable("sites.csv", {{"sid", "INT"}, {"name", "VARCHAR"}}, "care_site",
               {{"care_site_id", "INTEGER", false}, {"care_site_source_value", "VARCHAR"}},
               {{"sid", "care_site_id"}, {"name", "care_site_source_value"}}),
     {{"source/sites.csv", "sid,name\n5,North\n"}}},
    {"GetCDMVisitId(@visit_occurrence, :person_id, :visit_occurrence_id, :patient_id, :visit_date)",
     "patient_id:INT,visit_date:DATE\n1,2020-03-15\n1,2021-01-01\n", "visit_date", MF{"visit_occurrence_id", "INTEGER"}, {"10", "null"},
     Place::Arrow, 0,
     alsoTable("visits.csv", {{"vid", "INT"}, {"pid", "INT"}, {"start", "DATE"}, {"end", "DATE"}}, "visit_occurrence",
               {{"visit_occurrence_id", "INTEGER", false},
                {"person_id", "INTEGER", false},
                {"visit_start_date", "DATE", false},
                {"visit_end_date", "DATE", false}},
               {{"vid", "visit_occurrence_id"}, {"pid", "person_id"}, {"start", "visit_start_date"},
                {"end", "visit_end_date"}}),
     {{"source/visits.csv", "vid,pid,start,end\n10,1,2020-03-01,2020-03-31\n"}}},
};
// Registered for the coverage test.
const GuideCases lookups(kLookups);

// --- Result sizes -----------------------------------------------------------------------------------

// I10 maps to three standard concepts, D50 to one.
const std::map<std::string, std::string> kThreeMappings = {
    {"out/CONCEPT.csv", kConcepts},
    {"out/CONCEPT_RELATIONSHIP.csv", "concept_id_1\tconcept_id_2\trelationship_id\n"
                                     "45591\t320128\tMaps to\n"
                                     "45591\t19000\tMaps to\n"
                                     "45591\t9191\tMaps to\n"
                                     "45593\t19000\tMaps to\n"}};

// I10's three mappings fill VocabMap(...)[3], but D50's single mapping does not, so D50's row is
// the one rejection in both examples. LoopOver spreads the three ids into lines of id 1, which
// sort as text: 1,19000 before 1,320128 before 1,9191.
const std::vector<Example> kResultSizes = {
    {R"(VocabMap("ICD10CM")[3])", "code\nI10\nD50\n", "code", kText, {"1#\"[320128, 19000, 9191]\""}, Place::FieldLogic, 1, {},
     kThreeMappings},
    {"LoopOver([:value_as_concept_id])", "code\nI10\nD50\n", "code", kInteger, {"1#19000", "1#320128", "1#9191"},
     Place::TableLogic, 1,
     [](MappingBuilder& m, const std::string& obs, const std::string&) { m.fieldLogic(obs, "value_as_concept_id", R"(VocabMap("ICD10CM")[3])"); },
     kThreeMappings},
};
// Registered for the coverage test alongside the other guide files' cases.
const GuideCases resultSizes(kResultSizes);

// --- Rules that read the row, the table or the configuration -------------------------------------

const std::vector<Example> kContext = {
    {R"(GetEnvironmentValue("SITE"))", "v\na\n", "", kText, {"\"north\""}, Place::FieldLogic, 0, {}, {}, {},
     {{"SITE", "north"}}},
    // With several workers the ids go to the rows in the order they are mapped: one row keeps it exact.
    {R"(AutoGenId("visit_seq"))", "v\na\n", "v", kInteger, {"0"}},
    {"GetCDMFieldValue(:person_id)", "pid:INT\n7\n8\n", "", MF{"visit_occurrence_id", "INTEGER"}, {}, Place::FieldLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) { m.fieldMap(t, "pid", obs, "person_id"); }, {}, {}, {}, "t.csv",
     {kPerson}, {{"observation", {"observation_id,person_id,visit_occurrence_id", "1,7,7", "2,8,8"}}}},
    {"NumberOfResults(:observation_source_value)", "codes\na;b;c\nd\n", "", kInteger, {}, Place::FieldLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         m.fieldMap(t, "codes", obs, "observation_source_value", R"(Split(";"))");
     },
     {}, {}, {}, "t.csv", {{"observation_source_value", "VARCHAR"}},
     {{"observation",
       {"observation_id,observation_source_value,value_as_concept_id", R"(1,"[""a"", ""b"", ""c""]",3)",
        R"(2,"[""d""]",1)"}}}},
    {"SaveToVirtualField(:raw_code)", "code\nA\n", "code", kText, {}, Place::Arrow, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string&) { m.tableLogic(obs, "field: raw_code"); }, {}, {}, {}, "t.csv",
     {{"observation_source_value", "VARCHAR", true, "GetCDMFieldValue(:raw_code)"}},
     {{"observation", {"observation_id,observation_source_value,value_as_string", "1,\"A\",null"}}}},
    {"TupleGet(:value_source_value, 1)", "code,unit\nmg,5\n", "", kText, {}, Place::FieldLogic, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) { m.fieldMap(t, "code", obs, "value_source_value", "Tuple(:code, :unit)"); },
     {}, {}, {}, "t.csv", {{"value_source_value", "VARCHAR"}},
     {{"observation", {"observation_id,value_as_string,value_source_value", R"x(1,"5","(""mg"", ""5"")")x"}}}},
    {"NumberOfResults(:observation_source_value) => :n\n:k + :n", "k:INT,codes\n10,a;b;c\n", "k", kInteger, {},
     Place::Arrow, 0,
     [](MappingBuilder& m, const std::string& obs, const std::string& t) {
         m.fieldMap(t, "codes", obs, "observation_source_value", R"(Split(";"))");
     },
     {}, {}, {}, "t.csv", {{"observation_source_value", "VARCHAR"}},
     {{"observation",
       {"observation_id,observation_source_value,value_as_concept_id", R"(1,"[""a"", ""b"", ""c""]",13)"}}}},
    {"GetEnvironmentValue(\"SITE\") => :site\n:site ++ \"-\" ++ :code", "code\nA\n", "code", kText, {"\"north-A\""},
     Place::Arrow, 0, {}, {}, {}, {{"SITE", "north"}}},
};
// In kContext, the two GetEnvironmentValue examples have the same files and environment values, so
// partsOf runs them in one in-process part apart from the rest. NumberOfResults counts the split
// array's elements: 3 for a;b;c and 1 for d. The arrow form then adds k, so 10 + 3 gives 13.
const GuideCases context(kContext);

// --- The sections on NULL values, text columns and Usagi files -------------------------------------

const std::vector<Example> kSections = {
    {":birth_date => YearFromDate()", "birth_date:DATE\n1980-05-01\n\n", "birth_date", kInteger, {"1980"}, Place::Arrow, 1},
    {"If (:code <> NULL) { Use(:code) } Else { SetValue(\"none\") }", "code\nA1\n\n", "code", kText,
     {"\"A1\"", "\"none\""}},
    {"If (:last_name = NULL) { Use(:first_name) } Else { :first_name ++ \" \" ++ :last_name }", "first_name,last_name\nAnn,Lee\nBo,\n",
     "first_name", kText, {"\"Ann Lee\"", "\"Bo\""}},
    {"If (:system = NULL) { SetValue(\"none\") } Else { Concat(:code, \"-\", :system) }", "code,system\nI10,ICD10\nX,\n",
     "code", kText, {"\"I10-ICD10\"", "\"none\""}},
    {R"(Map([["F", "8532"], ["M", "8507"]]))", "gender\nF\nX\n\n", "gender", kText, {"\"8532\"", "\"X\"", "null"}},
    {R"(CSVMap("gender.csv", "code", "concept"))", "gender\nF\nX\n", "gender", kText, {"\"8532\"", "\"X\""},
     Place::Arrow, 0, {}, {{"csvmap/gender.csv", "code,concept\nF,8532\nM,8507\n"}}},
    // Several pairs match: the last pattern that matches, a pair naming the value before any pattern.
    {"Map([[/^ER.*/, 1], [/^E.*/, 2]], 0)", "v\nER-1\nEX\nIP\n", "v", kInteger, {"2", "2", "0"}},
    {R"(:codes => Split(";"))", "codes\na;b\n", "codes", kText, {R"("[""a"", ""b""]")"}},
    {"Tuple(:unit, :dose)", "unit,dose:INT\nmg,5\n", "unit", kText, {R"x("(""mg"", 5)")x"}},
    {":value > 500", "value:INT\n600\n100\n", "value", kText, {"True", "False"}},
    {R"(AsDate("%Y-%m-%d"))", "day\n2020-03-04\n", "day", kText, {"2020-03-04 00:00:00"}},
    {"Divide(:mg, 1000)", "mg:INT\n1500\n", "mg", kText, {"1.5"}},
};
// In kSections, YearFromDate rejects the row whose birth_date is empty. Map with no third argument
// keeps an unmatched X and writes null for the empty gender, and CSVMap keeps X too. The last
// entries show the cells a text column receives from booleans, dates and numbers.
const GuideCases sections(kSections);

// Each run of these examples at each worker count is a test of its own, so that each test stays
// short under the sanitizers: an example on the binary, or a group of them in process.
using TableRulesParam = std::tuple<std::size_t, int>;
using RuleGuideTableRules = ::testing::TestWithParam<TableRulesParam>;
// One test per part of kTableRules and per worker count. partsOf is called again in the name
// generator and in the test body; it depends only on kTableRules, so the same index names the same
// part each time.
INSTANTIATE_TEST_SUITE_P(Parts, RuleGuideTableRules,
                         ::testing::Combine(::testing::Range(std::size_t{0}, partsOf(kTableRules).size()),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         [](const ::testing::TestParamInfo<TableRulesParam>& info) {
                             const std::size_t part = std::get<0>(info.param);
                             // Part 3, for instance, is the DependOn example, which expects a
                             // person table and so runs on the binary; with four workers its test
                             // is named OnTheBinary3_4Workers. Part 0 gathers every in-process
                             // example without files of its own.
                             return (partsOf(kTableRules)[part].onBinary ? "OnTheBinary" : "InProcess") +
                                    std::to_string(part) + "_" + std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST_P(RuleGuideTableRules, TableRulesAndSourceFilters) {
    // Runs the one part at this instance's single worker count.
    expectPart(partsOf(kTableRules)[std::get<0>(GetParam())], {std::get<1>(GetParam())});
}
TEST(RuleGuide, Lookups) {
    // Every lookup example runs in process. The vocabulary ones run together, the Usagi and CSVMap
    // ones each with their own files, and the three that read another source table each run alone.
    expectExamples(kLookups);
}
TEST(RuleGuide, ResultSizes) {
    // Both examples carry kThreeMappings and no environment values, so they run together in one
    // in-process part.
    expectExamples(kResultSizes);
}
TEST(RuleGuide, NullValuesTextColumnsAndFiles) {
    // All of these run in process; the CSVMap example, which has its own csvmap file, runs in a
    // part apart from the others.
    expectExamples(kSections);
}
TEST(RuleGuide, RulesThatReadTheRowTheTableOrTheConfiguration) {
    // Rules that read the configuration get SITE through the environment values of the in-process
    // run, which settingsOf passes on.
    expectExamples(kContext);
}

}  // namespace
