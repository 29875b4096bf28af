#include "archive/codecs/bzip2_blocks.hpp"

#include "archive/codecs/bzip2_block_decoder.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace cratelens {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ULL;
constexpr std::uint64_t kEndMagic = 0x177245385090ULL;
constexpr std::uint64_t kMask48 = (1ULL << 48) - 1;
constexpr size_t kScanChunk = 1 << 20;
constexpr size_t kScanOverlap = 8;  // a magic found near a chunk's end is read whole

// The compressed bits of one block lie well within this (a block of level L
// holds at most L * 100,000 symbols, coded in some 9 bits each at worst).
std::uint64_t maxBlockBits(unsigned level) { return (level * 250000ULL + 65536) * 8; }

std::uint32_t rotl1(std::uint32_t v) { return v << 1 | v >> 31; }

// For the 16 bits of two bytes, which bit shifts (1 << s) of the block magic
// and (1 << (8 + s)) of the end magic could have them as their bits 8 - s to
// 24 - s: the magic's first bit is then bit s of the byte before.
const std::array<std::uint16_t, 65536>& magicTable() {
    static const auto table = [] {
        std::array<std::uint16_t, 65536> t{};
        for (unsigned s = 0; s < 8; ++s) {
            t[(kBlockMagic >> (24 + s)) & 0xFFFF] |= static_cast<std::uint16_t>(1u << s);
            t[(kEndMagic >> (24 + s)) & 0xFFFF] |= static_cast<std::uint16_t>(1u << (8 + s));
        }
        return t;
    }();
    return table;
}

std::uint64_t bigEndian64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

enum class MagicKind { Block, End };
struct Magic {
    std::uint64_t bit;
    MagicKind kind;
};

// Finds magics in the file at any bit offset, reading it in chunks.
class MagicScanner {
public:
    MagicScanner(PositionedSource& file, std::uint64_t size) : file_(file), size_(size), buf_(kScanChunk + kScanOverlap) {}

    std::uint64_t sizeBits() const { return size_ * 8; }

    // The first magic that begins at or after `from` and before `limit`.
    Result<std::optional<Magic>> find(std::uint64_t from, std::uint64_t limit) {
        limit = std::min(limit, sizeBits());
        const auto& table = magicTable();
        for (std::uint64_t i = from / 8; i * 8 < limit;) {
            if (!(i >= base_ && i < base_ + owned_))
                if (auto err = load(i)) return *err;
            const std::uint8_t* b = buf_.data() - base_;
            const std::uint64_t end = base_ + owned_;
            for (; i < end && i * 8 < limit; ++i) {
                const std::uint16_t m = table[b[i + 1] << 8 | b[i + 2]];
                if (m == 0) continue;
                const std::uint64_t w = bigEndian64(b + i);
                for (unsigned s = 0; s < 8; ++s) {
                    if (!(m & (0x101u << s))) continue;
                    const std::uint64_t p = i * 8 + s;
                    if (p < from || p >= limit || p + 48 > sizeBits()) continue;
                    const std::uint64_t v = (w >> (16 - s)) & kMask48;
                    if (v == kBlockMagic) return std::optional<Magic>(Magic{p, MagicKind::Block});
                    if (v == kEndMagic) return std::optional<Magic>(Magic{p, MagicKind::End});
                }
            }
        }
        return std::optional<Magic>();
    }

    // `n` (at most 56) bits at `bit`; zeros past the end of the file.
    Result<std::uint64_t> bits(std::uint64_t bit, unsigned n) {
        const std::uint64_t i = bit / 8;
        if (!(i >= base_ && i + 8 <= base_ + owned_ + kScanOverlap))
            if (auto err = load(i)) return *err;
        const std::uint64_t w = bigEndian64(buf_.data() + (i - base_));
        return (w << (bit % 8)) >> (64 - n);
    }

private:
    Status load(std::uint64_t at) {
        base_ = at;
        const std::uint64_t left = at < size_ ? size_ - at : 0;
        owned_ = static_cast<size_t>(std::min<std::uint64_t>(left, kScanChunk));
        const size_t held = static_cast<size_t>(std::min<std::uint64_t>(left, kScanChunk + kScanOverlap));
        std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(held), buf_.end(), 0);
        return held ? file_.preadExact({reinterpret_cast<char*>(buf_.data()), held}, at) : Ok;
    }

    PositionedSource& file_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = UINT64_MAX;  // nothing read yet
    size_t owned_ = 0;  // bytes scanned from this chunk; the overlap follows them
};

