#pragma once
// The sink of every log file (the main log, run.log and the table logs): the lines a file sink
// writes, except that a message holding bytes that are not UTF-8 (a source's Latin-1 text, a NUL
// byte's stand-in) or a control character other than a line feed (ESC, BEL, a carriage return),
// quoted by some message that did not show it, is written as Morvane::shownLogLine shows it.
// Every log thus stays UTF-8 and no terminal control reaches it. A line feed is the program's own
// (a refused row's block of fields): values that may hold one are shown where they are quoted.
#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>

#include "util/utf8_text.h"

namespace Morvane {

class Utf8FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit Utf8FileSink(spdlog::filename_t const& filename, bool truncate = false) {
        file_.open(filename, truncate);
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        std::string_view const payload(msg.payload.data(), msg.payload.size());
        spdlog::memory_buf_t formatted;
        if (!needsShowing(payload, true)) {
            formatter_->format(msg, formatted);
        } else {
            std::string const shown = shownLogLine(payload);
            spdlog::details::log_msg copy(msg);
            copy.payload = spdlog::string_view_t(shown.data(), shown.size());
            formatter_->format(copy, formatted);
        }
        file_.write(formatted);
    }
    void flush_() override { file_.flush(); }

private:
    spdlog::details::file_helper file_;
};

}  // namespace Morvane
