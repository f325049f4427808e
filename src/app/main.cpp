// morvane: turns a health-care source into an OMOP CDM database, driven by a mapping document.
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "app/etllog.h"
#include "app/structured_log.h"
#include "app/version.h"

namespace {

void printUsage() {
    std::cout << "Usage: morvane [configuration_file]" << std::endl;
    std::cout << "If configuration_file is not provided, the default configuration file in /etc/morvane/etl.conf "
                 "will be used."
              << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        printUsage();
        return 1;
    }
    std::optional<std::string> path;
    if (argc == 2) path = argv[1];

    tzset();
    structured_log::init();
    // The configuration, drivers, automation and transformation are wired in here as they land.
    structured_log::emit_step_start(MORVANE_VERSION, MORVANE_BUILD_ID);
    structured_log::emit_step_end(0, "success");
    return 0;
}
