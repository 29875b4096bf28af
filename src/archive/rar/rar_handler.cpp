#include "archive/handlers.hpp"

// Placeholder until the handler lands.
namespace cratelens {
namespace {
class RarHandler final : public ArchiveHandler {
public:
    Status ExtractFile(const std::string&, const std::string&, http::Context&, const std::string&, bool) override {
        return Error("RarHandler is not available yet");
    }
    Result<FileList> ListFiles(const std::string&) override { return Error("RarHandler is not available yet"); }
};
}  // namespace
ArchiveHandler& rarHandler() {
    static RarHandler handler;
    return handler;
}
}  // namespace cratelens
