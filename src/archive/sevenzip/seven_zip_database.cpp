/*
 * Turns the header bytes of a 7z archive into a Database of folders, substreams and file records.
 * parseStartHeader checks the fixed 32-byte start and yields the place, size and CRC of the real
 * header; parseHeader then walks that header and returns either a Database or, for an encoded
 * header, the streams info of its packed form. One ByteReader passes by reference through the
 * section readers, so each must consume exactly its own bytes for the next to start in the right
 * place. Sections build on earlier ones: folders need the packed sizes, substreams need the
 * folders, and files need the substreams.
 */
#include "archive/sevenzip/seven_zip_database.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "common/byte_cursor.hpp"

namespace cratelens::sevenzip {

namespace {

// Ids are read with number() and compared as 64-bit values, not cast to this type, so a large id
// cannot wrap round to a known one. kEnd closes every property list here.
enum PropertyId : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kName = 0x11,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
};

Error damaged(const char* what) { return Error(fmt::format("7z: damaged header ({})", what)); }

// Kept apart from damaged(): the header may be well formed, and it is the caller's limit that
// refuses it.
Error tooManyEntries(std::uint64_t n, std::uint64_t limit) {
    return Error(fmt::format("7z: too many entries ({}, the limit is {})", n, limit));
}

// A cursor over header bytes; every read is bounds-checked.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // pos_ never passes the end of bytes_, so this subtraction cannot wrap.
    size_t left() const { return bytes_.size() - pos_; }

    Result<std::uint8_t> byte() {
        if (pos_ >= bytes_.size()) return damaged("ends early");
        return bytes_[pos_++];
    }
    // Compares the full 64-bit n with what is left before narrowing it to size_t, so a huge size
    // is refused, not truncated. The result is a view into the header bytes, valid only as long as
    // they are. On failure the position does not move.
    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > left()) return damaged("a size runs past its end");
        auto s = bytes_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    // The format's variable-length number: the leading one bits of the first
    // byte count the bytes that follow (little-endian), up to eight.
    Result<std::uint64_t> number() {
        auto first = byte();
        if (!first) return first.takeError();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((*first & mask) == 0) {
                // The bits below the terminating zero bit are the top part of the value. For bytes
                // 81 02, the first pass stores 0x02; on the second, mask is 0x40 and high is 0x81
                // & 0x3F = 1, giving 0x02 | 1 << 8 = 258.
                std::uint64_t high = *first & (mask - 1u);
                return value | (high << (8 * i));
            }
            auto b = byte();
            if (!b) return b.takeError();
            value |= std::uint64_t(*b) << (8 * i);
            mask >>= 1;
        }
        // Reached only when the first byte is 0xFF: it holds no value bits, and all eight bytes
        // after it make up the number.
        return value;
    }
    // A number that counts things which each take at least one byte of what is
    // left: anything larger cannot be honest.
    Result<std::uint64_t> count(std::uint64_t cap) {
        auto n = number();
        if (!n) return n;
        if (*n > cap || *n > left()) return damaged("a count is larger than the header allows");
        return n;
    }
    // A count of entries: past `limit` it is refused as too many, before
    // anything is spent on them; past what is left, as dishonest.
    Result<std::uint64_t> entryCount(std::uint64_t limit) {
        auto n = number();
        if (!n) return n;
        // The limit is tested first so that an archive with too many entries gets that message
        // even when its count also exceeds the bytes left.
        if (*n > limit) return tooManyEntries(*n, limit);
        if (*n > left()) return damaged("a count is larger than the header allows");
        return n;
    }
    Result<std::uint32_t> u32() {
        auto s = take(4);
        if (!s) return s.takeError();
        return ByteCursor(*s).u32();
    }
    Result<std::uint64_t> u64() {
        auto s = take(8);
        if (!s) return s.takeError();
        return ByteCursor(*s).u64();
    }
    // Steps over a property stored as a size followed by that many bytes, which is how unknown
    // properties can be passed without understanding them.
    Status skipData() {
        auto n = number();
        if (!n) return n.takeError();
        auto s = take(*n);
        if (!s) return s.takeError();
        return Ok;
    }

