// The RAR reader: entries from our own header walk; the data of an entry
// stored without compression read straight from the archive, every other
// entry's from unar streaming it (chosen by its index) to its standard output. The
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
#include "archive/rar/rar_stored_data.hpp"
#include "archive/rar/volume_links.hpp"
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

// unar reads the whole set before it gives any entry: every volume that
// follows is found, up to the first that is not there, and a set of more than
// one is named through links (none for a single archive).
Result<std::unique_ptr<VolumeLinks>> linkVolumes(RarVolumeSet& volumes, bool multiVolume, bool newNumbering) {
    if (multiVolume || volumes.count() > 1)
        while (volumes.volume(volumes.count(), newNumbering)) {
        }
    if (volumes.count() <= 1) return std::unique_ptr<VolumeLinks>();
    auto links = std::make_unique<VolumeLinks>();
    if (auto err = links->make(volumes)) return *err;
    return links;
}

// Every volume of a set, each opened again only as unar takes it over.
HandedFiles handedVolumesOf(const RarVolumeSet& volumes) {
    return {volumes.count(), [&volumes](size_t i) { return volumes.reopen(i); }};
}

// unar writing the entries given by their numbers (appended) to its standard
// output, one after the other in archive order.
std::vector<std::string> unarCommandFor(const VolumeLinks* links) {
    return {"unar", "-q", "-nr", "-o", "-", "-i", links ? links->first() : std::string(kArchiveName)};
}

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
        auto links = linkVolumes(volumes_, multiVolume_, newNumbering_);
        if (!links) return links.takeError();
        links_ = std::move(links).value();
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
        auto command = unarCommandFor(links_.get());
        command.push_back(std::to_string(item_.unarIndex));
        return command;
    }

    HandedFiles handedVolumes() const { return handedVolumesOf(volumes_); }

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

// An entry whose data a batch gives: where it is in the archive and what its
// data must come to.
struct PlannedEntry {
    std::int64_t unarIndex = 0;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// One unar run that gives the data of many entries, one after the other in
// archive order: a caller that takes out many entries of a solid archive gets
// the solid stream decoded once rather than from its start for every entry,
// and one of a large archive does not pay for unar reading every header again
// per entry. Each entry's data are cut out of the run's output by their size
// and checked against their CRC; entries the caller passes by are read and
// dropped.
class UnarBatch {
public:
    UnarBatch(RarVolumeSet& volumes, std::unique_ptr<VolumeLinks> links, std::vector<PlannedEntry> plan)
        : volumes_(volumes), links_(std::move(links)), plan_(std::move(plan)) {}
    ~UnarBatch() { child_.killAndReap(); }
    UnarBatch(const UnarBatch&) = delete;
    UnarBatch& operator=(const UnarBatch&) = delete;

    // Whether the batch can still give entry `unarIndex`: it is planned and
    // the run has not passed it.
    bool holds(std::int64_t unarIndex) const {
        if (failed_ || at_ >= plan_.size()) return false;
        if (plan_[at_].unarIndex == unarIndex) return taken_ == 0;
        auto it = std::lower_bound(plan_.begin() + static_cast<std::ptrdiff_t>(at_) + 1, plan_.end(), unarIndex,
                                   [](const PlannedEntry& p, std::int64_t i) { return p.unarIndex < i; });
        return it != plan_.end() && it->unarIndex == unarIndex;
    }
    // Whether every planned entry lies before `unarIndex`.
    bool endsBefore(std::int64_t unarIndex) const { return plan_.empty() || plan_.back().unarIndex < unarIndex; }

    // Moves to entry `unarIndex` (which holds() said it can give), reading and
    // dropping what is left of the entries before it.
    Status moveTo(std::int64_t unarIndex) {
        while (at_ < plan_.size() && plan_[at_].unarIndex < unarIndex) {
            if (auto err = dropRest()) return err;
        }
        if (at_ >= plan_.size() || plan_[at_].unarIndex != unarIndex) return fail(Error("unar: the entry is not planned"));
        return Ok;
    }

