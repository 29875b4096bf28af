#include "tempfiles/temp_file_manager.hpp"

// Placeholder until the manager lands.
namespace cratelens {
TempFileManager* tempManager = nullptr;
Status InitTempFileManager() { return Ok; }
}  // namespace cratelens
