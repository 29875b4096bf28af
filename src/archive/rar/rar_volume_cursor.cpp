#include "archive/rar/rar_volume_cursor.hpp"

#include <string>

namespace cratelens {

Status RarVolumeCursor::start() { return openReader(false); }

Status RarVolumeCursor::openReader(bool newNumbering) {
    auto file = volumes_.volume(volume_, newNumbering);
    if (!file) return file.takeError();
    auto size = (*file)->size();
    if (!size) return size.takeError();
    reader_.reset();
    file_ = std::move(file).value();
    reader_.emplace(file_->fd(), *size);
    return Ok;
}

Status RarVolumeCursor::nextVolume(bool newNumbering) {
    ++volume_;
    if (auto err = openReader(newNumbering)) return err;
    auto sig = reader_->at(0, signature_.size());
    if (!sig) return sig.takeError();
    if (!*sig || **sig != signature_) return Error(std::string(notAVolume_));
    pos_ = signature_.size();
    atVolumeEnd = false;
    endSaysNext = false;
    return Ok;
}

}  // namespace cratelens
