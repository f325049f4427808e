#pragma once
// A configuration text parsed with the system's grammar, and uniform access to its accessors.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/conf/confparse.h"
#include "app/config_accessors.h"
#include "app/etlconfig_grammar.h"

namespace config_test {

// Any accessor, delivering its output as text (integers in decimal, `value` as "key=value").
using Getter = std::function<int(ct_context*, std::string&)>;

inline Getter textOf(int (*accessor)(ct_context*, const char**)) {
    return [accessor](ct_context* context, std::string& out) {
        const char* v = nullptr;
        int found = accessor(context, &v);
        if (found) out = v;
        return found;
    };
}

inline Getter integerOf(int (*accessor)(ct_context*, int64_t*)) {
    return [accessor](ct_context* context, std::string& out) {
        int64_t v = -1;
        int found = accessor(context, &v);
        if (found) out = std::to_string(v);
        return found;
    };
}

inline Getter keyValue() {
    return [](ct_context* context, std::string& out) {
        const char* k = nullptr;
        const char* v = nullptr;
        int found = value(context, &k, &v);
        if (found) out = std::string(k) + "=" + v;
        return found;
    };
}

class Config {
public:
    explicit Config(std::string_view text, std::string_view fileName = "etl.conf")
        : rc_(confparse::parseText(&context_, text, fileName, &__etlconfig_root__)) {}
    ~Config() { __free_config__(&context_); }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool ok() const { return rc_ == 0; }
    std::vector<std::string> errors() const { return confparse::errors(&context_); }
    ct_context* context() { return &context_; }

    std::optional<std::string> get(const Getter& getter) {
        std::string out;
        if (getter(&context_, out)) return out;
        return std::nullopt;
    }

    // Every occurrence, calling the accessor until it reports the end (bounded, so a fault
    // that never ends shows as a long list rather than a hang).
    std::vector<std::string> all(const Getter& getter) {
        std::vector<std::string> out;
        std::string v;
        while (out.size() < 1000 && getter(&context_, v)) out.push_back(v);
        return out;
    }

private:
    ct_context context_{};
    int rc_;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace config_test