private:
    std::span<const std::uint8_t> bytes_;
    size_t pos_ = 0;
};

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements that declare var and var_r, so it cannot be the body of an if
// without braces, and var must be new in its scope. That is why loops below read into `next` and
// then copy it to `id`.
#define TRY_ASSIGN(var, expr)                 \
    auto var##_r = (expr);                    \
    if (!var##_r) return var##_r.takeError(); \
    auto var = std::move(*var##_r)
// For Status, which tests true when it holds an error, the opposite of Result in TRY_ASSIGN.
// Mixing the two macros up would reverse the check.
#define TRY(expr)                     \
    do {                              \
        if (auto e_ = (expr)) return *e_; \
    } while (0)

// A vector of n bits, most significant bit of each byte first.
Result<std::vector<bool>> readBits(ByteReader& r, std::uint64_t n) {
    // Ten bits take (10 + 7) / 8 = 2 bytes. Taking the bytes first means the vector is allocated
    // only when the header really holds that many bits.
    auto bytes = r.take((n + 7) / 8);
    if (!bytes) return bytes.takeError();
    std::vector<bool> bits(static_cast<size_t>(n));
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = ((*bytes)[i / 8] >> (7 - i % 8)) & 1;
    return bits;
}

// "All defined" byte, else a bit vector.
Result<std::vector<bool>> readDefined(ByteReader& r, std::uint64_t n) {
    TRY_ASSIGN(all, r.byte());
    // Here no bytes back the n entries, so n must already be bounded by the caller.
    if (all) return std::vector<bool>(static_cast<size_t>(n), true);
    return readBits(r, n);
}

// Reads n optional CRCs: the defined flags first, then four bytes for each defined entry only.
// Undefined entries take no bytes and stay nullopt.
Result<std::vector<std::optional<std::uint32_t>>> readDigests(ByteReader& r, std::uint64_t n) {
    TRY_ASSIGN(defined, readDefined(r, n));
    std::vector<std::optional<std::uint32_t>> out(defined.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (!defined[i]) continue;
        TRY_ASSIGN(crc, r.u32());
        out[i] = crc;
    }
    return out;
}

Status checkedAdd(std::uint64_t& sum, std::uint64_t add) {
    // An unsigned sum that wraps comes out smaller than it was; sum is left unchanged in that
    // case.
    if (sum + add < sum) return damaged("sizes overflow");
    sum += add;
    return Ok;
}

Status readPackInfo(ByteReader& r, StreamsInfo& s, std::uint64_t fileSize) {
    TRY_ASSIGN(packPos, r.number());
    TRY_ASSIGN(count, r.count(UINT32_MAX));
    s.packPos = packPos;
    // packPos counts from the end of the 32-byte start header, so the running end begins at 32.
    // With packPos 0 and sizes 100 and 50 it reaches 182, which must not exceed fileSize.
    std::uint64_t end = 32;
    TRY(checkedAdd(end, packPos));
    for (;;) {
        TRY_ASSIGN(id, r.number());
        if (id == kEnd) break;
        if (id == kSize) {
            s.packSizes.resize(static_cast<size_t>(count));
            for (auto& size : s.packSizes) {
                TRY_ASSIGN(v, r.number());
                size = v;
                TRY(checkedAdd(end, v));
            }
            if (end > fileSize) return Error("7z: packed data runs past the end of the file");
        } else if (id == kCrc) {
            // The packed streams' digests are not kept, but they must be read to move the cursor
            // past them: they have no size in front, so skipData would not work.
            TRY_ASSIGN(digests, readDigests(r, count));
            (void)digests;
        } else {
            TRY(r.skipData());
        }
    }
    // Also catches a pack info that announces streams but has no kSize property.
    if (s.packSizes.size() != count) return damaged("packed sizes missing");
    return Ok;
}

// Reads one folder: its coders, then the bind pairs that join a coder's input to another output,
// then the inputs fed from packed streams. Input and output indexes run across all coders of the
// folder in order. On success exactly one output is unbound, which is what mainOutput looks for.
Result<Folder> readFolder(ByteReader& r) {
    Folder f;
    TRY_ASSIGN(numCoders, r.count(kMaxCodersPerFolder));
    if (numCoders == 0) return damaged("a folder without coders");
    std::uint64_t totalIn = 0, totalOut = 0;
    for (std::uint64_t i = 0; i < numCoders; ++i) {
        Coder c;
        TRY_ASSIGN(flags, r.byte());
        // The low four bits of flags give the length of the id, 0x10 announces explicit stream
        // counts and 0x20 properties. The two top bits have no handling here, and since they could
        // change what follows, the folder is refused.
        if (flags & 0xC0) return Error("7z: unsupported coder description");
        TRY_ASSIGN(id, r.take(flags & 0x0F));
        c.id.assign(id.begin(), id.end());
        // Without this flag the stream counts keep the defaults of Coder.
        if (flags & 0x10) {
            TRY_ASSIGN(ins, r.count(kMaxStreamsPerFolder));
            TRY_ASSIGN(outs, r.count(kMaxStreamsPerFolder));
            c.numInStreams = static_cast<std::uint32_t>(ins);
            c.numOutStreams = static_cast<std::uint32_t>(outs);
        }
        if (flags & 0x20) {
            TRY_ASSIGN(propsSize, r.number());
            TRY_ASSIGN(props, r.take(propsSize));
            c.props.assign(props.begin(), props.end());
        }
        totalIn += c.numInStreams;
        totalOut += c.numOutStreams;
        // Checked after every coder, so the totals stay small enough to size the two bit vectors
        // below and to fit 32-bit indexes.
        if (totalIn > kMaxStreamsPerFolder || totalOut > kMaxStreamsPerFolder)
            return damaged("too many streams in a folder");
        f.coders.push_back(std::move(c));
    }
    // Must come before the subtraction, which would wrap for zero outputs.
    if (totalOut == 0) return damaged("a folder without output");
    std::uint64_t numBindPairs = totalOut - 1;
    if (numBindPairs > totalIn) return damaged("bind pairs");
    std::vector<bool> inBound(totalIn), outBound(totalOut);
    for (std::uint64_t i = 0; i < numBindPairs; ++i) {
        TRY_ASSIGN(in, r.number());
        TRY_ASSIGN(out, r.number());
        // Each input and each output may be bound once. Refusing repeats is what guarantees that
        // totalOut - 1 pairs leave one output free and that numPacked inputs remain.
        if (in >= totalIn || out >= totalOut || inBound[in] || outBound[out]) return damaged("bind pairs");
        inBound[in] = outBound[out] = true;
        f.bindPairs.push_back({static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out)});
    }
    std::uint64_t numPacked = totalIn - numBindPairs;
    // With a single packed input its index is not stored, as it can only be the one left unbound.
    // Two coders with one input and one output each have one pair; if that binds input 1, input 0
    // reads the packed stream. With more, the indexes are listed in the header.
    if (numPacked == 1) {
        for (std::uint32_t i = 0; i < totalIn; ++i)
            if (!inBound[i]) f.packedStreams.push_back(i);
    } else {
        for (std::uint64_t i = 0; i < numPacked; ++i) {
            TRY_ASSIGN(in, r.number());
            if (in >= totalIn || inBound[in]) return damaged("packed stream index");
            inBound[in] = true;
            f.packedStreams.push_back(static_cast<std::uint32_t>(in));
        }
    }
    if (f.packedStreams.empty()) return damaged("a folder without input");
    return f;
}

// Reads all folders first, then all their unpacked sizes, then optional CRCs. It checks against
// s.packSizes, so readPackInfo must have filled that already.
Status readUnpackInfo(ByteReader& r, StreamsInfo& s) {
    TRY_ASSIGN(id, r.number());
    if (id != kFolder) return damaged("folders expected");
    TRY_ASSIGN(numFolders, r.count(UINT32_MAX));
    TRY_ASSIGN(external, r.byte());
    if (external) return Error("7z: folders stored outside the header are not supported");
    s.folders.reserve(static_cast<size_t>(numFolders));
    std::uint64_t packIndex = 0;
    for (std::uint64_t i = 0; i < numFolders; ++i) {
        TRY_ASSIGN(f, readFolder(r));
        // Folders take packed streams consecutively. If the first uses one and the second four,
        // they start at 0 and 1, and packSizes must hold at least five.
        f.firstPackStream = static_cast<std::uint32_t>(packIndex);
        packIndex += f.packedStreams.size();
        if (packIndex > s.packSizes.size()) return damaged("folders use more packed streams than there are");
        s.folders.push_back(std::move(f));
    }
    TRY_ASSIGN(sizesId, r.number());
    if (sizesId != kCodersUnpackSize) return damaged("unpacked sizes expected");
    // There is one size for every coder output, intermediate ones included, not just for the
    // folder's result.
    for (auto& f : s.folders) {
        std::uint32_t outs = 0;
        for (const auto& c : f.coders) outs += c.numOutStreams;
        f.unpackSizes.resize(outs);
        for (auto& size : f.unpackSizes) {
            TRY_ASSIGN(v, r.number());
            size = v;
        }
        // Called only for its check, and only after unpackSizes is filled, because it walks that
        // vector. Later calls to unpackSize() rely on it having passed.
        auto main = f.mainOutput();
        if (!main) return main.takeError();
    }
    for (;;) {
        TRY_ASSIGN(next, r.number());
        if (next == kEnd) break;
        if (next == kCrc) {
            TRY_ASSIGN(digests, readDigests(r, s.folders.size()));
            // A folder without a defined digest keeps nullopt, which readSubStreamsInfo uses to
            // tell which CRCs are still to come.
            for (size_t i = 0; i < digests.size(); ++i) s.folders[i].crc = digests[i];
        } else {
            TRY(r.skipData());
        }
    }
    return Ok;
}

Status readSubStreamsInfo(ByteReader& r, StreamsInfo& s, std::uint64_t maxEntries) {
    // One substream per folder holds unless kNumUnpackStream says otherwise.
    s.substreamCounts.assign(s.folders.size(), 1);
    std::uint64_t id = 0;
    for (;;) {
        TRY_ASSIGN(next, r.number());
        id = next;
        if (id == kNumUnpackStream) {
            for (auto& n : s.substreamCounts) {
                TRY_ASSIGN(v, r.entryCount(maxEntries));
                n = static_cast<std::uint32_t>(v);
            }
            continue;
        }
        // The id that ends this loop is kept: the code below needs it to know whether sizes
        // follow, and the last loop starts from it.
        if (id == kCrc || id == kSize || id == kEnd) break;
        TRY(r.skipData());
    }
    std::uint64_t total = 0;
    for (auto n : s.substreamCounts) total += n;
    // Each count passed the limit by itself; the sum over all folders must pass it too, before
    // memory is reserved.
    if (total > maxEntries) return tooManyEntries(total, maxEntries);
    s.substreams.clear();
    s.substreams.reserve(static_cast<size_t>(total));
    for (size_t f = 0; f < s.folders.size(); ++f) {
        std::uint32_t n = s.substreamCounts[f];
        if (n == 0) continue;
        std::uint64_t folderSize = s.folders[f].unpackSize(), sum = 0;
        // Only the first n - 1 sizes are stored; the last substream gets the rest of the folder.
        // For a folder of 100 bytes with three substreams and sizes 30 and 50, the third is 20. A
        // folder with one substream stores no size at all, so kSize may then be absent.
        for (std::uint32_t k = 0; k + 1 < n; ++k) {
            if (id != kSize) return damaged("substream sizes missing");
            TRY_ASSIGN(v, r.number());
            TRY(checkedAdd(sum, v));
            s.substreams.push_back({v, std::nullopt});
        }
        // Keeps the subtraction below from wrapping. A sum equal to the folder's size is allowed
        // and gives an empty last substream.
        if (sum > folderSize) return damaged("substreams larger than their folder");
        s.substreams.push_back({folderSize - sum, std::nullopt});
        if (n == 1) s.substreams.back().crc = s.folders[f].crc;
    }
    if (id == kSize) {
        TRY_ASSIGN(next, r.number());
        id = next;
    }
    for (;;) {
        if (id == kEnd) break;
        if (id == kCrc) {
            // Digests for every substream whose CRC the folder does not already give.
            std::uint64_t missing = 0;
            for (size_t f = 0; f < s.folders.size(); ++f) {
                std::uint32_t n = s.substreamCounts[f];
                if (!(n == 1 && s.folders[f].crc)) missing += n;
            }
            TRY_ASSIGN(digests, readDigests(r, missing));
            size_t d = 0, k = 0;
            for (size_t f = 0; f < s.folders.size(); ++f) {
                std::uint32_t n = s.substreamCounts[f];
                if (n == 1 && s.folders[f].crc) {
                    // This substream already has its CRC from the folder, so k moves past it while
                    // d stays, keeping digests and substreams in step. The test must match the one
                    // that computed `missing`.
                    ++k;
                    continue;
                }
                for (std::uint32_t j = 0; j < n; ++j) s.substreams[k++].crc = digests[d++];
            }
        } else {
            TRY(r.skipData());
        }
        TRY_ASSIGN(next, r.number());
        id = next;
    }
    return Ok;
}

// Reads sections until kEnd. Unlike the readers inside each section, it refuses an unknown id.
Result<StreamsInfo> readStreamsInfo(ByteReader& r, std::uint64_t fileSize, std::uint64_t maxEntries) {
    StreamsInfo s;
    bool haveSubstreams = false;
    for (;;) {
        TRY_ASSIGN(id, r.number());
        if (id == kEnd) break;
        if (id == kPackInfo) {
            TRY(readPackInfo(r, s, fileSize));
        } else if (id == kUnpackInfo) {
            TRY(readUnpackInfo(r, s));
        } else if (id == kSubStreamsInfo) {
            TRY(readSubStreamsInfo(r, s, maxEntries));
            haveSubstreams = true;
        } else {
            return damaged("unknown streams property");
        }
    }
    // Without a substreams section every folder is one substream, with the folder's own size and
    // CRC, so later code can use substreams in either case.
    if (!haveSubstreams) {
        s.substreamCounts.assign(s.folders.size(), 1);
        for (const auto& f : s.folders) s.substreams.push_back({f.unpackSize(), f.crc});
    }
    return s;
}

// Times and attributes: "all defined" or a bit vector, an external byte, then
// one value for each defined entry, kept by `keep(file, value)`.
template <size_t Width, class Keep>
Status readDefinedValues(ByteReader& r, size_t files, Keep keep) {
    TRY_ASSIGN(defined, readDefined(r, files));
    TRY_ASSIGN(external, r.byte());
    if (external) return Error("7z: file properties stored outside the header are not supported");
    for (size_t i = 0; i < files; ++i) {
        if (!defined[i]) continue;
        // Width is the stored size in bytes: 4 reads 32-bit values, and the other use here, 8,
        // reads 64-bit ones.
        if constexpr (Width == 4) {
            TRY_ASSIGN(v, r.u32());
            keep(i, v);
        } else {
            TRY_ASSIGN(v, r.u64());
            keep(i, v);
        }
    }
    return Ok;
}

// The names property: one UTF-16LE name after another, each ended by a zero
// unit, decoded into the database's one buffer (sized first, so it is never
// grown by copying).
Status readNames(std::span<const std::uint8_t> names, Database& db) {
    const size_t count = db.files.size();
    // Walks the names, passing each one's index and bytes without the terminator, and returns how
    // many it found. It stops after `count` names, so bytes beyond them are ignored. It runs
    // twice: once to measure, once to store.
    auto eachName = [&](auto&& take) {
        size_t start = 0, file = 0;
        for (size_t i = 0; i + 1 < names.size() && file < count; i += 2) {
            if (names[i] == 0 && names[i + 1] == 0) {
                take(file++, names.subspan(start, i - start));
                start = i + 2;
            }
        }
        return file;
    };
    size_t bytes = 0;
    if (eachName([&](size_t, std::span<const std::uint8_t> name) { bytes += utf8LengthOfUtf16(name); }) != count)
        return damaged("names");
    // The header is at most 64 MiB, so its names are at most 96 MiB as UTF-8.
    if (bytes > UINT32_MAX) return damaged("names");
    db.names.clear();
    db.names.reserve(bytes);
    eachName([&](size_t file, std::span<const std::uint8_t> name) {
        appendUtf8OfUtf16(db.names, name);
        // Only the end is recorded; a name begins where the one before it ends. Names "a" and "bc"
        // give the buffer "abc" with ends 1 and 3.
        db.files[file].nameEnd = static_cast<std::uint32_t>(db.names.size());
    });
    return Ok;
}

// Fills db.files and db.names, then links files to substreams, so db.streams must be set before
// the call.
Status readFilesInfo(ByteReader& r, Database& db, std::uint64_t maxEntries) {
    TRY_ASSIGN(numFiles, r.entryCount(maxEntries));
    const size_t count = static_cast<size_t>(numFiles);
    db.files.assign(count, FileRecord{});
    db.names.clear();
    std::vector<bool> emptyStream(count);
    size_t numEmpty = 0;
    for (;;) {
        TRY_ASSIGN(type, r.number());
        if (type == kEnd) break;
        TRY_ASSIGN(size, r.number());
        TRY_ASSIGN(data, r.take(size));
        // Each property gets its own cursor over its declared size. Bytes left unread in it, or a
        // type that is not handled, cannot shift the position of r, and a bad property cannot read
        // into the next one.
        ByteReader p(data);
        switch (type) {
            case kEmptyStream: {
                TRY_ASSIGN(bits, readBits(p, count));
                emptyStream = std::move(bits);
                // kEmptyFile has one bit for each entry counted here, so its length depends on
                // this property having come first.
                numEmpty = static_cast<size_t>(std::count(emptyStream.begin(), emptyStream.end(), true));
                break;
            }
            case kEmptyFile: {
                // Which of the entries without data are files: not needed, only checked for length.
                TRY_ASSIGN(bits, p.take((numEmpty + 7) / 8));
                (void)bits;
                break;
            }
            case kName: {
                TRY_ASSIGN(external, p.byte());
                if (external) return Error("7z: names stored outside the header are not supported");
                TRY_ASSIGN(names, p.take(p.left()));
                TRY(readNames(names, db));
                break;
            }
            case kMTime:
                TRY(readDefinedValues<8>(p, count, [&](size_t i, std::uint64_t v) {
                    db.files[i].mtime = v;
                    db.files[i].hasMTime = true;
                }));
                break;
            case kWinAttributes:
                TRY(readDefinedValues<4>(p, count, [&](size_t i, std::uint32_t v) {
                    db.files[i].attributes = v;
                    db.files[i].hasAttributes = true;
                }));
                break;
            default:
                break;  // other times, anti items, padding: not used
        }
    }
    // Files with a stream take the substreams in order.
    const size_t streams = db.streams.substreams.size();
    std::uint32_t sub = 0;
    // With empty flags 0, 1, 0, files 0 and 2 get substreams 0 and 1, while file 1 keeps the
    // default `stream`.
    for (size_t i = 0; i < count; ++i) {
        if (emptyStream[i]) continue;
        if (sub >= streams) return damaged("more files than streams");
        db.files[i].stream = sub++;
    }
    return Ok;
}

}  // namespace

