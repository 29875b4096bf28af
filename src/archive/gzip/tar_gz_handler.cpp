#include "archive/handlers.hpp"

// Placeholder until the handler lands.
namespace cratelens {
namespace {
class TarGzHandler final : public ArchiveHandler {
public:
    Status ExtractFile(const std::string&, const std::string&, http::Context&, const std::string&, bool) override {
        return Error("TarGzHandler is not available yet");
    }
    Result<FileList> ListFiles(const std::string&) override { return Error("TarGzHandler is not available yet"); }
};
}  // namespace
ArchiveHandler& tarGzHandler() {
    static TarGzHandler handler;
    return handler;
}
}  // namespace cratelens
