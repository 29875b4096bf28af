// The RAR reader: entries from our own header walk, entry data from unar
// streaming one entry (chosen by its index) to its standard output. The
// archive is the caller's open file, handed to the child as descriptor 3 and
// named /dev/fd/3, so no path is ever opened twice; the volumes of a set are
// handed over as descriptors 3, 4, ... and named through links in a private
// folder, so unar finds them by their names as it expects. The volumes are
// opened again (beneath the archives root, and checked to be the files the
// header walk read) only as the child takes each one over, so a set of any
// length costs this process one descriptor at a time.
#include <isa-l/crc.h>
#include <algorithm>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/rar/child_process.hpp"
#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_reader.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

using Clock = ChildProcess::Clock;

// An entry may take long to unpack, but never this long without a single byte.
constexpr auto kDataIdleLimit = std::chrono::seconds(120);
constexpr auto kExitTimeLimit = std::chrono::seconds(10);
constexpr const char* kArchiveName = "/dev/fd/3";

std::string childFailure(const char* tool, const ChildProcess& child, std::optional<int> status) {
    std::string text = child.errorText();
    if (text.find("requires a password") != std::string::npos)
        return std::string(tool) + ": the archive is encrypted and needs a password";
    if (!text.empty()) return std::string(tool) + ": " + text;
    if (status) return std::string(tool) + ": " + describeWaitStatus(*status);
    return std::string(tool) + ": failed";
}

std::uint32_t crc32Update(std::uint32_t crc, std::span<const char> data) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// A private folder of links named like the volumes of a set, each pointing at
// the descriptor the child will hold it under; removed with everything in it.
class VolumeLinks {
public:
    VolumeLinks() = default;
    VolumeLinks(const VolumeLinks&) = delete;
    VolumeLinks& operator=(const VolumeLinks&) = delete;
    ~VolumeLinks() {
        for (const auto& l : links_) ::unlink(l.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }

    Status make(RarVolumeSet& volumes) {
        const char* tmp = ::getenv("TMPDIR");
        std::string pattern = joinPath(tmp && *tmp ? tmp : "/tmp", "cratelens-rar-XXXXXX");
        if (!::mkdtemp(pattern.data())) return Error::fromErrno("mkdtemp", pattern, errno);
        dir_ = pattern;
        for (size_t i = 0; i < volumes.count(); ++i) {
            const std::string link = joinPath(dir_, baseName(volumes.path(i)));
            const std::string target = "/dev/fd/" + std::to_string(3 + i);
            if (::symlink(target.c_str(), link.c_str()) != 0) return Error::fromErrno("symlink", link, errno);
            links_.push_back(link);
        }
        return Ok;
    }
    const std::string& first() const { return links_.front(); }

private:
    std::string dir_;
    std::vector<std::string> links_;
};

// The data of one entry: unar's standard output, checked against the entry's
// size and CRC. unar starts at the first read, writing to a pipe, or when the
// data are asked to fill a file (a preview's temporary copy), writing straight
// into that file: one copy of the data instead of three, made on unar's own
// core. When unar delivers nothing good for an entry of a single RAR 5
// archive, libarchive's RAR 5 reader takes over.
class UnarEntryStream final : public FileReader, public FileFiller {
public:
    UnarEntryStream(RarVolumeSet& volumes, const RarItem& item, const RarHeaderWalker& walker)
        : volumes_(volumes), item_(item), rar5_(walker.rar5()), multiVolume_(walker.multiVolume()),
          newNumbering_(walker.newNumbering()) {}

    Status start() {
        if (item_.entry.encrypted) {
            failed_ = Error::passwordUnsupported("the entry is encrypted and no password can be given");
            return Ok;
        }
        // unar reads the whole set before it gives any entry: every volume that
        // follows is handed over, up to the first that is not there.
        if (multiVolume_ || volumes_.count() > 1)
            while (volumes_.volume(volumes_.count(), newNumbering_)) {
            }
        if (volumes_.count() > 1) {
            links_ = std::make_unique<VolumeLinks>();
            if (auto err = links_->make(volumes_)) return err;
        }
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (ended_) return size_t{0};
        if (!started_) {
            started_ = true;
            auto child = ChildProcess::spawn(unarCommand(), handedVolumes());
            if (!child) return fail(child.takeError());
            child_ = std::move(child).value();
        }
        for (;;) {
            Result<size_t> n = fallback_ ? fallback_->read(buf) : child_.read(buf, Clock::now() + kDataIdleLimit);
            if (!n) return fail(n.takeError());
            if (*n > 0) {
                if (auto err = take(buf.first(*n))) return fail(std::move(*err));
                return *n;
            }
            Status err = finishSource();
            if (!err) {
                ended_ = true;
                (void)close();  // always Ok: it only ends the child
                return size_t{0};
            }
            if (auto other = takeOver(*err)) return fail(std::move(*other));
        }
    }