// Finds the one output that no bind pair feeds into another coder: the folder's final data. The
// result indexes unpackSizes, which must be filled before the call.
Result<std::uint32_t> Folder::mainOutput() const {
    std::optional<std::uint32_t> found;
    for (std::uint32_t out = 0; out < unpackSizes.size(); ++out) {
        bool bound = false;
        for (const auto& bp : bindPairs) bound = bound || bp.outIndex == out;
        if (!bound) {
            if (found) return damaged("a folder with two outputs");
            found = out;
        }
    }
    if (!found) return damaged("a folder without output");
    return *found;
}

// Gives 0 when there is no single main output, so a caller cannot tell that from an empty folder.
std::uint64_t Folder::unpackSize() const {
    auto main = mainOutput();
    return main && *main < unpackSizes.size() ? unpackSizes[*main] : 0;
}

// Maps a folder-wide output index to its coder. With coders of one and two outputs, output 2 is
// not below 1 but is below 1 + 2, so it belongs to coder 1. An index past the last output gives
// UINT32_MAX.
std::uint32_t Folder::coderOfOutput(std::uint32_t out) const {
    std::uint32_t base = 0;
    for (std::uint32_t c = 0; c < coders.size(); ++c) {
        if (out < base + coders[c].numOutStreams) return c;
        base += coders[c].numOutStreams;
    }
    return UINT32_MAX;
}

