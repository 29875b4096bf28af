#pragma once
// The run mode: development (paths under the working directory, test routes) or
// production (the platform's fixed paths). Written once at start-up, read without a lock.
#include <string>

namespace cratelens {

extern bool IsDev;
void SetDevMode(bool dev);

// Root under which archive paths from requests are resolved.
std::string archivesRoot();
// Root of the front-end's files (they lie in its folder "static").
std::string frontendRoot();

}  // namespace cratelens
