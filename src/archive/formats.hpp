#pragma once
// The shared instance of each archive format, and the choice by name ending.
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_format.hpp"

namespace cratelens {

ArchiveFormat& zipFormat();
ArchiveFormat& gzipFormat();
ArchiveFormat& tarGzFormat();
ArchiveFormat& sevenZipFormat();
ArchiveFormat& rarFormat();
// A tar archive plain or inside a bzip2, xz or Zstandard stream.
ArchiveFormat& tarFormat();
ArchiveFormat& tarBzip2Format();
ArchiveFormat& tarXzFormat();
ArchiveFormat& tarZstdFormat();
// One file compressed with bzip2, xz or Zstandard.
ArchiveFormat& bzip2Format();
ArchiveFormat& xzFormat();
ArchiveFormat& zstdFormat();

// By the lower-cased name's ending: ".tar.gz"/".tgz", ".zip", ".7z", ".gz", ".rar";
// then ".tar", ".tar.bz2"/".tbz2"/".tbz", ".tar.xz"/".txz", ".tar.zst"/".tzst",
// ".cbt" (tar), ".bz2", ".xz", ".zst", and the comic book endings ".cbz" (ZIP),
// ".cbr" (RAR), ".cb7" (7z); nullptr when none matches.
ArchiveFormat* formatForName(std::string_view archivePath);

class ZipReader;
class SevenZipReader;
// The ZIP and 7z readers opened on an archive by its path on disk, as their
// formats open them (links followed; in development the bare file name is
// tried after a not-found error for ZIP, after any error for 7z).
Result<std::unique_ptr<ZipReader>> openZipReaderWithFallback(const std::string& diskFilePath);
Result<SevenZipReader> open7zReaderWithFallback(const std::string& diskFilePath);

}  // namespace cratelens