// One step of the data, in order: a block to decode, the end of a stream with
// its combined CRC, or an error met while finding blocks (raised only if the
// data before it hold).
struct Job {
    enum class Kind { Block, StreamEnd, Fail };
    enum class State { Pending, Running, Done };
    Kind kind = Kind::Block;
    std::uint64_t start = 0, end = 0;  // the block's bits, magic first
    std::uint32_t crc = 0;             // the block's, or the stream's combined CRC
    std::uint8_t level = 0;
    bool toEnd = false;   // no magic followed: the block runs to the end of the file
    bool merged = false;  // taken together with a candidate that did not decode
    std::optional<Error> failure;

    State state = State::Pending;  // under the reader's lock
    // Set by the thread that decodes it.
    bool decoded = false;  // the block decoded and its CRC matched
    bool held = true;      // its data are all in `out`
    std::vector<char> out;
    std::uint64_t size = 0;
    std::vector<char> packed;  // the one-block stream, kept when the data were not held
};

// Appends bits, most significant first.
class BitSink {
public:
    explicit BitSink(std::vector<char>& out) : out_(out) {}
    void put(std::uint64_t value, unsigned n) {
        while (n > 0) {
            if (fill_ == 0) out_.push_back(0);
            const unsigned take = std::min(n, 8 - fill_);
            const auto bits = static_cast<unsigned>((value >> (n - take)) & ((1u << take) - 1));
            out_.back() = static_cast<char>(static_cast<std::uint8_t>(out_.back()) | bits << (8 - fill_ - take));
            fill_ = (fill_ + take) % 8;
            n -= take;
        }
    }
    // `nbits` bits of `in`, beginning at bit `shift` of its first byte (which
    // holds one byte more than they need); the sink must stand at a byte.
    void copy(const std::uint8_t* in, unsigned shift, std::uint64_t nbits) {
        const size_t whole = static_cast<size_t>(nbits / 8);
        const size_t at = out_.size();
        out_.resize(at + whole);
        char* o = out_.data() + at;
        if (shift == 0) {
            std::memcpy(o, in, whole);
        } else {
            for (size_t k = 0; k < whole; ++k)
                o[k] = static_cast<char>(static_cast<std::uint8_t>(in[k] << shift | in[k + 1] >> (8 - shift)));
        }
        const unsigned rest = static_cast<unsigned>(nbits % 8);
        if (rest) {
            const std::uint8_t last = static_cast<std::uint8_t>(in[whole] << shift | (shift ? in[whole + 1] >> (8 - shift) : 0));
            put(last >> (8 - rest), rest);
        }
    }

private:
    std::vector<char>& out_;
    unsigned fill_ = 0;  // bits used in the last byte
};

struct Bz2Stream {
    bz_stream s{};
    bool live = false;
    Bz2Stream() { live = BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
    ~Bz2Stream() {
        if (live) BZ2_bzDecompressEnd(&s);
    }
    Bz2Stream(const Bz2Stream&) = delete;
    Bz2Stream& operator=(const Bz2Stream&) = delete;
};

// A held block too large to keep, decoded again as it is read.
class BlockStream {
public:
    explicit BlockStream(std::shared_ptr<Job> job) : job_(std::move(job)) {
        z_.s.next_in = job_->packed.data();
        z_.s.avail_in = static_cast<unsigned>(job_->packed.size());
    }
    // 0 at the block's end; nullopt when it does not decode as it did before.
    std::optional<size_t> read(std::span<char> buf) {
        if (!z_.live) return std::nullopt;
        if (ended_) return 0;
        for (;;) {
            z_.s.next_out = buf.data();
            z_.s.avail_out = static_cast<unsigned>(std::min<size_t>(buf.size(), UINT32_MAX));
            const int ret = BZ2_bzDecompress(&z_.s);
            const size_t got = static_cast<size_t>(z_.s.next_out - buf.data());
            if (ret == BZ_STREAM_END) ended_ = true;
            else if (ret != BZ_OK || (got == 0 && z_.s.avail_in == 0)) return std::nullopt;
            if (got > 0 || ended_) return got;
        }
    }

private:
    std::shared_ptr<Job> job_;
    Bz2Stream z_;
    bool ended_ = false;
};

// A whole file as a positioned source.
class FileSource final : public PositionedSource {
public:
    explicit FileSource(File& file) : file_(file) {}
    Result<std::uint64_t> size() override { return file_.size(); }
    Status preadExact(std::span<char> buf, std::uint64_t offset) override { return file_.preadExact(buf, offset); }

private:
    File& file_;
};

}  // namespace