// With counts 2 and 3, substream 3 lies in folder 1 behind substream 2, so its offset is that
// one's size. A substream past the end gives a default StreamPlace. Each call scans from the first
// folder, so its cost grows with the archive.
StreamPlace Database::placeOf(std::uint32_t substream) const {
    // The folders' substreams lie one after another; the sizes before this
    // one in its folder give its offset.
    StreamPlace place;
    std::uint32_t first = 0;
    for (std::uint32_t f = 0; f < streams.substreamCounts.size(); ++f) {
        const std::uint32_t n = streams.substreamCounts[f];
        if (substream < first + n) {
            place.folder = f;
            for (std::uint32_t k = first; k < substream; ++k) place.offsetInFolder += streams.substreams[k].size;
            return place;
        }
        first += n;
    }
    return place;
}

Result<StartHeader> parseStartHeader(std::span<const std::uint8_t> h) {
    static const std::uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (h.size() < 32 || std::memcmp(h.data(), kSignature, 6) != 0) return Error("7z: not a 7z archive");
    // Only the first version byte decides; the second appears just in the message.
    if (h[6] != 0) return Error(fmt::format("7z: unsupported format version {}.{}", h[6], h[7]));
    ByteCursor fields(h.subspan(8, 24));
    // The stored CRC at offset 8 covers the 20 bytes from offset 12. Reading it here also moves
    // `fields` on to those bytes, so the reads below must follow in this order.
    if (crc32_gzip_refl(0, h.data() + 12, 20) != fields.u32()) return Error("7z: damaged signature header (CRC)");
    StartHeader s;
    s.nextHeaderOffset = fields.u64();
    s.nextHeaderSize = fields.u64();
    s.nextHeaderCrc = fields.u32();
    return s;
}

