// Lowerings on different threads share only the numbering of temporaries and labels, which must
// never hand out a number twice.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recording_handler_support.h"
#include "parser/rule_front_end.h"

namespace {

TEST(LoweringConcurrency, TemporariesAndLabelsAreUniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kTexts = 200;
    // Each text makes three temporaries (comparison, Y's result, branch result) and three labels.
    const std::string text = "Switch (:a) { Case 1: X(Y(:b)) Default: Z() }";
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            parser_test::RecordingHandler handler;
            for (int i = 0; i < kTexts; ++i) createRules(text, handler, true, true);
            for (const auto& line : handler.lines()) {
                // Every variable and label name appears in the lines; collect them.
                for (const char* prefix : {"_tmp_", "case_", "default_", "endswitch_"}) {
                    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
                        size_t end = line.find_first_not_of("0123456789", at + std::strlen(prefix));
                        names[t].push_back(line.substr(at, end - at));
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    // A name may recur within one text, never across texts.
    std::set<std::string> all;
    size_t total = 0;
    for (const auto& list : names) {
        std::set<std::string> unique(list.begin(), list.end());
        total += unique.size();
        all.insert(unique.begin(), unique.end());
    }
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(total, static_cast<size_t>(kThreads) * kTexts * (3 + 3));
}

}  // namespace