class Bzip2BlockReader::Impl {
public:
    Impl(PositionedSource& file, std::string format, std::optional<Bzip2BlockStart> from, unsigned threads,
         std::unique_ptr<PositionedSource> owned = nullptr)
        : owned_(std::move(owned)), file_(file), format_(std::move(format)) {
        if (from) {
            planBit_ = from->bit;
            planLevel_ = from->level;
            plan_ = Plan::MagicAt;
            combined_ = from->streamCrc;
        }
        for (unsigned k = 1; k < threads; ++k) workers_.emplace_back([this] { work(); });
    }
    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }

    Result<size_t> read(std::span<char> buf) {
        if (buf.empty()) return size_t{0};
        if (failed_) return *failed_;
        for (;;) {
            if (current_) {
                if (outPos_ < current_->size) {
                    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), current_->size - outPos_));
                    std::memcpy(buf.data(), current_->out.data() + outPos_, n);
                    outPos_ += n;
                    produced_ += n;
                    return n;
                }
                current_.reset();
            }
            if (stream_) {
                auto n = stream_->read(buf);
                if (!n) return fail(damaged());
                if (*n > 0) {
                    produced_ += *n;
                    return *n;
                }
                stream_.reset();
            }
            if (auto err = plan()) return fail(*err);
            if (queue_.empty()) return size_t{0};
            std::shared_ptr<Job> job = queue_.front();
            if (job->kind == Job::Kind::Fail) return fail(*job->failure);
            if (job->kind == Job::Kind::StreamEnd) {
                queue_.pop_front();
                if (combined_ != job->crc) return fail(damaged());
                combined_ = 0;
                continue;
            }
            waitFor(job);
            if (job->failure) return fail(*job->failure);
            if (!job->decoded) {
                if (job->toEnd) return fail(job->merged ? damaged() : endsEarly());
                mergeWithNext(*job);
                continue;
            }
            queue_.pop_front();
            note(*job);
            combined_ = rotl1(combined_) ^ job->crc;
            if (job->held) {
                current_ = std::move(job);
                outPos_ = 0;
            } else {
                job->out.clear();
                stream_.emplace(std::move(job));
            }
        }
    }

    void recordBlockStarts(std::uint64_t spacing, size_t maxPoints) {
        recording_ = true;
        spacing_ = spacing;
        maxPoints_ = maxPoints;
    }
    std::vector<Bzip2BlockStart> takeBlockStarts() { return std::move(starts_); }