    // Reads the data of the entry moved to last: 0 at its end, once its size
    // and CRC have been checked.
    Result<size_t> read(std::span<char> buf) {
        if (failed_) return *failed_;
        if (at_ >= plan_.size()) return size_t{0};
        const PlannedEntry& entry = plan_[at_];
        if (taken_ == entry.size) {
            if (entry.crc && *entry.crc != crc_) return fail(Error("unar: the entry's data fail their CRC-32 check"));
            next();
            return size_t{0};
        }
        if (!child_.running() && !started_) {
            started_ = true;
            auto command = unarCommandFor(links_.get());
            for (const auto& p : plan_) command.push_back(std::to_string(p.unarIndex));
            auto child = ChildProcess::spawn(command, handedVolumesOf(volumes_));
            if (!child) return fail(child.takeError());
            child_ = std::move(child).value();
        }
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), entry.size - taken_));
        auto n = child_.read(buf.first(want), Clock::now() + kDataIdleLimit);
        if (!n) return fail(n.takeError());
        if (*n == 0) {
            auto status = child_.wait(Clock::now() + kExitTimeLimit);
            std::string why = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0
                                  ? "unar: the entry's data ended after " + std::to_string(taken_) + " of " +
                                        std::to_string(entry.size) + " bytes"
                                  : childFailure("unar", child_, status ? std::optional<int>(*status) : std::nullopt);
            return fail(Error(std::move(why)));
        }
        taken_ += *n;
        crc_ = crc32Update(crc_, buf.first(*n));
        return *n;
    }

    // The entry being given (-1 once all are given), and how much of it has been.
    std::int64_t current() const { return at_ < plan_.size() ? plan_[at_].unarIndex : -1; }
    std::uint64_t taken() const { return taken_; }
    bool failed() const { return failed_.has_value(); }

private:
    void next() {
        ++at_;
        taken_ = 0;
        crc_ = 0;
        if (at_ == plan_.size()) child_.killAndReap();  // everything planned was given
    }

    Status dropRest() {
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
        for (;;) {
            auto n = read({scratch_.get(), kScratch});
            if (!n) return n.takeError();
            if (*n == 0) return Ok;
        }
    }

    Error fail(Error e) {
        failed_ = e;
        child_.killAndReap();
        return e;
    }

    static constexpr size_t kScratch = 64 * 1024;

    RarVolumeSet& volumes_;
    std::unique_ptr<VolumeLinks> links_;
    std::vector<PlannedEntry> plan_;
    ChildProcess child_;
    bool started_ = false;
    size_t at_ = 0;
    std::uint64_t taken_ = 0;
    std::uint32_t crc_ = 0;
    std::unique_ptr<char[]> scratch_;
    std::optional<Error> failed_;
};

// An entry's data taken from a batch. When the batch fails before giving any
// of this entry, the entry is read on its own instead (with the RAR 5
// fallback that brings), and the reader stops using the batch.
class BatchEntryStream final : public FileReader {
public:
    using OnItsOwn = std::function<Result<std::unique_ptr<FileReader>>()>;
    BatchEntryStream(std::shared_ptr<UnarBatch> batch, std::int64_t unarIndex, OnItsOwn onItsOwn)
        : batch_(std::move(batch)), unarIndex_(unarIndex), onItsOwn_(std::move(onItsOwn)) {}

    Result<size_t> read(std::span<char> buf) override {
        if (own_) return own_->read(buf);
        if (ended_) return size_t{0};
        if (batch_->current() != unarIndex_) return Error("unar: the entry was passed by");
        const bool untouched = batch_->taken() == 0;
        auto n = batch_->read(buf);
        if (n) {
            ended_ = *n == 0;
            return n;
        }
        if (!untouched) return n;
        auto own = onItsOwn_();
        if (!own) return Error(n.error().message() + "; " + own.error().message());
        own_ = std::move(own).value();
        return own_->read(buf);
    }

