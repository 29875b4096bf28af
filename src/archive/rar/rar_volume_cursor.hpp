#pragma once
// Where a header walk stands in a set of volumes: the volume, a read window on
// it, the position of the next block, and whether the walk has reached the
// volume's end (and whether its end block said another volume follows).
// Both header formats walk their volumes with it; only the marker differs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "archive/rar/rar_block_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/error.hpp"

namespace cratelens {

class RarVolumeCursor {
public:
    // `signature` is the marker every volume starts with; `notAVolume` the
    // error for a later volume without it.
    RarVolumeCursor(RarVolumeSet& volumes, std::uint64_t firstBlock, std::string_view signature,
                    std::string_view notAVolume)
        : volumes_(volumes), signature_(signature), notAVolume_(notAVolume), pos_(firstBlock) {}

    // Opens the first volume, the walk standing at its first block.
    Status start();
    // Moves on to the next volume (named by the set's rule), past its marker.
    Status nextVolume(bool newNumbering);

    // The offset of the next block in the current volume, and moving past one.
    std::uint64_t pos() const { return pos_; }
    void moveTo(std::uint64_t pos) { pos_ = pos; }
    // The `n` bytes at pos() (none when the volume ends first), without moving.
    Result<std::optional<std::string_view>> peek(size_t n) { return reader_->at(pos_, n); }
    // How many bytes of the current volume are left from pos().
    std::uint64_t left() const { return reader_->size() - pos_; }
    // Nothing is left of the current volume after pos().
    bool atEndOfData() const { return pos_ >= reader_->size(); }
    size_t volume() const { return volume_; }

    // The walk has reached the current volume's end: its end block or its last byte.
    bool atVolumeEnd = false;
    // The end block said that another volume follows.
    bool endSaysNext = false;

private:
    Status openReader(bool newNumbering);

    RarVolumeSet& volumes_;
    std::string_view signature_;
    std::string_view notAVolume_;
    // The current volume, held open while the walk is in it.
    std::shared_ptr<const File> file_;
    std::optional<RarBlockReader> reader_;
    size_t volume_ = 0;
    std::uint64_t pos_;
};

}  // namespace cratelens