    FileFiller* filler() override { return started_ || failed_ ? nullptr : this; }

    Status startFilling(const File& file) override {
        started_ = true;
        // A descriptor of our own on the caller's file, for as long as this stream needs it.
        const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(Error::fromErrno("dup", file.path(), errno));
        target_ = File(fd, file.path());
        // unar's standard output shares this descriptor's offset.
        if (auto err = target_.seek(0)) return fail(std::move(*err));
        auto child = ChildProcess::spawnWritingTo(unarCommand(), handedVolumes(), target_);
        if (!child) return fail(child.takeError());
        child_ = std::move(child).value();
        lastGrowth_ = Clock::now();
        return Ok;
    }

    Result<Progress> awaitFilled(std::uint64_t have) override {
        if (failed_) return *failed_;
        if (!target_.isOpen()) return Error("the entry's data are not filling a file");
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kFillChunk);
        for (;;) {
            if (ended_ || delivered_ > have) return Progress{delivered_, ended_};
            if (fallback_) {
                if (auto err = fillFromFallback()) return fail(std::move(*err));
                continue;
            }
            // Whether unar had ended is asked before the file's length, so that
            // nothing it wrote is missed.
            const bool childEnded = childEnded_;
            auto length = target_.size();
            if (!length) return fail(length.takeError());
            // unar stops at once when it writes more than the entry holds.
            if (*length > static_cast<std::uint64_t>(item_.entry.size))
                return fail(Error("unar: the entry's data are longer than its header says"));
            if (*length > delivered_) {
                // What unar wrote is read back for the CRC.
                const std::span<char> piece(buffer_.get(), std::min<std::uint64_t>(*length - delivered_, kFillChunk));
                if (auto err = target_.preadExact(piece, delivered_)) return fail(std::move(*err));
                if (auto err = take(piece)) return fail(std::move(*err));
                lastGrowth_ = Clock::now();
                continue;
            }
            if (childEnded) {
                Status err = finishSource();
                if (!err) {
                    ended_ = true;
                    (void)close();  // always Ok: it only ends the child
                    continue;
                }
                if (auto other = takeOver(*err)) return fail(std::move(*other));
                continue;
            }
            const auto idle = Clock::now() - lastGrowth_;
            if (idle > kDataIdleLimit) return fail(Error("child process gave no output in time"));
            // unar writes every few milliseconds while it gives the entry, and
            // may be silent long before it (the entries ahead of it in a solid
            // archive): the wait grows with the silence, so that a late first
            // write is seen within 1/16 of the time it took.
            const auto pause = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(idle / 16),
                                          std::chrono::milliseconds(1), std::chrono::milliseconds(50));
            auto status = child_.waitFor(pause);
            if (!status) return fail(Error("unar: " + status.error().message()));
            childEnded_ = status->has_value();
        }
    }

    Status close() override {
        child_.killAndReap();
        links_.reset();
        if (fallback_) (void)fallback_->close();  // closing what was only read loses nothing
        return Ok;
    }

