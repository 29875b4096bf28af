#pragma once
// Writing an entry beside its archive, and the permission rule.
#include <optional>
#include <string>

#include "common/free_space.hpp"
#include "common/stream.hpp"
#include "http/context.hpp"

namespace cratelens {

// Writes rc to outputPath (an anonymous file in the target's directory, linked
// into place only when the copy is complete; runs of zeros stay holes), sets
// its permissions and sends the JSON success reply. The directory is resolved
// beneath the archives root. An existing outputPath without overwrite gives the
// "exists" path error, also when the name appears during the copy.
// fileMode: the entry's permission bits, if the caller has them (0 = none).
// modTime: the entry's modification time (seconds since 1970), which the file keeps.
Status writeExtractedFile(Reader& rc, const std::string& outputPath, http::Context& c, bool overwrite,
                          std::optional<std::uint32_t> fileMode = std::nullopt,
                          std::optional<std::int64_t> modTime = std::nullopt);

// Copies rc into a new anonymous file in the directory of outputPath and puts it
// in place of outputPath once complete; the permission rule applied before.
// On failure (or a crash) nothing partial stays and an existing file is untouched.
Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode);
// The same; without replace an existing outputPath gives the "exists" error.
// modTime, when given, becomes the file's modification time before it is placed.
Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode, bool replace,
                          std::optional<std::int64_t> modTime = std::nullopt);

// Sets fd's access and modification times to `seconds` (since 1970).
Status setFileTimes(int fd, std::int64_t seconds, const std::string& errorPath);

// An extraction stops with the write error ENOSPC rather than take its file
// system's free space under the floor (by default the lower of 1 GiB and 5%).
void setExtractionFreeSpaceFloor(FreeSpaceFloor floor);
FreeSpaceFloor extractionFreeSpaceFloor();

// The nine permission bits an extracted file gets: 0755 for executable
// extensions (.sh .bash .py .pl .rb .exe .bin and none), 0644 otherwise, ORed
// with the entry's own bits when fileMode is not 0.
std::uint32_t extractedFileMode(const std::string& filePath, std::uint32_t fileMode);

// The JSON success reply of an extraction.
Status sendExtractionReply(http::Context& c, const std::string& outputPath);

}  // namespace cratelens
