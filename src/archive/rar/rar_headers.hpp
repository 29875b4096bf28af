#pragma once
// Our own reader of RAR block headers (RAR 1.5-4.x and RAR 5): the entries of
// an archive or a volume set with every field the handler needs, read from the
// headers alone (no data is decoded). Each header's CRC is checked; the first
// damaged header ends the walk with an error. The walk only ever moves forward,
// reads each header through a bounded window and keeps nothing per entry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/rar/rar_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/error.hpp"

namespace cratelens {

// A run of an entry's bytes in one volume of the set.
struct RarDataPiece {
    size_t volume = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Whether `pieces` hold exactly `size` bytes.
inline bool piecesHold(const std::vector<RarDataPiece>& pieces, std::uint64_t size) {
    std::uint64_t total = 0;
    for (const auto& p : pieces) {
        if (p.length > size - total) return false;
        total += p.length;
    }
    return total == size;
}

// An entry as the walk gives it.
struct RarItem {
    RarEntry entry;
    // Its number among the entries as unar counts them (the -i argument).
    std::int64_t unarIndex = 0;
    // The CRC-32 of the whole unpacked data, when the headers carry it.
    std::optional<std::uint32_t> crc;
    // Where the data of an entry stored without compression lie, one piece per
    // volume it spans, when they can be read straight from the archive: not
    // encrypted, not a link, the pieces adding up to its size, and a CRC-32
    // to check them against. Unset for every other entry.
    std::optional<std::vector<RarDataPiece>> stored;
};

class RarHeaderWalker {
public:
    virtual ~RarHeaderWalker() = default;
    // Reads what must be known before the first entry; fails when the
    // archive's headers are encrypted.
    virtual Status start() = 0;
    // The next entry; nullopt at the end of the archive (or of the volume set).
    virtual Result<std::optional<RarItem>> next() = 0;
    virtual bool rar5() const = 0;
    // Whether the archive is one volume of a set (the main header says so).
    virtual bool multiVolume() const = 0;
    // The naming rule of the set's volumes (see nextRarVolumeName).
    virtual bool newNumbering() const = 0;
};

// Reads the signature (also after a self-extracting stub) and the main header
// of volume 0 of `volumes`, which must outlive the walker. Fails when the file
// is not a RAR archive or its headers are encrypted.
Result<std::unique_ptr<RarHeaderWalker>> openRarHeaderWalker(RarVolumeSet& volumes);

// The two formats' walkers, given where the first block after the signature starts.
std::unique_ptr<RarHeaderWalker> makeRar4HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock);
std::unique_ptr<RarHeaderWalker> makeRar5HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock);

}  // namespace cratelens