// Sets either encodedHeader or database in the result, never both. The optional sections are
// accepted in one fixed order: each step that matches its id reads its section and then the next
// id, and whatever is left at the end must be kEnd.
Result<ParsedHeader> parseHeader(std::span<const std::uint8_t> header, std::uint64_t fileSize,
                                 std::uint64_t maxEntries) {
    ByteReader r(header);
    ParsedHeader out;
    TRY_ASSIGN(id, r.number());
    // An encoded header holds only a streams info saying where the packed header lies and how it
    // is coded; at least one folder is needed to unpack it.
    if (id == kEncodedHeader) {
        TRY_ASSIGN(s, readStreamsInfo(r, fileSize, maxEntries));
        if (s.folders.empty()) return damaged("an encoded header without data");
        out.encodedHeader = std::move(s);
        return out;
    }
    if (id != kHeader) return damaged("unknown header type");
    Database db;
    TRY_ASSIGN(next, r.number());
    id = next;
    if (id == kArchiveProperties) {
        for (;;) {
            TRY_ASSIGN(type, r.number());
            if (type == kEnd) break;
            TRY(r.skipData());
        }
        TRY_ASSIGN(n, r.number());
        id = n;
    }
    if (id == kAdditionalStreamsInfo) {
        // Parsed only to reach the section behind it, as it carries no overall size to skip by.
        TRY_ASSIGN(extra, readStreamsInfo(r, fileSize, maxEntries));
        (void)extra;
        TRY_ASSIGN(n, r.number());
        id = n;
    }
    if (id == kMainStreamsInfo) {
        TRY_ASSIGN(s, readStreamsInfo(r, fileSize, maxEntries));
        // Must be in place before readFilesInfo, which hands out these substreams.
        db.streams = std::move(s);
        TRY_ASSIGN(n, r.number());
        id = n;
    }
    if (id == kFilesInfo) {
        TRY(readFilesInfo(r, db, maxEntries));
        TRY_ASSIGN(n, r.number());
        id = n;
    } else if (!db.streams.substreams.empty()) {
        return damaged("streams without files");
    }
    if (id != kEnd) return damaged("header end expected");
    out.database = std::move(db);
    return out;
}