private:
    // Read back in pieces this large, each sent on before the next.
    static constexpr size_t kFillChunk = 1 << 20;

    std::vector<std::string> unarCommand() const {
        return {"unar", "-q", "-nr", "-o", "-", "-i", links_ ? links_->first() : std::string(kArchiveName),
                std::to_string(item_.unarIndex)};
    }

    // Every volume of the set, each opened again only as unar takes it over.
    HandedFiles handedVolumes() const {
        return {volumes_.count(), [this](size_t i) { return volumes_.reopen(i); }};
    }

    std::string source() const { return fallback_ ? "libarchive" : "unar"; }

    Error fail(Error e) {
        failed_ = e;
        (void)close();  // always Ok: it only ends the child
        return e;
    }

    // Counts and checks bytes of the entry as they come.
    Status take(std::span<const char> data) {
        delivered_ += data.size();
        if (delivered_ > static_cast<std::uint64_t>(item_.entry.size))
            return Error(source() + ": the entry's data are longer than its header says");
        crc_ = crc32Update(crc_, data);
        return Ok;
    }

    // libarchive's data are written into the file here, as unar would have.
    Status fillFromFallback() {
        auto n = fallback_->read({buffer_.get(), kFillChunk});
        if (!n) return n.takeError();
        if (*n == 0) {
            if (auto err = finishSource()) return err;
            ended_ = true;
            (void)close();  // always Ok: it only closes the readers
            return Ok;
        }
        const std::span<const char> data(buffer_.get(), *n);
        if (auto err = target_.pwriteAll(data, delivered_)) return err;
        return take(data);
    }

    // unar ended without delivering the entry whole and intact (`why`): for an
    // entry of a single RAR 5 archive of which nothing was delivered,
    // libarchive's reader takes over; otherwise `why` stands.
    Status takeOver(const Error& why) {
        if (fallback_ || delivered_ != 0 || !rar5_ || volumes_.count() != 1) return why;
        auto other = openLibarchiveRar5Entry(volumes_.first().fd(), item_.unarIndex, item_.entry.name);
        if (!other) return Error(why.message() + "; libarchive: " + other.error().message());
        fallback_ = std::move(other).value();
        crc_ = 0;
        return Ok;
    }

    // The source reached its end: did it deliver the entry whole and intact?
    Status finishSource() {
        if (!fallback_) {
            auto status = child_.wait(Clock::now() + kExitTimeLimit);
            if (!status) return Error("unar: " + status.error().message());
            if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Error(childFailure("unar", child_, *status));
        }
        if (delivered_ != static_cast<std::uint64_t>(item_.entry.size))
            return Error(source() + ": the entry's data ended after " + std::to_string(delivered_) + " of " +
                         std::to_string(item_.entry.size) + " bytes");
        if (item_.crc && *item_.crc != crc_) return Error(source() + ": the entry's data fail their CRC-32 check");
        return Ok;
    }

    RarVolumeSet& volumes_;
    RarItem item_;
    bool rar5_;
    bool multiVolume_;
    bool newNumbering_;
    ChildProcess child_;
    std::unique_ptr<VolumeLinks> links_;
    std::unique_ptr<FileReader> fallback_;
    // Filling a file: the file, whether unar had ended when last asked, when
    // it last wrote.
    File target_;
    bool childEnded_ = false;
    Clock::time_point lastGrowth_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t delivered_ = 0;
    std::uint32_t crc_ = 0;
    bool started_ = false;
    bool ended_ = false;
    std::optional<Error> failed_;
};

class UnarRarReader final : public RarReader {
public:
    UnarRarReader(RarVolumeSet& volumes, std::unique_ptr<RarHeaderWalker> walker)
        : volumes_(volumes), walker_(std::move(walker)) {}

    Result<std::optional<RarEntry>> next() override {
        current_.reset();
        auto item = walker_->next();
        if (!item) return item.takeError();
        if (!*item) return std::optional<RarEntry>();
        current_ = std::move(**item);
        return std::optional<RarEntry>(current_->entry);
    }

    Result<std::unique_ptr<FileReader>> openData() override {
        if (!current_) return Error("no current entry");
        if (current_->entry.isDir) return Error("the entry is a directory");
        auto stream = std::make_unique<UnarEntryStream>(volumes_, *current_, *walker_);
        if (auto err = stream->start()) return *err;
        return std::unique_ptr<FileReader>(std::move(stream));
    }

private:
    RarVolumeSet& volumes_;
    std::unique_ptr<RarHeaderWalker> walker_;
    std::optional<RarItem> current_;
};

}  // namespace

Result<std::unique_ptr<RarReader>> openRarReader(RarVolumeSet& volumes) {
    auto walker = openRarHeaderWalker(volumes);
    if (!walker) return walker.takeError();
    return std::unique_ptr<RarReader>(std::make_unique<UnarRarReader>(volumes, std::move(walker).value()));
}

}  // namespace cratelens
