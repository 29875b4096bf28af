#pragma once
// The shared instance of each format handler, and the choice by name ending.
#include <string_view>

#include "archive/archive_handler.hpp"

namespace cratelens {

ArchiveHandler& zipHandler();
ArchiveHandler& gzipHandler();
ArchiveHandler& tarGzHandler();
ArchiveHandler& sevenZipHandler();
ArchiveHandler& rarHandler();

// By the lower-cased name's ending: ".tar.gz"/".tgz", ".zip", ".7z", ".gz", ".rar";
// nullptr when none matches.
ArchiveHandler* handlerForName(std::string_view archivePath);

}  // namespace cratelens
