#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater.h"

namespace {

std::vector<std::string> system_log;
int framework_starts = 0;
const char* framework_error = "";

void record_line(const char* line) { system_log.emplace_back(line); }
const char* start_framework() {
    ++framework_starts;
    return framework_error;
}

struct BootstrapRow {
    const char* bundle_path;
    const char* framework_error;
    int starts;
    std::vector<std::string> lines;
};

TEST(UpdateBootstrap, DecidesByTheExactBundleSuffix) {
    // The ".App" row shows that the suffix is compared with its case, and the last row that a
    // start error is logged with its text.
    const BootstrapRow rows[] = {
        {"/usr/local/bin", "", 0, {"TessalineUpdater: Not running from .app bundle, updater disabled"}},
        {"/Applications/Tessaline Connector.App",
         "",
         0,
         {"TessalineUpdater: Not running from .app bundle, updater disabled"}},
        {"", "", 0, {"TessalineUpdater: Not running from .app bundle, updater disabled"}},
        {"/Applications/Tessaline Connector.app", "", 1, {}},
        {"/Applications/Tessaline Connector.app",
         "feed URL missing",
         1,
         {"TessalineUpdater: Failed to start updater: feed URL missing"}},
    };
    for (const auto& row : rows) {
        system_log.clear();
        framework_starts = 0;
        framework_error = row.framework_error;
        updater::run_bootstrap(row.bundle_path, record_line, start_framework);
        EXPECT_EQ(framework_starts, row.starts) << row.bundle_path;
        EXPECT_EQ(system_log, row.lines) << row.bundle_path;
    }
    EXPECT_TRUE(updater::is_app_bundle_path("x.app"));
    // The suffix must be the very end of the path, so a trailing slash is enough to refuse it.
    EXPECT_FALSE(updater::is_app_bundle_path("x.app/"));
    EXPECT_FALSE(updater::is_app_bundle_path("x.APP"));
}

}  // namespace
