#pragma once
// Values a rule was given and could not turn into a result of its kind (text that does not fit a
// date layout, parts that name no day of the calendar, a quotient with no finite value). The rule
// writes nothing for them, as for NULL; the count and the first few values go to the table log
// when the table completes, so that a layout that fits no row does not pass unseen. Counted from
// any worker.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/capped_log.h"
#include "util/date.h"
#include "util/utf8_text.h"

// The problem of dates made outside the years a date holds, as every rule that makes one names it.
inline std::string outsideHeldYearsProblem() {
    return std::string("fall outside the years a date holds (") + Morvane::heldYearsText + ")";
}

class UnreadableValues {
public:
    // `rule` names the rule in the table log, as in "AsDate(`%Y-%m-%d')"; `problem` says what is
    // wrong with the values ("could not be read as a date"), `outcome` what became of them.
    UnreadableValues(std::string rule, std::string problem, std::string outcome = "were left without a value")
        : rule_(std::move(rule)), problem_(std::move(problem)), outcome_(std::move(outcome)) {}
    UnreadableValues(UnreadableValues const&) = delete;
    UnreadableValues& operator=(UnreadableValues const&) = delete;

    // Counts one value of `field`; the first few are kept to be named.
    void add(std::string_view field, std::string_view text) {
        if (!count_.logThis()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        named_.push_back(Morvane::shownValue(text, "`", "'") + " (" + std::string(field) + ")");
    }

    std::uint64_t total() const { return count_.total(); }

    // "AsDate(`%Y-%m-%d'): 3 value(s) could not be read as a date and were left without a value:
    // `x' (STOP), `y' (STOP) and 1 more"; empty when none was counted.
    std::string summary() const {
        std::uint64_t const all = total();
        if (all == 0) return {};
        std::string text =
            rule_ + ": " + std::to_string(all) + " value(s) " + problem_ + " and " + outcome_ + ": ";
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = 0; k < named_.size(); ++k) text += (k == 0 ? "" : ", ") + named_[k];
        if (all > named_.size()) text += " and " + std::to_string(all - named_.size()) + " more";
        return text;
    }

private:
    static constexpr std::uint64_t kNamed = 5;
    std::string const rule_;
    std::string const problem_;
    std::string const outcome_;
    Morvane::CappedLog count_{kNamed};
    mutable std::mutex mutex_;
    std::vector<std::string> named_;
};
