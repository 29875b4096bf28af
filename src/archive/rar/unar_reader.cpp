// The RAR reader: entries from our own header walk, entry data from unar
// streaming one entry (chosen by its index) to its standard output. The
// archive is the caller's open file, handed to the child as descriptor 3 and
// named /dev/fd/3, so no path is ever opened twice; the volumes of a set are
// handed over as descriptors 3, 4, ... and named through links in a private
// folder, so unar finds them by their names as it expects.
#include <isa-l/crc.h>
#include <stdlib.h>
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
        for (size_t i = 0; i < volumes.openCount(); ++i) {
            const std::string link = joinPath(dir_, baseName(volumes.file(i).path()));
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
// size and CRC. When unar delivers nothing good for an entry of a single RAR 5
// archive, libarchive's RAR 5 reader takes over.
class UnarEntryStream final : public FileReader {
public:
    UnarEntryStream(RarVolumeSet& volumes, const RarItem& item, const RarHeaderWalker& walker)
        : volumes_(volumes), item_(item), rar5_(walker.rar5()), multiVolume_(walker.multiVolume()),
          newNumbering_(walker.newNumbering()) {}

    Status start() {
        if (item_.entry.encrypted) {
            failed_ = Error("the entry is encrypted and no password can be given");
            return Ok;
        }
        // unar reads the whole set before it gives any entry: every volume that
        // follows is handed over, up to the first that is not there.
        if (multiVolume_ || volumes_.openCount() > 1)
            while (volumes_.volume(volumes_.openCount(), newNumbering_)) {
            }
        std::vector<int> fds;
        for (size_t i = 0; i < volumes_.openCount(); ++i) fds.push_back(volumes_.file(i).fd());
        std::string name = kArchiveName;
        if (fds.size() > 1) {
            links_ = std::make_unique<VolumeLinks>();
            if (auto err = links_->make(volumes_)) return err;
            name = links_->first();
        }
        auto child = ChildProcess::spawn({"unar", "-q", "-nr", "-o", "-", "-i", name, std::to_string(item_.unarIndex)},
                                         fds);
        if (!child) return child.takeError();
        child_ = std::move(child).value();
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (ended_) return size_t{0};
        for (;;) {
            Result<size_t> n = fallback_ ? fallback_->read(buf) : child_.read(buf, Clock::now() + kDataIdleLimit);
            if (!n) return fail(n.takeError());
            if (*n > 0) {
                delivered_ += *n;
                if (delivered_ > static_cast<std::uint64_t>(item_.entry.size))
                    return fail(Error(source() + ": the entry's data are longer than its header says"));
                crc_ = crc32Update(crc_, buf.first(*n));
                return *n;
            }
            Status err = finishSource();
            if (!err) {
                ended_ = true;
                (void)close();  // always Ok: it only ends the child
                return size_t{0};
            }
            if (!fallback_ && delivered_ == 0 && rar5_ && volumes_.openCount() == 1) {
                auto other = openLibarchiveRar5Entry(volumes_.file(0).fd(), item_.unarIndex, item_.entry.name);
                if (!other) return fail(Error(err->message() + "; libarchive: " + other.error().message()));
                fallback_ = std::move(other).value();
                crc_ = 0;
                continue;
            }
            return fail(std::move(*err));
        }
    }

    Status close() override {
        child_.killAndReap();
        links_.reset();
        if (fallback_) (void)fallback_->close();  // closing what was only read loses nothing
        return Ok;
    }

private:
    std::string source() const { return fallback_ ? "libarchive" : "unar"; }

    Error fail(Error e) {
        failed_ = e;
        (void)close();  // always Ok: it only ends the child
        return e;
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
    std::uint64_t delivered_ = 0;
    std::uint32_t crc_ = 0;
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