private:
    enum class Plan { Header, MagicAt, EndsEarly, Done };

    Error damaged() const { return Error(format_ + ": damaged BZip2 data"); }
    Error endsEarly() const { return Error(format_ + ": BZip2 data ends early"); }
    Error fail(Error e) {
        failed_ = e;
        return e;
    }

    void note(const Job& job) {
        if (!recording_ || produced_ == 0 || starts_.size() >= maxPoints_) return;
        if (!starts_.empty() && produced_ < starts_.back().unpacked + spacing_) return;
        starts_.push_back({job.start, produced_, combined_, job.level});
    }

    // Plans jobs until enough blocks are on their way or the data end.
    Status plan() {
        if (!scanner_) {
            auto size = file_.size();
            if (!size) return size.takeError();
            scanner_.emplace(file_, *size);
        }
        while (queue_.size() < kBlocksAhead && plan_ != Plan::Done) {
            auto job = std::make_shared<Job>();
            auto made = planOne(*job);
            if (!made) return made.takeError();
            if (!*made) continue;
            queue_.push_back(job);
            if (job->kind == Job::Kind::Block) {
                {
                    std::lock_guard lock(mutex_);
                    pending_.push_back(job);
                }
                cv_.notify_one();
            }
        }
        return Ok;
    }

    bool failPlan(Job& job, Error e) {
        job.kind = Job::Kind::Fail;
        job.failure = std::move(e);
        plan_ = Plan::Done;
        return true;
    }

    // The next step of the data from where planning stands; false when the
    // data end there.
    Result<bool> planOne(Job& job) {
        MagicScanner& scan = *scanner_;
        if (plan_ == Plan::EndsEarly) return failPlan(job, endsEarly());
        if (plan_ == Plan::Header) {
            // A stream begins at a byte: "BZh" and its level; or the data end.
            if (planBit_ >= scan.sizeBits()) {
                plan_ = Plan::Done;
                return false;
            }
            if (planBit_ + 32 > scan.sizeBits()) return failPlan(job, endsEarly());
            auto head = scan.bits(planBit_, 32);
            if (!head) return head.takeError();
            const unsigned level = static_cast<unsigned>(*head & 0xFF) - '0';
            if ((*head >> 8) != 0x425A68 || level < 1 || level > 9) return failPlan(job, damaged());
            planLevel_ = static_cast<std::uint8_t>(level);
            planBit_ += 32;
            plan_ = Plan::MagicAt;
        }
        if (planBit_ + 80 > scan.sizeBits()) return failPlan(job, endsEarly());
        auto magic = scan.bits(planBit_, 48);
        if (!magic) return magic.takeError();
        auto crc = scan.bits(planBit_ + 48, 32);
        if (!crc) return crc.takeError();
        job.crc = static_cast<std::uint32_t>(*crc);
        if (*magic == kEndMagic) {
            job.kind = Job::Kind::StreamEnd;
            planBit_ = (planBit_ + 80 + 7) / 8 * 8;
            plan_ = Plan::Header;
            return true;
        }
        if (*magic != kBlockMagic) return failPlan(job, damaged());
        job.kind = Job::Kind::Block;
        job.start = planBit_;
        job.level = planLevel_;
        job.merged = searchFrom_ > planBit_ + 80;
        const std::uint64_t limit = planBit_ + maxBlockBits(planLevel_);
        auto next = scan.find(std::max(planBit_ + 80, searchFrom_), limit);
        if (!next) return next.takeError();
        searchFrom_ = 0;
        if (*next) {
            job.end = (*next)->bit;
            planBit_ = job.end;
        } else if (scan.sizeBits() < limit) {
            // No magic follows: even decoded whole, the block leaves its
            // stream without an end.
            job.end = scan.sizeBits();
            job.toEnd = true;
            plan_ = Plan::EndsEarly;
        } else {
            return failPlan(job, damaged());
        }
        return true;
    }

    // A block candidate that did not decode ends at a magic that occurred by
    // chance (or the data are damaged): it is planned again with the next
    // candidate's bits, and what was planned after it is dropped.
    void mergeWithNext(const Job& job) {
        {
            std::lock_guard lock(mutex_);
            pending_.clear();
        }
        queue_.clear();
        planBit_ = job.start;
        planLevel_ = job.level;
        plan_ = Plan::MagicAt;
        searchFrom_ = job.end + 1;
    }

    void waitFor(const std::shared_ptr<Job>& job) {
        std::unique_lock lock(mutex_);
        while (job->state != Job::State::Done) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // Decode here rather than wait: the block waited for first.
            auto it = std::find(pending_.begin(), pending_.end(), job);
            std::shared_ptr<Job> mine = it != pending_.end() ? *it : pending_.front();
            pending_.erase(it != pending_.end() ? it : pending_.begin());
            run(*mine, lock);
        }
    }

    // Decodes a job taken from the pending ones, without the lock.
    void run(Job& job, std::unique_lock<std::mutex>& lock) {
        job.state = Job::State::Running;
        lock.unlock();
        decode(job);
        lock.lock();
        job.state = Job::State::Done;
        cv_.notify_all();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            std::shared_ptr<Job> job = std::move(pending_.front());
            pending_.pop_front();
            run(*job, lock);
        }
    }

    // Decodes the block with our own decoder, from its bits as they lie;
    // false leaves it to libbz2.
    bool decodeHere(Job& job, const std::vector<std::uint8_t>& raw) {
        std::unique_ptr<Bzip2BlockScratch> scratch;
        {
            std::lock_guard lock(mutex_);
            if (!scratchPool_.empty()) {
                scratch = std::move(scratchPool_.back());
                scratchPool_.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<Bzip2BlockScratch>();
        job.out.clear();
        const std::uint64_t from = job.start % 8;
        const auto outcome = decodeBzip2Block(raw.data(), from, from + (job.end - job.start), job.level, job.crc,
                                              kMaxHeldBlock, job.out, *scratch);
        {
            std::lock_guard lock(mutex_);
            scratchPool_.push_back(std::move(scratch));
        }
        if (outcome != Bzip2BlockOutcome::Decoded) return false;
        job.size = job.out.size();
        job.decoded = true;
        job.held = true;
        return true;
    }

    // Decodes the block as a stream of its own: "BZh" and the level, the
    // block's bits from a byte boundary on, the end magic and the block's CRC
    // as the stream's.
    void decode(Job& job) {
        const std::uint64_t first = job.start / 8, last = (job.end + 7) / 8;
        const size_t rawSize = static_cast<size_t>(last - first);
        std::vector<std::uint8_t> raw(rawSize + kBzip2BlockDecoderPadding, 0);
        if (auto err = file_.preadExact({reinterpret_cast<char*>(raw.data()), rawSize}, first)) {
            job.failure = *err;
            return;
        }
        if (decodeHere(job, raw)) return;
        std::vector<char> packed;
        packed.reserve(raw.size() + 16);
        BitSink sink(packed);
        sink.put(0x425A6830u + job.level, 32);
        sink.copy(raw.data(), static_cast<unsigned>(job.start % 8), job.end - job.start);
        sink.put(kEndMagic, 48);
        sink.put(job.crc, 32);
        raw = {};

        Bz2Stream z;
        if (!z.live) {
            job.failure = Error(format_ + ": out of memory for the decoder");
            return;
        }
        z.s.next_in = packed.data();
        z.s.avail_in = static_cast<unsigned>(packed.size());
        std::vector<char> scratch;
        job.out.resize(1 << 20);
        for (;;) {
            if (job.held && job.out.size() - job.size < (64 << 10)) {
                if (job.out.size() < kMaxHeldBlock) {
                    job.out.resize(std::min(job.out.size() * 2, kMaxHeldBlock));
                } else {
                    job.held = false;
                    scratch.resize(256 << 10);
                }
            }
            char* to = job.held ? job.out.data() + job.size : scratch.data();
            const size_t room = job.held ? job.out.size() - job.size : scratch.size();
            z.s.next_out = to;
            z.s.avail_out = static_cast<unsigned>(room);
            const int ret = BZ2_bzDecompress(&z.s);
            const size_t got = static_cast<size_t>(z.s.next_out - to);
            job.size += got;
            if (ret == BZ_STREAM_END) {
                job.decoded = z.s.avail_in == 0;
                break;
            }
            if (ret != BZ_OK || (got == 0 && z.s.avail_in == 0)) break;
        }
        if (job.held) {
            job.out.resize(static_cast<size_t>(job.size));
        } else {
            job.out = {};
            job.packed = std::move(packed);
        }
    }

    std::unique_ptr<PositionedSource> owned_;  // the file's source, when made for it
    PositionedSource& file_;
    std::string format_;
    std::optional<MagicScanner> scanner_;

    // Planning: where the next step begins, and what is expected there.
    Plan plan_ = Plan::Header;
    std::uint64_t planBit_ = 0;
    std::uint8_t planLevel_ = 0;
    std::uint64_t searchFrom_ = 0;  // a block's end is sought from here (past candidates that failed)

    std::deque<std::shared_ptr<Job>> queue_;  // planned, in order
    std::shared_ptr<Job> current_;            // the block being given out
    std::uint64_t outPos_ = 0;
    std::optional<BlockStream> stream_;
    std::uint32_t combined_ = 0;
    std::uint64_t produced_ = 0;
    std::optional<Error> failed_;

    bool recording_ = false;
    std::uint64_t spacing_ = 0;
    size_t maxPoints_ = 0;
    std::vector<Bzip2BlockStart> starts_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> pending_;  // planned blocks no thread has taken
    std::vector<std::unique_ptr<Bzip2BlockScratch>> scratchPool_;  // one for each thread that decodes
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

Bzip2BlockReader::Bzip2BlockReader(File& file, std::string format, std::optional<Bzip2BlockStart> from,
                                   unsigned threads) {
    auto source = std::make_unique<FileSource>(file);
    PositionedSource& s = *source;
    impl_ = std::make_unique<Impl>(s, std::move(format), from, std::max(threads, 1u), std::move(source));
}

Bzip2BlockReader::Bzip2BlockReader(PositionedSource& source, std::string format, unsigned threads)
    : impl_(std::make_unique<Impl>(source, std::move(format), std::nullopt, std::max(threads, 1u))) {}

Bzip2BlockReader::~Bzip2BlockReader() = default;

Result<size_t> Bzip2BlockReader::read(std::span<char> buf) { return impl_->read(buf); }

void Bzip2BlockReader::recordBlockStarts(std::uint64_t spacing, size_t maxPoints) {
    impl_->recordBlockStarts(spacing, maxPoints);
}

std::vector<Bzip2BlockStart> Bzip2BlockReader::takeBlockStarts() { return impl_->takeBlockStarts(); }

}  // namespace cratelens
