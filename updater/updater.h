/* The update bootstrap: started once at start-up, before the window exists. Outcomes go to the
 * system log only; start-up always continues. */
#ifndef TESSALINE_UPDATER_H
#define TESSALINE_UPDATER_H

#ifdef __cplusplus
extern "C" {
#endif

void updater_init(void);

#ifdef __cplusplus
}

#include <string_view>

namespace updater {

/* The tag that begins each of the bootstrap's system-log lines. */
inline constexpr std::string_view log_tag = "TessalineUpdater";

/* Whether a bundle path names an application bundle: the exact, case-sensitive ".app" suffix. */
bool is_app_bundle_path(std::string_view bundle_path);

/* The bootstrap's decision for a given bundle path, with the system log and the update framework
 * passed in so that the platform seam stays small. start_framework returns an empty text on success,
 * else the framework's error description. */
void run_bootstrap(std::string_view bundle_path, void (*write_system_log)(const char* line),
                   const char* (*start_framework)());

}  // namespace updater
#endif

#endif
