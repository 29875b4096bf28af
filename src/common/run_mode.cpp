/*
 * Keeps one process-wide flag and derives both roots from it on each call.
 */
#include "common/run_mode.hpp"

namespace cratelens {

bool IsDev = false;

void SetDevMode(bool dev) { IsDev = dev; }

std::string archivesRoot() { return IsDev ? "./content/" : "/tevlix/run/mnt/home"; }
std::string frontendRoot() { return IsDev ? "./content/" : "/tevlix/pkg/content"; }

}  // namespace cratelens
