#include "errors/error_store.hpp"

// Placeholder until the store lands.
namespace cratelens {
std::unordered_map<std::string, ErrorMessage> errorStore;
std::shared_mutex errorMutex;
std::string generateErrorHash(std::string_view) { return "0000000000000000"; }
void InitErrorStore() {}
void StartCleanup() {}
void saveErrorToFile(const std::string&, const ErrorMessage&) {}
void deleteErrorFile(const std::string&) {}
Json toJson(const ErrorMessage&) { return Json::object(); }
}  // namespace cratelens