namespace {

// Each code point of UTF-16LE text; unpaired surrogates become U+FFFD.
template <class Put>
void eachCodePoint(std::span<const std::uint8_t> s, Put put) {
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        std::uint32_t u = s[i] | std::uint32_t(s[i + 1]) << 8;
        // A high surrogate needs a whole low one after it. D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. If the next unit is not a low surrogate, only this one is replaced
        // and the next is decoded by itself. An odd last byte is ignored.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
            std::uint32_t low = s[i + 2] | std::uint32_t(s[i + 3]) << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half; the loop's own step skips the high half.
                i += 2;
                continue;
            }
        }
        put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
}

// These bounds must match the branches of appendUtf8OfUtf16, since readNames reserves its buffer
// and checks the 32-bit range from this length.
size_t utf8Length(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

size_t utf8LengthOfUtf16(std::span<const std::uint8_t> utf16) {
    size_t n = 0;
    eachCodePoint(utf16, [&n](std::uint32_t cp) { n += utf8Length(cp); });
    return n;
}

void appendUtf8OfUtf16(std::string& out, std::span<const std::uint8_t> utf16) {
    eachCodePoint(utf16, [&out](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // The lead byte carries the top bits and each following byte six more: U+20AC becomes
            // E2 82 AC.
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    });
}

std::string utf16ToUtf8(std::span<const std::uint8_t> utf16) {
    std::string out;
    out.reserve(utf8LengthOfUtf16(utf16));
    appendUtf8OfUtf16(out, utf16);
    return out;
}

}  // namespace cratelens::sevenzip
