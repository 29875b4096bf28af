#pragma once
// Writing an entry beside its archive, and the permission rule.
#include <optional>
#include <string>

#include "common/stream.hpp"
#include "http/context.hpp"

namespace cratelens {

// Writes rc to outputPath (through a temporary file renamed into place only when
// the copy is complete), sets its permissions and sends the JSON success reply.
// An existing outputPath without overwrite gives the "exists" path error.
// fileMode: the entry's permission bits, if the caller has them (0 = none).
Status writeExtractedFile(Reader& rc, const std::string& outputPath, http::Context& c, bool overwrite,
                          std::optional<std::uint32_t> fileMode = std::nullopt);

// Copies rc into a new temporary file in the directory of outputPath and renames
// it over outputPath once complete; the permission rule applied before the
// rename. On failure nothing partial stays and an existing file is untouched.
Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode);

// The nine permission bits an extracted file gets: 0755 for executable
// extensions (.sh .bash .py .pl .rb .exe .bin and none), 0644 otherwise, ORed
// with the entry's own bits when fileMode is not 0.
std::uint32_t extractedFileMode(const std::string& filePath, std::uint32_t fileMode);
Status setFilePermissions(const std::string& filePath, std::uint32_t fileMode);

// The JSON success reply of an extraction.
Status sendExtractionReply(http::Context& c, const std::string& outputPath);

}  // namespace cratelens
