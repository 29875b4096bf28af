#include "archive/rar/rar_stored_data.hpp"

#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "archive/rar/rar_format.hpp"

namespace cratelens {

namespace {

class StoredRarData final : public FileReader, public Restartable {
public:
    StoredRarData(RarVolumeSet& volumes, bool newNumbering, std::vector<RarDataPiece> pieces, std::uint64_t size,
                  std::uint32_t crc)
        : volumes_(volumes), newNumbering_(newNumbering), pieces_(std::move(pieces)), size_(size), expectedCrc_(crc) {}

    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (buf.empty()) return size_t{0};
        const std::uint64_t left = size_ - pos_;
        if (left == 0) {
            if (crcFromStart_ && crc_ != expectedCrc_) return fail(crcError());
            return size_t{0};
        }
        // With the CRC to check, the last byte comes alone, once it matches.
        std::uint64_t want = std::min<std::uint64_t>(buf.size(), left);
        if (crcFromStart_ && want == left && left > 1) --want;
        if (auto err = findPiece()) return fail(std::move(*err));
        const RarDataPiece& piece = pieces_[piece_];
        const std::uint64_t inPiece = pos_ - pieceStart_;
        want = std::min(want, piece.length - inPiece);
        ssize_t n;
        do {
            n = ::pread(file_->fd(), buf.data(), static_cast<size_t>(want), static_cast<off_t>(piece.offset + inPiece));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(Error::fromErrno("read", file_->path(), errno));
        if (n == 0) return fail(Error(rarformat::kCutData));
        const auto got = static_cast<size_t>(n);
        if (crcFromStart_) {
            crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf.data()), got);
            if (pos_ + got == size_ && crc_ != expectedCrc_) return fail(crcError());
        }
        pos_ += got;
        return got;
    }

    Restartable* restartable() override { return this; }
    Result<std::uint64_t> restartNear(std::uint64_t offset) override {
        if (failed_) return *failed_;
        offset = std::min(offset, size_);
        if (offset == pos_) return offset;
        pos_ = offset;
        crcFromStart_ = offset == 0;
        crc_ = 0;
        return offset;
    }

    Status close() override {
        file_.reset();
        return Ok;
    }

private:
    static Error crcError() { return Error("rar: the entry's data fail their CRC-32 check"); }

    Error fail(Error e) {
        failed_ = e;
        file_.reset();
        return e;
    }

    // Stands at the piece that holds pos_ (which lies before the end), its volume open.
    Status findPiece() {
        if (pos_ < pieceStart_) {
            piece_ = 0;
            pieceStart_ = 0;
            file_.reset();
        }
        while (pos_ - pieceStart_ >= pieces_[piece_].length) {
            pieceStart_ += pieces_[piece_].length;
            ++piece_;
            file_.reset();
        }
        if (!file_) {
            auto file = volumes_.volume(pieces_[piece_].volume, newNumbering_);
            if (!file) return file.takeError();
            file_ = std::move(file).value();
        }
        return Ok;
    }

    RarVolumeSet& volumes_;
    bool newNumbering_;
    std::vector<RarDataPiece> pieces_;
    std::uint64_t size_;
    std::uint32_t expectedCrc_;
    std::uint64_t pos_ = 0;
    // The piece pos_ lies in, where it starts in the data, and its volume.
    size_t piece_ = 0;
    std::uint64_t pieceStart_ = 0;
    std::shared_ptr<const File> file_;
    bool crcFromStart_ = true;  // every byte given so far counted in crc_, from the first on
    std::uint32_t crc_ = 0;
    std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<FileReader> openStoredRarData(RarVolumeSet& volumes, bool newNumbering, const RarItem& item) {
    return std::make_unique<StoredRarData>(volumes, newNumbering, *item.stored,
                                           static_cast<std::uint64_t>(item.entry.size), *item.crc);
}

}  // namespace cratelens
