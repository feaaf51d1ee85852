// The platform half of the update bootstrap. Software updating exists only for the macOS application
// bundle; a Linux build is never inside one, so it always reports that updating is disabled.
#include <syslog.h>

#include "updater.h"

namespace {

void write_syslog(const char* line) { ::syslog(LOG_USER | LOG_NOTICE, "%s", line); }

const char* no_framework() { return "no update framework on this platform"; }

}  // namespace

extern "C" void updater_init(void) { updater::run_bootstrap("", write_syslog, no_framework); }
