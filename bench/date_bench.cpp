// Cost of reading dates: once per date cell of a CSV source or an index file.
#include "util/date.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Builds 256 texts from a printf pattern fed year, month, day, hour, minute and second in that
// order; for example i = 13 gives "1963-02-14 13:13:31".
std::vector<std::string> sampleTexts(char const* pattern) {
    std::vector<std::string> texts;
    for (int i = 0; i < 256; ++i) {
        char buf[64];
        // Days stay within 1 to 28, so every month and year gives a valid date.
        std::snprintf(buf, sizeof buf, pattern, 1950 + i % 70, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
        texts.emplace_back(buf);
    }
    return texts;
}

void BM_DetermineDate(benchmark::State& state) {
    auto texts = sampleTexts("%04d-%02d-%02d %02d:%02d:%02d");
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 255 cycles through exactly the 256 texts without bounds checks.
        benchmark::DoNotOptimize(determineDate(texts[i++ & 255]));
    }
}
BENCHMARK(BM_DetermineDate);

void BM_DetermineDateMonthName(benchmark::State& state) {
    std::vector<std::string> texts;
    char const* months[] = {"January", "Feb", "March", "Apr", "May", "June", "Jul", "August", "Sept", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 256; ++i) {
        // Full and abbreviated month names are mixed, with a 12-hour PM time, for example "14 Feb
        // 1963 10:30 PM".
        texts.push_back(std::to_string(1 + i % 28) + " " + months[i % 12] + " " + std::to_string(1950 + i % 70) + " 10:30 PM");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(determineDate(texts[i++ & 255]));
    }
}
BENCHMARK(BM_DetermineDateMonthName);

void BM_DateFromFormat(benchmark::State& state) {
    auto texts = sampleTexts("%04d-%02d-%02d %02d:%02d:%02d");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morvane::Date::dateFromFormat("%Y-%m-%d %H:%M:%S", texts[i++ & 255].c_str()));
    }
}
BENCHMARK(BM_DateFromFormat);

void BM_DateFromFormatTwoDigitYear(benchmark::State& state) {
    // Positional arguments put day, month and year in that order, giving dd/mm/yyyy.
    auto texts = sampleTexts("%3$02d/%2$02d/%1$04d");
    // Removing the century turns "14/02/1963" into "14/02/63".
    for (auto& t : texts) t.erase(6, 2);  // dd/mm/yy
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morvane::Date::dateFromFormat("%d/%m/%y", texts[i++ & 255].c_str()));
    }
}
BENCHMARK(BM_DateFromFormatTwoDigitYear);

void BM_SecondsRoundTrip(benchmark::State& state) {
    // Starts before 1970; each step of 86461 seconds is a day plus 61 seconds, so the time of day
    // drifts.
    std::int64_t s = -4000000000LL;
    for (auto _ : state) {
        Morvane::Date d = Morvane::dateFromSeconds(s);
        benchmark::DoNotOptimize(d.getInt());
        s += 86461;
    }
}
BENCHMARK(BM_SecondsRoundTrip);

void BM_DateText(benchmark::State& state) {
    // A fixed date, so only the text formatting is timed.
    Morvane::Date d(2020, 1, 15, 10, 30, 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.getString());
    }
}
BENCHMARK(BM_DateText);

}  // namespace