    Status close() override {
        if (own_) (void)own_->close();  // closing what was only read loses nothing
        return Ok;
    }

private:
    std::shared_ptr<UnarBatch> batch_;
    std::int64_t unarIndex_;
    OnItsOwn onItsOwn_;
    std::unique_ptr<FileReader> own_;
    bool ended_ = false;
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
        if (current_->stored) return openStoredRarData(volumes_, walker_->newNumbering(), *current_);
        if (auto batched = fromBatch()) return batched;
        return openOnItsOwn(*current_);
    }

    void planDataReads(std::function<bool(const RarEntry&)> wanted) override { wanted_ = std::move(wanted); }

private:
    // unar takes its entry numbers as arguments: a batch names at most this
    // many, so that its command line stays well inside the system's limit.
    static constexpr size_t kMaxBatch = 50000;

    Result<std::unique_ptr<FileReader>> openOnItsOwn(const RarItem& item) {
        auto stream = std::make_unique<UnarEntryStream>(volumes_, item, *walker_);
        if (auto err = stream->start()) return *err;
        return std::unique_ptr<FileReader>(std::move(stream));
    }

    static bool batchable(const RarItem& item) { return !item.entry.isDir && !item.entry.encrypted && !item.stored; }

    // The current entry's data from the batch, planned here when the entry is
    // one the caller wants and no batch holds it; nothing when it is to be
    // read on its own.
    std::unique_ptr<FileReader> fromBatch() {
        const RarItem& item = *current_;
        if (!wanted_ || batchFailed_ || !batchable(item)) return nullptr;
        if (batch_ && batch_->failed()) {
            batchFailed_ = true;
            batch_.reset();
            return nullptr;
        }
        if (!batch_ || batch_->endsBefore(item.unarIndex)) {
            if (!wanted_(item.entry)) return nullptr;
            batch_.reset();
            auto planned = plan(item.unarIndex);
            if (!planned) {
                batchFailed_ = true;
                return nullptr;
            }
            batch_ = std::move(planned).value();
        }
        if (!batch_->holds(item.unarIndex)) return nullptr;
        if (batch_->moveTo(item.unarIndex)) {
            batchFailed_ = true;
            batch_.reset();
            return nullptr;
        }
        return std::make_unique<BatchEntryStream>(batch_, item.unarIndex, [this, item]() {
            batchFailed_ = true;
            return openOnItsOwn(item);
        });
    }

    // A batch of the wanted entries from `first` on, found by a second walk
    // over the headers.
    Result<std::shared_ptr<UnarBatch>> plan(std::int64_t first) {
        auto scan = openRarHeaderWalker(volumes_);
        if (!scan) return scan.takeError();
        std::vector<PlannedEntry> entries;
        while (entries.size() < kMaxBatch) {
            auto item = (*scan)->next();
            if (!item) return item.takeError();
            if (!*item) break;
            const RarItem& i = **item;
            if (i.unarIndex < first || !batchable(i) || !wanted_(i.entry)) continue;
            entries.push_back({i.unarIndex, static_cast<std::uint64_t>(std::max<std::int64_t>(i.entry.size, 0)), i.crc});
        }
        auto links = linkVolumes(volumes_, walker_->multiVolume(), walker_->newNumbering());
        if (!links) return links.takeError();
        return std::make_shared<UnarBatch>(volumes_, std::move(links).value(), std::move(entries));
    }

    RarVolumeSet& volumes_;
    std::unique_ptr<RarHeaderWalker> walker_;
    std::optional<RarItem> current_;
    std::function<bool(const RarEntry&)> wanted_;
    std::shared_ptr<UnarBatch> batch_;
    bool batchFailed_ = false;
};

}  // namespace

Result<std::unique_ptr<RarReader>> openRarReader(RarVolumeSet& volumes) {
    auto walker = openRarHeaderWalker(volumes);
    if (!walker) return walker.takeError();
    return std::unique_ptr<RarReader>(std::make_unique<UnarRarReader>(volumes, std::move(walker).value()));
}

}  // namespace cratelens
