// Every example of the rule language guide (docs/rule-language.md), run where the guide puts it (in
// process, a table of its own beside the others), gives what the guide says beside it. The guide's
// examples are read from the file: an example that no case runs, or a case whose example the guide no
// longer shows, fails.
#include <set>

#include "app/rule_guide_support.h"

namespace {

using namespace rule_guide;

// --- The cases ----------------------------------------------------------------------------------------

const std::vector<Example> kStatements = {
    {R"(logic: :gender => Trim() => Map([["F", 8532], ["M", 8507]], 0))", "gender\n F \nM\nX\n", "gender",
     kInteger, {"8532", "8507", "0"}, Place::FieldLogic},
    {"Trim()\nAsDate(\"%d/%m/%Y\")", "birth\n 15/01/2023 \n", "birth", kDate, {"2023-01-15 00:00:00"}},
    {R"(Trim() Map([["F", 8532], ["M", 8507]], 0))", "gender\n F \nM\nX\n", "gender", kInteger,
     {"8532", "8507", "0"}},
    {":start_date => AsDate(\"%Y-%m-%d\") => :start\n:end_date => AsDate(\"%Y-%m-%d\") => :end\n"
     "Subtract(:end, :start) => :seconds\n:seconds => AsDays()",
     "start_date,end_date\n2020-01-01,2020-01-31\n", "start_date", kInteger, {"30"}},
    {":codes => Split(\";\") | Trim() => :clean\n:clean => At(0)", "codes\n a ; b;c\n", "codes", kText, {"\"a\""}},
    {R"(Map([["F", 8532]]) || Map([["M", 8507]]) || SetValue(0))", "gender\nF\nM\nX\n", "gender", kInteger,
     {"8532", "8507", "0"}},
    // The older syntax reads \t as the letter t, the current one as a tab.
    {"Split(\"\\t\")", "v\natb\tc\n", "v", kText, {"\"[\"\"a\"\", \"\"b\tc\"\"]\""}},
    {":v => Split(\"\\t\")", "v\natb\tc\n", "v", kText, {"\"[\"\"atb\"\", \"\"c\"\"]\""}},
    {":quantity * :days_supply => :total", "quantity:INT,days_supply:INT\n3,10\n", "quantity", kInteger, {"30"}},
    {":start + 30d => :end", "start:DATE\n2020-01-01\n", "start", kDate, {"2020-01-31 00:00:00"}},
    {R"(:first_name ++ " " ++ :last_name)", "first_name,last_name\nAda,Lovelace\n", "first_name", kText,
     {"\"Ada Lovelace\""}},
    {":k + 2 * 3", "k:INT\n1\n", "k", kInteger, {"7"}},
    {R"({ :stop_date => AsDate("%Y-%m-%d") => :d } (:d) || { :start_date => AsDate("%Y-%m-%d") => :d } (:d))",
     "stop_date,start_date\n2020-01-31,2020-01-01\n,2020-02-01\n", "stop_date", kDate,
     {"2020-01-31 00:00:00", "2020-02-01 00:00:00"}},
    {R"({ :code => Map([["4", 4132161]]) => :c } (:c) || { SetValue(0) => :c } (:c))", "code\n4\n9\n", "code",
     kInteger, {"4132161", "0"}},
    {R"({ :dx1 => Trim() => :dx } (:dx) ++ { :dx2 => Trim() => :dx } (:dx))", "dx1,dx2\n I10 , E11\n", "dx1", kText,
     {"\"[\"\"I10\"\", \"\"E11\"\"]\""}},
    {R"({ :a => AssertNot([5]) => :v } (:v) ++ { :a + 1 => :v } (:v))", "a:INT\n5\n3\n", "a", kText,
     {"\"[6]\"", "\"[3, 4]\""}},
    {R"(If (:gender = "F") { SetValue(8532) } Else { SetValue(8507) })", "gender\nF\nM\n", "gender", kInteger,
     {"8532", "8507"}},
    {R"(If (:value_as_number > 500) { :value_as_number => Assert([999]) })", "value_as_number:INT\n100\n999\n700\n",
     "value_as_number", kInteger, {"1#100", "2#999"}, Place::Arrow, 1},
    {"If (:gender = \"F\") { If (:age > 50) { SetValue(1) => :v } Else { SetValue(0) => :v } } Else { SetValue(2) => :v }"
     "\n:v + 10",
     "gender,age:INT\nF,60\nF,30\nM,40\n", "gender", kInteger, {"11", "10", "12"}},
    {"Switch (:visit_type) {\n  Case \"IP\": SetValue(9201)\n  Case \"OP\": SetValue(9202)\n  Default: SetValue(0)\n}",
     "visit_type\nIP\nOP\nER\n", "visit_type", kInteger, {"9201", "9202", "0"}},
};
// GuideCases moves a copy of each case into allCases() during static initialization, so the
// coverage test sees these texts, while kStatements keeps its own elements for the Statements
// test. Within one file, namespace-scope objects are initialized in the order they are written, so
// the vector is filled before this line reads it. allCases() holds a function-local static, so the
// order across the guide's test files does not matter.
const GuideCases statements(kStatements);

// The rule tables' examples, in the guide's order.
const std::vector<Example> kNumbersAndConversions = {
    {"Add(:refills, 1)", "refills:INT\n2\n", "refills", kInteger, {"3"}},
    {"Subtract(:end, :start)", "end:DATE,start:DATE\n2020-01-31,2020-01-01\n", "end", kInteger, {"2592000"}},
    {"Multiply(:quantity, 2)", "quantity:INT\n3\n", "quantity", kInteger, {"6"}},
    {"Divide(:dose_mg, 1000)", "dose_mg:INT\n250\n", "dose_mg", kFloat, {"0.25"}},
    {":a, :b => Sum()", "a:INT,b:INT\n2,3\n", "a", kInteger, {"5"}},
    {":a, :b, :c => Avg()", "a:INT,b:INT,c:INT\n1,2,\n", "a", kFloat, {"1.5"}},
    {":dx1, :dx2 => Count()", "dx1,dx2\nI10,\n", "dx1", kInteger, {"1"}},
    {":a, :b => Max()", "a:INT,b:INT\n2,5\n", "a", kInteger, {"5"}},
    {":start, :admit => Min()", "start:DATE,admit:DATE\n2020-01-05,2020-01-03\n", "start", kDate,
     {"2020-01-03 00:00:00"}},
    {":days => HighInt()", "days:FLOAT\n2.2\n", "days", kInteger, {"3"}},
    {R"(AsDate("%Y-%m-%d"))", "v\n2020-01-15\n15/01/2020\n", "v", kDate, {"2020-01-15 00:00:00", "null"}},
    {"AsInt()", "v\n12\n", "v", kInteger, {"12"}},
    {"AsFloat()", "v\n2.5\n", "v", kFloat, {"2.5"}},
    {"AsString()", "v:INT\n42\n", "v", kText, {"\"42\""}},
    {"AsSeconds()", "v:DATE\n1970-01-02\n", "v", kInteger, {"86400"}},
    {"AsMinutes()", "v:INT\n120\n", "v", kInteger, {"2"}},
    {"Subtract(:end, :start) => AsHours()", "end:DATE,start:DATE\n2020-01-02,2020-01-01\n", "end", kInteger, {"24"}},
    {"Subtract(:end, :start) => AsDays()", "end:DATE,start:DATE\n2020-01-31,2020-01-01\n", "end", kInteger, {"30"}},
    {"AsMonths()", "v:INT\n5184000\n", "v", kInteger, {"2"}},
    {"Subtract(:visit, :birth) => AsYears()", "visit:DATE,birth:DATE\n2020-06-01,2000-01-01\n", "visit", kInteger,
     {"20"}},
    {":duration_s => Seconds()", "duration_s:INT\n90\n", "duration_s", kInteger, {"90"}},
    {":offset_min => Minutes() => :o", "offset_min:INT\n2\n", "offset_min", kInteger, {"120"}},
    {":los_h => Hours() => :o", "los_h:INT\n2\n", "los_h", kInteger, {"7200"}},
    {":days_supply => Days() => :o", "days_supply:INT\n2\n", "days_supply", kInteger, {"172800"}},
    {"Months()", "v:INT\n1\n", "v", kInteger, {"2592000"}},
    {"Years()", "v:INT\n1\n", "v", kInteger, {"31536000"}},
};
const GuideCases numbersAndConversions(kNumbersAndConversions);

// Comparison rules write their truth value into value_as_string unquoted (True, False), while text
// results are expected quoted. MergeDate assembles 1980, 5 and 17 into the cell 1980-05-17
// 00:00:00. Where several statements share one line they are separated only by spaces, and each
// text must stay exactly as the guide prints it.
const std::vector<Example> kDatesTextAndComparisons = {
    {":birth_date => AsDate() => YearFromDate()", "birth_date\n1980-05-17\n", "birth_date", kInteger, {"1980"}},
    {"MonthFromDate()", "v:DATE\n1980-05-17\n", "v", kInteger, {"5"}},
    {"DayFromDate()", "v:DATE\n1980-05-17\n", "v", kInteger, {"17"}},
    {"HourFromDate()", "v:DATETIME\n1980-05-17 08:30:15\n", "v", kInteger, {"8"}},
    {"MinuteFromDate()", "v:DATETIME\n1980-05-17 08:30:15\n", "v", kInteger, {"30"}},
    {"SecondFromDate()", "v:DATETIME\n1980-05-17 08:30:15\n", "v", kInteger, {"15"}},
    {R"(MergeDate([:yob, "year"], [:mob, "month"], [:dob, "day"]))", "yob:INT,mob:INT,dob:INT\n1980,5,17\n", "yob",
     kDate, {"1980-05-17 00:00:00"}},
    {"Trim()", "v\n  a b  \n", "v", kText, {"\"a b\""}},
    {R"(Concat(:code, "-", :system))", "code,system\nI10,ICD10\n", "code", kText, {"\"I10-ICD10\""}},
    {"SubString(0, 3)", "v\nABCDEF\n", "v", kText, {"\"ABC\""}},
    {"Truncate(3)", "v\nABCDEF\n", "v", kText, {"\"ABC\""}},
    {R"(PrePad(5, "0"))", "v\n42\n", "v", kText, {"\"00042\""}},
    {"PostPad(4)", "v\nab\n", "v", kText, {"\"ab  \""}},
    {R"(InsertStringAt(3, "."))", "v\nE119\n", "v", kText, {"\"E11.9\""}},
    {"Regex(/[0-9]+/)", "v\nabc123def\n", "v", kText, {"\"123\""}},
    {R"(Split(";"))", "v\na;b\n", "v", kText, {"\"[\"\"a\"\", \"\"b\"\"]\""}},
    {"Equal(:a, :b)", "a,b\nx,x\nx,y\n", "a", kText, {"True", "False"}},
    {"NotEqual(:a, :b)", "a,b\nx,x\nx,y\n", "a", kText, {"False", "True"}},
    {"LessThan(:start, :end)", "start:DATE,end:DATE\n2020-01-01,2020-01-02\n2020-01-02,2020-01-02\n", "start", kText,
     {"True", "False"}},
    {"LessThanOrEqual(:start, :end)", "start:DATE,end:DATE\n2020-01-01,2020-01-02\n2020-01-02,2020-01-02\n",
     "start", kText, {"True", "True"}},
    {"GreaterThan(:value, 0)", "value:INT\n5\n0\n", "value", kText, {"True", "False"}},
    {"GreaterThanOrEqual(:age, 18)", "age:INT\n18\n17\n", "age", kText, {"True", "False"}},
    {":a > 0 => :x  :b > 0 => :y  And(:x, :y)", "a:INT,b:INT\n1,1\n1,0\n", "a", kText, {"True", "False"}},
    {":a > 0 => :x  :b > 0 => :y  Or(:x, :y)", "a:INT,b:INT\n1,0\n0,0\n", "a", kText, {"True", "False"}},
    {":v > 0 => :p  :p => Not()", "v:INT\n1\n0\n", "v", kText, {"False", "True"}},
    {R"(Selector(:gender, "=", "F", 8532, 8507))", "gender\nF\nM\n", "gender", kInteger, {"8532", "8507"}},
};
// These texts are compared with the guide's table cells, so editing one here without editing the
// guide makes the coverage test fail.
const GuideCases datesTextAndComparisons(kDatesTextAndComparisons);

// A cell written as "1#v" names the source row the written line comes from. Spawn of a;b;c gives
// three lines all from row 1, which sort to 1,"a", 1,"b", 1,"c". Assert([1, 2]) on rows 1 and 3
// keeps only row 1 and counts one rejection, given as the seventh field. AssertNot() rejects the
// empty second row. Break() leaves both rows as read, 5 and 2.
const std::vector<Example> kSettingJumpsAndArrays = {
    {"SetValue(0)", "v\na\n", "v", kInteger, {"0"}},
    {R"(Map([["F", 8532], ["M", 8507]], 0))", "v\nF\nM\nX\n", "v", kInteger, {"8532", "8507", "0"}},
    {"Use(:start)", "start\na\n", "start", kText, {"\"a\""}},
    {":scratch => IgnoreValue()", "scratch\na\n", "scratch", kText, {"null"}},
    {R"(Assert([1, 2], "unknown type"))", "v:INT\n1\n3\n", "v", kInteger, {"1#1"}, Place::Arrow, 1},
    {"AssertNot()", "v\na\n\n", "v", kText, {"1#\"a\""}, Place::Arrow, 1},
    {R"(Mark("done"))", "v\na\n", "v", kText, {"\"a\""}},
    {R"(JumpTo("done") SetValue("x") Mark("done"))", "v\na\n", "v", kText, {"\"a\""}},
    {R"(:code => JumpIf("X", "done") SetValue("other") Mark("done"))", "code\nX\nY\n", "code", kText,
     {"\"X\"", "\"other\""}},
    {R"(:code => JumpIfNot("X", "done") SetValue("other") Mark("done"))", "code\nX\nY\n", "code", kText,
     {"\"other\"", "\"Y\""}},
    {":codes => Split(\";\") => :arr  Spawn(:arr)", "codes\na;b;c\n", "codes", kText,
     {"1#\"a\"", "1#\"b\"", "1#\"c\""}},
    {"If (:a > 3) { Break() }", "a:INT\n5\n2\n", "a", kInteger, {"5", "2"}},
    {"Fill(:value, 3)", "value\na\n", "value", kText, {"\"[\"\"a\"\", \"\"a\"\", \"\"a\"\"]\""}},
    {R"(:codes => Split(";") => Size())", "codes\na;b;c\n", "codes", kInteger, {"3"}},
    {R"(:codes => Split(";") => At(0))", "codes\na;b;c\n", "codes", kText, {"\"a\""}},
    {R"(Split(";") => InsertAt(0, "x"))", "v\na;b\n", "v", kText, {"\"[\"\"x\"\", \"\"a\"\", \"\"b\"\"]\""}},
    {R"(Split(";") => RemoveAt(2))", "v\na;b;c\n", "v", kText, {"\"[\"\"a\"\", \"\"b\"\"]\""}},
    {R"(Split(";") => ReplaceAt(0, "x"))", "v\na;b\n", "v", kText, {"\"[\"\"x\"\", \"\"b\"\"]\""}},
    {R"(Split(";") => Remove(""))", "v\na;;b\n", "v", kText, {"\"[\"\"a\"\", \"\"b\"\"]\""}},
    {R"(:l1 => Split(";") => :x  :l2 => Split(";") => :y  Append(:x, :y))", "l1,l2\na;b,c\n", "l1", kText,
     {"\"[\"\"a\"\", \"\"b\"\", \"\"c\"\"]\""}},
    {R"(:all => Split(";") => :x  :excluded => Split(";") => :y  Without(:x, :y))", "all,excluded\na;b;c,b\n",
     "all", kText, {"\"[\"\"a\"\", \"\"c\"\"]\""}},
    {R"(:codes => Split(";") => Unique())", "codes\na;b;a\n", "codes", kText, {"\"[\"\"a\"\", \"\"b\"\"]\""}},
    {R"(:a => Split(";") => :x  :b => Split(";") => :y  :x, :y => CartesianOf())", "a,b\n1;2,x\n", "a", kText,
     {"\"[[\"\"1\"\", \"\"x\"\"], [\"\"2\"\", \"\"x\"\"]]\""}},
    {"Tuple(:code, :unit)", "code,unit\n5,mg\n", "code", kText, {"\"(\"\"5\"\", \"\"mg\"\")\""}},
};
// Registers these for the coverage test; the settingJumpsAndArrays object is not read again.
const GuideCases settingJumpsAndArrays(kSettingJumpsAndArrays);

// Both directions are checked. Every guide example needs a case, and every case text, from this
// file and from every other guide file linked into the same binary, must be a guide example. Texts
// are compared whole, newlines inside fenced blocks included.
TEST(RuleGuide, EveryExampleOfTheGuideHasACaseAndEveryCaseAnExample) {
    // Fenced blocks come back joined with newlines, and table examples as the last backticked cell
    // of a row; an example the guide shows twice appears twice here.
    const std::vector<std::string> shown = examplesOfTheGuide();
    std::set<std::string> run;
    // Collected as a set, so two cases with the same text count once, such as AsDate("%Y-%m-%d"),
    // which is both here and in the tables file.
    for (const Example& e : allCases()) run.insert(e.text);
    // Iterating the vector reports a missing example once for each place the guide shows it.
    for (const std::string& example : shown)
        EXPECT_TRUE(run.count(example)) << "the guide shows an example that no case runs:\n" << example;
    const std::set<std::string> inGuide(shown.begin(), shown.end());
    // A case whose text the guide no longer shows fails here, even when its own run passes.
    for (const std::string& example : run)
        EXPECT_TRUE(inGuide.count(example)) << "a case runs an example the guide does not show:\n" << example;
}

TEST(RuleGuide, Statements) {
    // expectExamples splits the list with partsOf. No example here sets tool settings, index
    // files, extra tables, files or environment values, so all of them form one in-process part,
    // run once per worker count of workerCounts().
    expectExamples(kStatements);
}
TEST(RuleGuide, NumbersAndConversions) {
    // Same path as Statements: one in-process part, with each example a table of its own within
    // the one run.
    expectExamples(kNumbersAndConversions);
}
TEST(RuleGuide, DatesTextAndComparisons) {
    // These examples also form one part; a failure names the example's text and worker count
    // through the SCOPED_TRACE calls in expectPart.
    expectExamples(kDatesTextAndComparisons);
}
TEST(RuleGuide, SettingJumpsAndArrays) {
    // Rejections expected here (Assert, AssertNot) are checked against the loaded table's rejected
    // count, as well as against the rows written.
    expectExamples(kSettingJumpsAndArrays);
}

}  // namespace
