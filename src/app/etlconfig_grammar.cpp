/*
 * Declares the configuration file's grammar as a tree of constant records, handed to the
 * configuration library through __etlconfig_root__. A value kind pairs a regular expression and an
 * error message with a parser and a result letter. A statement combines path words, constant words
 * and a value kind, in the order given by its pattern string. Lists group statements, and a list
 * closed by "}" forms the block under a statement. The path words are exactly what the accessors
 * in config_accessors.cpp name, so renaming one here changes the matching accessor path.
 */
#include "app/etlconfig_grammar.h"

namespace {

// Value kinds.
const ct_value_kind kTristate = {
    "TRISTATE", "^(always|once|never)$", "Tristate data must be either `always', `once', or `never'.",
    parse_string_to_string, 's'};
// The last field is the result letter the accessors pass to lookUp: 's' for text kinds, 'i' for
// the kinds parsed by parse_int_to_int.
const ct_value_kind kBoolean = {"BOOLEAN", "^(true|false)$", "Boolean data must be either `true' or `false'.",
                                parse_string_to_string, 's'};
// Any run of digits matches, including "0" and leading zeros such as "007".
const ct_value_kind kInteger = {"INTEGER", "^[0-9]+$",
                                "Integers are numeric values consisting of at least one digit.", parse_int_to_int,
                                'i'};
// Accepts either one digit from 2 to 9, or two or more digits with no leading zero: "2" and "10"
// match, while "1" and "05" do not. The default of 5 in max_connections lies inside this range.
const ct_value_kind kMinimumTwo = {
    "MINIMUM_TWO", "^([2-9]|[1-9][0-9]+)$",
    "Integer within the range of 2 and up (1 connection for vocabulary lookups + minimum 1 for inserts).",
    parse_int_to_int, 'i'};
const ct_value_kind kString = {"STRING", "^.+$", "String data must consist of at least one character.",
                               parse_string_to_string, 's'};
// The same five words that levelFromText in logging.cpp maps; etl_log_level defaults to "INFO".
const ct_value_kind kLogLevel = {"LOG_LEVEL", "^(TRACE|DEBUG|INFO|WARN|ERROR)$",
                                 "Log level must be one of TRACE, DEBUG, INFO, WARN, or ERROR.",
                                 parse_string_to_string, 's'};
// The value must end in "/": "/var/log/morvane/" passes and "/var/log" fails. setupLogging appends
// the program name directly to the log directory, which relies on that slash.
const ct_value_kind kDirectory = {
    "DIRECTORY", "^[^\\0]+/$",
    "The path doesn't conform to a directory path. Remember that directories always end in a /.",
    parse_string_to_string, 's'};
const ct_value_kind kFile = {"FILE", "^[^\\0]+$", "The path entered doesn't seem to be valid.",
                             parse_string_to_string, 's'};
// Input and output drivers accept the same words but are separate kinds, each with its own error
// message.
const ct_value_kind kOutputDriver = {"OUTPUT_DRIVER", "^(postgresql|mariadb|csv|odbc|psql-odbc|sqlserver)$",
                                     "Currently the only output drivers available are Postgresql, MariaDB, "
                                     "CSV-files, ODBC, PostgreSQL-ODBC, and SQL Server.",
                                     parse_string_to_string, 's'};
const ct_value_kind kInputDriver = {"INPUT_DRIVER", "^(postgresql|mariadb|csv|odbc|psql-odbc|sqlserver)$",
                                    "Currently the only input drivers available are Postgresql, MariaDB, "
                                    "CSV-files, ODBC, PostgreSQL-ODBC, and SQL Server.",
                                    parse_string_to_string, 's'};

// Shorthands for the arrays of path words and of pattern elements.
#define MORVANE_PATHS(name, ...) const char* const name[] = {__VA_ARGS__};
// Elements hold string constants and value-kind pointers side by side, hence const void*.
#define MORVANE_ELEMENTS(name, ...) const void* const name[] = {__VA_ARGS__};

// Lexical settings: "//" line comments, "/*" "*/" block comments, '"' quotes, '\' escapes.
const char* const kLineComments[] = {"//"};
const ct_comment_pair kBlockComments[] = {{"/*", "*/"}};
// Each comment array has exactly one entry, matching the two counts of 1 given here.
const ct_lexical kLexical = {kLineComments, 1, kBlockComments, 1, '"', '\\', {0, 0}};

// source database { driver: INPUT_DRIVER  connection string: STRING }
MORVANE_PATHS(pSourceDriver, "driver")
MORVANE_ELEMENTS(eSourceDriver, ":", &kInputDriver)
const ct_statement sSourceDriver = {pSourceDriver, 1, "pcv", eSourceDriver, nullptr, 0};
// Pattern "pccv": the path word "connection", then the constants "string" and ":", then the value.
// The file reads "connection string: STRING", and the accessor path is {"source", "connection"}.
MORVANE_PATHS(pSourceConnection, "connection")
MORVANE_ELEMENTS(eSourceConnection, "string", ":", &kString)
const ct_statement sSourceConnection = {pSourceConnection, 1, "pccv", eSourceConnection, nullptr, 0};
// Group list holding the statements allowed inside the block; its count of 2 matches the array.
const void* const gSourceItems[] = {&sSourceDriver, &sSourceConnection};
const ct_list gSource = {nullptr, gSourceItems, 2, 0};
const void* const bSourceItems[] = {&gSource};
// Block list: closed by "}" and holding the one group; sSource attaches it as its body.
const ct_list bSource = {"}", bSourceItems, 1, 0};
MORVANE_PATHS(pSource, "source")
MORVANE_ELEMENTS(eSource, "database")
const ct_statement sSource = {pSource, 1, "pc", eSource, &bSource, 0};

// cdm database { limit tables { table: STRING ... } driver  connection string  vocabulary cache
// size  max database connections }
MORVANE_PATHS(pTable, "table")
MORVANE_ELEMENTS(eTable, ":", &kString)
const ct_statement sTable = {pTable, 1, "pcv", eTable, nullptr, CT_REPEATABLE};
// sTable is flagged CT_REPEATABLE, so several "table:" lines may appear inside "limit tables".
const void* const gLimitItems[] = {&sTable};
const ct_list gLimit = {nullptr, gLimitItems, 1, 0};
const void* const bLimitItems[] = {&gLimit};
const ct_list bLimit = {"}", bLimitItems, 1, 0};
MORVANE_PATHS(pLimit, "limit")
MORVANE_ELEMENTS(eLimit, "tables")
const ct_statement sLimit = {pLimit, 1, "pc", eLimit, &bLimit, 0};
MORVANE_PATHS(pCdmDriver, "driver")
MORVANE_ELEMENTS(eCdmDriver, ":", &kOutputDriver)
const ct_statement sCdmDriver = {pCdmDriver, 1, "pcv", eCdmDriver, nullptr, 0};
// Pattern "cpcv" puts the constant "connection" before the path word "string", which is why the
// accessor path is {"cdm", "string"}.
MORVANE_PATHS(pCdmConnection, "string")
MORVANE_ELEMENTS(eCdmConnection, "connection", ":", &kString)
const ct_statement sCdmConnection = {pCdmConnection, 1, "cpcv", eCdmConnection, nullptr, 0};
MORVANE_PATHS(pVocabulary, "vocabulary")
MORVANE_ELEMENTS(eVocabulary, "cache", "size", ":", &kInteger)
const ct_statement sVocabulary = {pVocabulary, 1, "pcccv", eVocabulary, nullptr, 0};
// Uses kMinimumTwo, whose message gives the reason: one connection for vocabulary lookups plus at
// least one for inserts.
MORVANE_PATHS(pMax, "max")
MORVANE_ELEMENTS(eMax, "database", "connections", ":", &kMinimumTwo)
const ct_statement sMax = {pMax, 1, "pcccv", eMax, nullptr, 0};
// Five statements, so gCdm's count is 5; the "limit tables" block is one of them.
const void* const gCdmItems[] = {&sLimit, &sCdmDriver, &sCdmConnection, &sVocabulary, &sMax};
const ct_list gCdm = {nullptr, gCdmItems, 5, 0};
const void* const bCdmItems[] = {&gCdm};
const ct_list bCdm = {"}", bCdmItems, 1, 0};
MORVANE_PATHS(pCdm, "cdm")
MORVANE_ELEMENTS(eCdm, "database")
const ct_statement sCdm = {pCdm, 1, "pc", eCdm, &bCdm, 0};

// automation { pre { ... } post { ... } }
MORVANE_PATHS(pSequence, "sequence")
MORVANE_ELEMENTS(eSequence, ":", &kString)
const ct_statement sSequence = {pSequence, 1, "pcv", eSequence, nullptr, CT_REPEATABLE};
// sSequence is repeatable: "clean stored sequences { sequence: ... sequence: ... }".
const void* const gCleanItems[] = {&sSequence};
const ct_list gClean = {nullptr, gCleanItems, 1, 0};
const void* const bCleanItems[] = {&gClean};
const ct_list bClean = {"}", bCleanItems, 1, 0};
// Two statements under pre share the path word "clean". This block is reached by the accessor path
// {"automation", "pre", "clean", "sequence"}, and sCleanData's "clean omop data" is reached by
// {"automation", "pre", "clean"}.
MORVANE_PATHS(pCleanSequences, "clean")
MORVANE_ELEMENTS(eCleanSequences, "stored", "sequences")
const ct_statement sCleanSequences = {pCleanSequences, 1, "pcc", eCleanSequences, &bClean, 0};
MORVANE_PATHS(pOmop, "omop")
MORVANE_ELEMENTS(eOmop, "create", "cdm", ":", &kTristate)
const ct_statement sOmop = {pOmop, 1, "cpccv", eOmop, nullptr, 0};
MORVANE_PATHS(pCleanData, "clean")
MORVANE_ELEMENTS(eCleanData, "omop", "data", ":", &kBoolean)
const ct_statement sCleanData = {pCleanData, 1, "pcccv", eCleanData, nullptr, 0};
MORVANE_PATHS(pPopulate, "populate")
MORVANE_ELEMENTS(ePopulate, "vocabulary", ":", &kTristate)
const ct_statement sPopulate = {pPopulate, 1, "pccv", ePopulate, nullptr, 0};
// Two path words in one statement: "vocabulary directory:" and "vocabulary backup:" share this
// pattern and kind, and vocab_dir and vocab_backup each pick one by its word.
MORVANE_PATHS(pVocabularyDirs, "directory", "backup")
MORVANE_ELEMENTS(eVocabularyDirs, "vocabulary", ":", &kDirectory)
const ct_statement sVocabularyDirs = {pVocabularyDirs, 2, "cpcv", eVocabularyDirs, nullptr, 0};
const void* const gPreItems[] = {&sCleanSequences, &sOmop, &sCleanData, &sPopulate, &sVocabularyDirs};
const ct_list gPre = {nullptr, gPreItems, 5, 0};
const void* const bPreItems[] = {&gPre};
const ct_list bPre = {"}", bPreItems, 1, 0};
// Pattern "p" with no elements: the word "pre" is followed directly by its block.
MORVANE_PATHS(pPre, "pre")
const ct_statement sPre = {pPre, 1, "p", nullptr, &bPre, 0};

// Pattern "ccpccv" reads "add preceding visit ids: BOOLEAN", with the path word in third place.
MORVANE_PATHS(pVisit, "visit")
MORVANE_ELEMENTS(eVisit, "add", "preceding", "ids", ":", &kBoolean)
const ct_statement sVisit = {pVisit, 1, "ccpccv", eVisit, nullptr, 0};
MORVANE_PATHS(pObservation, "observation")
MORVANE_ELEMENTS(eObservation, "create", "periods", ":", &kBoolean)
const ct_statement sObservation = {pObservation, 1, "cpccv", eObservation, nullptr, 0};
// Three path words give "create condition eras:", "create drug eras:" and "create dose eras:".
MORVANE_PATHS(pEras, "condition", "drug", "dose")
MORVANE_ELEMENTS(eEras, "create", "eras", ":", &kBoolean)
const ct_statement sEras = {pEras, 3, "cpccv", eEras, nullptr, 0};
const void* const gPostItems[] = {&sVisit, &sObservation, &sEras};
const ct_list gPost = {nullptr, gPostItems, 3, 0};
const void* const bPostItems[] = {&gPost};
const ct_list bPost = {"}", bPostItems, 1, 0};
MORVANE_PATHS(pPost, "post")
const ct_statement sPost = {pPost, 1, "p", nullptr, &bPost, 0};

const void* const gAutomationItems[] = {&sPre, &sPost};
const ct_list gAutomation = {nullptr, gAutomationItems, 2, 0};
const void* const bAutomationItems[] = {&gAutomation};
const ct_list bAutomation = {"}", bAutomationItems, 1, 0};
MORVANE_PATHS(pAutomation, "automation")
const ct_statement sAutomation = {pAutomation, 1, "p", nullptr, &bAutomation, 0};

// logging { log level: LOG_LEVEL  log directory: DIRECTORY }
MORVANE_PATHS(pLogLevel, "level")
MORVANE_ELEMENTS(eLogLevel, "log", ":", &kLogLevel)
const ct_statement sLogLevel = {pLogLevel, 1, "cpcv", eLogLevel, nullptr, 0};
MORVANE_PATHS(pLogDirectory, "directory")
MORVANE_ELEMENTS(eLogDirectory, "log", ":", &kDirectory)
const ct_statement sLogDirectory = {pLogDirectory, 1, "cpcv", eLogDirectory, nullptr, 0};
const void* const gLoggingItems[] = {&sLogLevel, &sLogDirectory};
const ct_list gLogging = {nullptr, gLoggingItems, 2, 0};
const void* const bLoggingItems[] = {&gLogging};
const ct_list bLogging = {"}", bLoggingItems, 1, 0};
MORVANE_PATHS(pLogging, "logging")
const ct_statement sLogging = {pLogging, 1, "p", nullptr, &bLogging, 0};

// rabbit configuration { usagi directory / csvmap directory: DIRECTORY  hat file: FILE }
MORVANE_PATHS(pRabbitDirs, "usagi", "csvmap")
MORVANE_ELEMENTS(eRabbitDirs, "directory", ":", &kDirectory)
const ct_statement sRabbitDirs = {pRabbitDirs, 2, "pccv", eRabbitDirs, nullptr, 0};
MORVANE_PATHS(pHat, "hat")
MORVANE_ELEMENTS(eHat, "file", ":", &kFile)
const ct_statement sHat = {pHat, 1, "pccv", eHat, nullptr, 0};
const void* const gRabbitItems[] = {&sRabbitDirs, &sHat};
const ct_list gRabbit = {nullptr, gRabbitItems, 2, 0};
const void* const bRabbitItems[] = {&gRabbit};
const ct_list bRabbit = {"}", bRabbitItems, 1, 0};
MORVANE_PATHS(pRabbit, "rabbit")
MORVANE_ELEMENTS(eRabbit, "configuration")
const ct_statement sRabbit = {pRabbit, 1, "pc", eRabbit, &bRabbit, 0};

// environment values { key STRING { value: STRING } ...  file: FILE }
MORVANE_PATHS(pValue, "value")
MORVANE_ELEMENTS(eValue, ":", &kString)
const ct_statement sValue = {pValue, 1, "pcv", eValue, nullptr, 0};
const void* const gKeyItems[] = {&sValue};
const ct_list gKey = {nullptr, gKeyItems, 1, 0};
const void* const bKeyItems[] = {&gKey};
const ct_list bKey = {"}", bKeyItems, 1, 0};
// Pattern "pv": the key's own name is a STRING value right after "key", and its block holds
// "value:". CT_REPEATABLE allows many keys, and the value accessor reads a key name and its value
// together.
MORVANE_PATHS(pKey, "key")
MORVANE_ELEMENTS(eKey, &kString)
const ct_statement sKey = {pKey, 1, "pv", eKey, &bKey, CT_REPEATABLE};
MORVANE_PATHS(pEnvFile, "file")
MORVANE_ELEMENTS(eEnvFile, ":", &kFile)
const ct_statement sEnvFile = {pEnvFile, 1, "pcv", eEnvFile, nullptr, 0};
const void* const gEnvironmentItems[] = {&sKey, &sEnvFile};
const ct_list gEnvironment = {nullptr, gEnvironmentItems, 2, 0};
const void* const bEnvironmentItems[] = {&gEnvironment};
const ct_list bEnvironment = {"}", bEnvironmentItems, 1, 0};
MORVANE_PATHS(pEnvironment, "environment")
MORVANE_ELEMENTS(eEnvironment, "values")
const ct_statement sEnvironment = {pEnvironment, 1, "pc", eEnvironment, &bEnvironment, 0};

// tool configuration { index directory  clean table indexes ...  worker threads  use dedup
// cache  new mode }
MORVANE_PATHS(pIndex, "index")
MORVANE_ELEMENTS(eIndex, "directory", ":", &kDirectory)
const ct_statement sIndex = {pIndex, 1, "pccv", eIndex, nullptr, 0};
// Repeatable: "clean table indexes:" may be given several times.
MORVANE_PATHS(pCleanIndex, "clean")
MORVANE_ELEMENTS(eCleanIndex, "table", "indexes", ":", &kString)
const ct_statement sCleanIndex = {pCleanIndex, 1, "pcccv", eCleanIndex, nullptr, CT_REPEATABLE};
// Reads as "worker threads: INTEGER"; the workers accessor defaults to 1.
MORVANE_PATHS(pThreads, "threads")
MORVANE_ELEMENTS(eThreads, "worker", ":", &kInteger)
const ct_statement sThreads = {pThreads, 1, "cpcv", eThreads, nullptr, 0};
MORVANE_PATHS(pUse, "use")
MORVANE_ELEMENTS(eUse, "dedup", "cache", ":", &kBoolean)
const ct_statement sUse = {pUse, 1, "pcccv", eUse, nullptr, 0};
MORVANE_PATHS(pNew, "new")
MORVANE_ELEMENTS(eNew, "mode", ":", &kBoolean)
const ct_statement sNew = {pNew, 1, "pccv", eNew, nullptr, 0};
const void* const gToolItems[] = {&sIndex, &sCleanIndex, &sThreads, &sUse, &sNew};
const ct_list gTool = {nullptr, gToolItems, 5, 0};
const void* const bToolItems[] = {&gTool};
const ct_list bTool = {"}", bToolItems, 1, 0};
MORVANE_PATHS(pTool, "tool")
MORVANE_ELEMENTS(eTool, "configuration")
const ct_statement sTool = {pTool, 1, "pc", eTool, &bTool, 0};

#undef MORVANE_PATHS
#undef MORVANE_ELEMENTS

// Top level: one group with the seven blocks.
const void* const gTopItems[] = {&sSource, &sCdm, &sAutomation, &sLogging, &sRabbit, &sEnvironment, &sTool};
// Seven blocks at the top level, in the order the header lists.
const ct_list gTop = {nullptr, gTopItems, 7, 0};
const void* const bTopItems[] = {&gTop};
// Unlike every nested block, the top list has no "}" closer.
const ct_list bTop = {nullptr, bTopItems, 1, 0};

}  // namespace

// Root record joining the top list with the lexical settings, with the C linkage the header
// declares.
extern "C" const ct_root __etlconfig_root__ = {&bTop, &kLexical, {0, 0}};
