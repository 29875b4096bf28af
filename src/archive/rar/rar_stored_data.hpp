#pragma once
// The data of a RAR entry stored without compression, read straight from the
// archive's bytes (across the volumes of a set): no helper program, and any
// offset reached without reading what lies before it.
#include <cstdint>
#include <memory>

#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/stream.hpp"

namespace cratelens {

// `item.stored` must be set; `volumes` must outlive the stream. Read from its
// start, the data are checked against the entry's CRC-32 and the last byte is
// given only once it matches. Read from elsewhere (see Restartable), the CRC
// cannot be checked: the bytes are the archive's own, and their size holds.
std::unique_ptr<FileReader> openStoredRarData(RarVolumeSet& volumes, bool newNumbering, const RarItem& item);

}  // namespace cratelens
