/*
 * Walks a tar stream forward and turns each entry's header, with the extension records in front of
 * it, into one TarHeader and a run of readable bytes. next() passes whatever is left of the
 * current entry, then reads blocks until one stands for an entry; long names and PAX records met
 * on the way are held back and laid over that header's fields. startEntry() then sets the counters
 * that read(), skipHole() and the following next() share: remaining_ and padding_ count bytes in
 * the stream, while fragment_ and logicalPos_ track the place in an expanded sparse file. Sparse
 * maps come in several encodings but end up in one list, which is checked before any data is
 * served from it.
 */
#include "archive/gzip/tar_reader.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string>

namespace cratelens {

namespace {
constexpr size_t kBlock = 512;
constexpr size_t kBufferSize = 256 * 1024;
// Reads of entry data this large, when nothing is buffered, go straight into the caller's buffer.
constexpr size_t kDirectReadFrom = kBufferSize / 4;
constexpr size_t kChecksumPiece = 16 * 1024;

Error headerError() { return Error("tar: invalid header"); }
Error truncatedError() { return Error("tar: unexpected EOF"); }
Error paxError() { return Error("tar: invalid PAX record"); }

// A view into the block, not a copy, so it changes if the block is read over. The explicit length
// keeps NUL bytes inside the field.
std::string_view field(const char* block, size_t offset, size_t len) { return {block + offset, len}; }

// A NUL-terminated text field.
std::string cString(std::string_view f) {
    auto nul = f.find('\0');
    // Without a NUL, find() gives npos and the whole field is taken, so a name that fills all 100
    // bytes is kept in full.
    return std::string(f.substr(0, nul));
}

bool allZero(const char* block) {
    return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// Bytes from the end of the data to the next block boundary. For 1000 bytes, 1000 % 512 is 488 and
// 24 are missing; for 1024 the inner result is 512, which the outer modulo turns into 0.
std::uint64_t blockPadding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// The stored checksum may be the sum of the bytes taken as unsigned or as
// signed, the checksum field itself counted as spaces.
bool checksumMatches(const char* block) {
    auto stored = parseTarNumber(field(block, 148, 8));
    if (!stored) return false;
    // The two sums part at bytes of 0x80 and above: 0xE9 adds 233 to one and takes 23 from the
    // other.
    std::int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        char c = (i >= 148 && i < 156) ? ' ' : block[i];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return *stored == unsignedSum || *stored == signedSum;
}

// Takes digits alone, to the end of the string; overflow is an error too. from_chars would accept
// a minus sign, so signs are refused first. A result is therefore never negative, and callers cast
// it to unsigned without a check.
Result<std::int64_t> parseDecimal(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty() || s[0] == '-' || s[0] == '+') return paxError();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return paxError();
    return v;
}

// "seconds[.fraction]", possibly negative; seconds rounded down.
Status parsePaxTime(std::string_view s, std::int64_t& secs, std::int32_t& nanos) {
    // The sign is remembered apart from the number, because "-0.5" has a whole part of 0 that
    // could not carry it.
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    std::string_view whole = s, frac;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        whole = s.substr(0, dot);
        frac = s.substr(dot + 1);
    }
    if (whole.empty()) return paxError();
    auto w = parseDecimal(whole);
    if (!w) return w.takeError();
    std::int32_t n = 0;
    int digits = 0;
    for (char c : frac) {
        if (c < '0' || c > '9') return paxError();
        // Digits after the ninth are still checked but add nothing, which keeps n below one
        // billion.
        if (digits < 9) n = n * 10 + (c - '0'), ++digits;
    }
    // Scales a short fraction to nanoseconds: "5" becomes 500000000.
    for (; digits < 9; ++digits) n *= 10;
    secs = negative ? -*w : *w;
    nanos = n;
    // nanos counts forward from secs, so a negative fraction borrows a second: "-1.25" gives -1
    // and 250000000, then -2 and 750000000. The whole part is at most INT64_MAX, so its negative
    // less one still fits.
    if (negative && n > 0) {
        secs -= 1;
        nanos = 1000000000 - n;
    }
    return Ok;
}

// Records of the form "LENGTH KEY=VALUE\n", later ones overriding earlier ones.
Status parsePaxRecords(std::string_view data, std::map<std::string, std::string>& out) {
    while (!data.empty()) {
        auto space = data.find(' ');
        // Twenty digits are enough for the largest 64-bit value.
        if (space == std::string_view::npos || space == 0 || space > 20) return paxError();
        std::uint64_t len = 0;
        auto [p, ec] = std::from_chars(data.data(), data.data() + space, len);
        if (ec != std::errc() || p != data.data() + space) return paxError();
        // The first test keeps len - space - 2 below from wrapping around; the second must come
        // before data[len - 1] is looked at.
        if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return paxError();
        std::string_view record = data.substr(space + 1, len - space - 2);
        // The first '=' divides the record, so a value may contain more of them.
        auto eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0) return paxError();
        std::string key(record.substr(0, eq)), value(record.substr(eq + 1));
        data.remove_prefix(len);
        if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
            // The oldest PAX sparse form repeats these two; they make one map.
            std::string& map = out["GNU.sparse.map"];
            // Offsets and lengths are joined in the order they arrive: 0, 512, 4096 and 100 become
            // "0,512,4096,100", the form parseSparseList() reads.
            map += (map.empty() ? "" : ",") + value;
            continue;
        }
        out[std::move(key)] = std::move(value);
    }
    return Ok;
}

// "offset,length,offset,length,..." as in the GNU.sparse.map record.
Status parseSparseList(std::string_view s, std::vector<std::uint64_t>& out) {
    while (!s.empty()) {
        auto comma = s.find(',');
        auto v = parseDecimal(s.substr(0, comma));
        if (!v) return Error("tar: invalid sparse map");
        out.push_back(static_cast<std::uint64_t>(*v));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
        // A trailing comma is refused here; otherwise the loop would end and "0,512," would pass
        // as "0,512".
        if (s.empty()) return Error("tar: invalid sparse map");
    }
    return Ok;
}

// Entries of these types have no data blocks, whatever their size field says, so next() looks for
// the following header directly behind them.
bool isHeaderOnlyType(char t) { return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6'; }
// GNU long names and links, PAX extended headers.
bool isExtendedRecord(char t) { return t == 'L' || t == 'K' || t == 'x' || t == 'X'; }

bool isGnuHeader(const char* block) {
    // The second literal holds a NUL, so its length is given; otherwise the comparison would stop
    // at the space.
    return field(block, 257, 6) == "ustar " && field(block, 263, 2) == std::string_view(" \0", 2);
}

// The name, with the ustar prefix (a shorter one in star's form) in front.
std::string headerName(const char* block) {
    std::string name = cString(field(block, 0, 100));
    // The prefix is taken under the POSIX magic alone, since GNU headers use those bytes for other
    // fields. With prefix "usr/share" and name "doc/a.txt" the result is "usr/share/doc/a.txt".
    if (field(block, 257, 6) == std::string_view("ustar\0", 6)) {
        const bool star = field(block, 508, 4) == std::string_view("tar\0", 4);
        std::string prefix = cString(field(block, 345, star ? 131 : 155));
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    return name;
}

// The fields of an entry's own header block; `size` is its size field.
Status parseHeaderFields(const char* block, std::int64_t size, TarHeader& h) {
    h.name = headerName(block);
    h.linkname = cString(field(block, 157, 100));
    h.typeflag = block[156];
    h.size = size;
    auto mtime = parseTarNumber(field(block, 136, 12));
    if (!mtime) return mtime.takeError();
    h.mtime = *mtime;
    // A header whose mode field is damaged is refused like any damaged header.
    auto mode = parseTarNumber(field(block, 100, 8));
    if (!mode) return mode.takeError();
    // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
    // becomes 0644.
    h.mode = static_cast<std::uint32_t>(*mode) & 07777;
    return Ok;
}
}  // namespace

// Reads either of two encodings: binary when the top bit of the first byte is set, otherwise octal
// text padded with spaces or NULs. Can return a negative number from the binary form, so callers
// that need a size must check the sign.
Result<std::int64_t> parseTarNumber(std::string_view f) {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        // Base-256, two's complement when the second-highest bit is set.
        const unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0;
        std::uint64_t x = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
            if (i == 0) c &= 0x7f;
            // The shift below would push a used top byte out. Leading zero bytes pass, so a
            // twelve-byte field is fine as long as its value fits.
            if (x >> 56) return Error("tar: numeric field out of range");
            x = x << 8 | c;
        }
        if (x >> 63) return Error("tar: numeric field out of range");
        return inv ? static_cast<std::int64_t>(~x) : static_cast<std::int64_t>(x);
    }
    // Padding is trimmed at both ends, but a space or NUL between digits is an error. A field of
    // nothing but padding counts as 0.
    size_t b = 0, e = f.size();
    while (b < e && (f[b] == ' ' || f[b] == '\0')) ++b;
    while (e > b && (f[e - 1] == ' ' || f[e - 1] == '\0')) --e;
    std::int64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (f[i] < '0' || f[i] > '7') return headerError();
        // At the limit, v is 2^60 - 1, and v * 8 + 7 is exactly INT64_MAX.
        if (v > (INT64_MAX >> 3)) return Error("tar: numeric field out of range");
        v = v * 8 + (f[i] - '0');
    }
    return v;
}

TarReader::TarReader(Reader& source) : source_(source, kBufferSize, kDirectReadFrom) {}

// The source may stop short of n without an error of its own; here that counts as a truncated
// archive.
Status TarReader::skip(std::uint64_t n) {
    auto done = source_.skip(n);
    if (!done) return done.takeError();
    if (*done < n) return truncatedError();
    return Ok;
}

Result<std::string> TarReader::readRecord(std::uint64_t size) {
    // The size comes from the archive, so it is checked before it decides how much memory is
    // allocated.
    if (size > kMaxTarRecordBytes) return Error("tar: extended header too large");
    std::string data(static_cast<size_t>(size), '\0');
    auto got = source_.readFull({data.data(), data.size()});
    if (!got) return got.takeError();
    if (*got < data.size()) return truncatedError();
    // Passing the padding leaves the stream at the next header block, where the loop in next()
    // continues.
    if (auto err = skip(blockPadding(size))) return *err;
    return data;
}

// Records that wait for the entry they describe: GNU long names and links,
// and the PAX extended header's records.
struct TarReader::PendingRecords {
    std::map<std::string, std::string> pax;
    std::string longName, longLink;
    // Set for any extended record, even one with no content, so that an archive ending before the
    // described entry is reported as truncated.
    bool any = false;
};

// Returns true with header_ filled in, or false at the end of the archive. Unread data of the
// previous entry needs no handling by the caller.
Result<bool> TarReader::next() {
    passedCrc_.reset();
    // readStored() has already added the bytes the caller read to crc_, so only the rest is added
    // here and the result covers the entry's whole data. If all was read, the loop does not run.
    if (checksumming_ && crcWhole_) {
        // Checksummed where they lie in the buffer, in pieces small enough
        // that keeping a piece whole seldom moves much.
        while (remaining_ > 0) {
            auto piece = source_.take(static_cast<size_t>(std::min<std::uint64_t>(remaining_, kChecksumPiece)));
            if (!piece) return piece.takeError();
            if (piece->empty()) return truncatedError();
            crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(piece->data()), piece->size());
            remaining_ -= piece->size();
        }
        passedCrc_ = crc_;
    }
    // Cleared because a global record or the end of the archive does not set it again, and the
    // next call would otherwise publish a stale checksum.
    crcWhole_ = false;
    if (auto err = skip(remaining_ + padding_)) return *err;
    remaining_ = padding_ = 0;
    header_ = TarHeader{};
    // Taken before any extension records, so it marks the first block that belongs to the entry,
    // which need not be its own header.
    headerOffset_ = source_.position();

    PendingRecords pending;
    char block[kBlock];
    for (;;) {
        auto more = readHeaderBlock(block, pending.any);
        if (!more) return more.takeError();
        if (!*more) return false;
        const char type = block[156];
        auto size = parseTarNumber(field(block, 124, 12));
        if (!size) return size.takeError();
        // The binary form can hold a negative size, which the cast below would turn into a huge
        // one.
        if (*size < 0) return headerError();
        const auto stored = static_cast<std::uint64_t>(*size);
        if (isExtendedRecord(type)) {
            if (auto err = readExtendedRecord(type, stored, pending)) return *err;
            continue;
        }
        if (type == 'g') {
            startGlobalRecord(block, stored);
            return true;
        }
        TarHeader h;
        if (auto err = parseHeaderFields(block, *size, h)) return *err;
        // dataSize is what lies in the stream, h.size what the entry reports. A hard link with
        // 1000 in its size field keeps h.size at 1000 but has no data to pass.
        std::uint64_t dataSize = isHeaderOnlyType(type) ? 0 : stored;
        std::vector<Fragment> sparse;
        // Extension blocks are read over `block`, so parseHeaderFields() has to have taken its
        // fields before this.
        if (type == 'S' && isGnuHeader(block))
            if (auto err = readOldGnuSparse(block, h, sparse)) return *err;
        // The order decides which value wins: PAX records replace header fields, then the sparse
        // records replace those. With size=1536 and GNU.sparse.realsize=1048576, dataSize is 1536
        // and h.size ends as 1048576.
        if (auto err = mergePendingRecords(pending, h, dataSize)) return *err;
        bool mapInData = false;
        if (auto err = readPaxSparse(pending.pax, h, sparse, mapInData)) return *err;
        // Old headers leave the type empty and mark a directory by a trailing slash. This waits
        // for the merge because the final name decides.
        if (h.typeflag == '\0') h.typeflag = (!h.name.empty() && h.name.back() == '/') ? '5' : '0';
        if (auto err = startEntry(std::move(h), dataSize, std::move(sparse), mapInData)) return *err;
        return true;
    }
}

Result<bool> TarReader::readHeaderBlock(char* block, bool recordsPending) {
    auto got = source_.readFull({block, kBlock});
    if (!got) return got.takeError();
    // A stream that stops at a block boundary without closing zero blocks is accepted as ended.
    // With records pending, zero bytes fall through to the truncation error.
    if (*got == 0 && !recordsPending) return false;
    if (*got < kBlock) return truncatedError();
    if (allZero(block)) {
        // The end of the archive: two zero blocks, or one at the end of the stream.
        got = source_.readFull({block, kBlock});
        if (!got) return got.takeError();
        if (*got == 0 || (*got == kBlock && allZero(block))) {
            if (recordsPending) return truncatedError();
            return false;
        }
        if (*got < kBlock) return truncatedError();
        // A single zero block with more data behind it is not an end mark.
        return headerError();
    }
    // Checked before next() uses any field of the block.
    if (!checksumMatches(block)) return headerError();
    return true;
}

Status TarReader::readExtendedRecord(char type, std::uint64_t size, PendingRecords& pending) {
    auto rec = readRecord(size);
    if (!rec) return rec.takeError();
    pending.any = true;
    // cString() drops the closing NUL that is counted in the record's size. Long names are kept
    // apart from the PAX records, so a later PAX header does not discard them.
    if (type == 'L' || type == 'K') {
        (type == 'L' ? pending.longName : pending.longLink) = cString(*rec);
        return Ok;
    }
    // A later extended header replaces an earlier one, so that a run of them
    // holds no more than one record's worth in memory.
    pending.pax.clear();
    return parsePaxRecords(*rec, pending.pax);
}

void TarReader::startGlobalRecord(const char* block, std::uint64_t size) {
    // A global record stands as an entry of its own: its name, no size, no time.
    header_.name = headerName(block);
    header_.typeflag = 'g';
    header_.size = 0;
    header_.hasTime = false;
    // The record's content is left unread and counted as padding, so read() finds no data and the
    // following next() passes it. For 100 bytes that is 100 + 412 = 512.
    padding_ = size + blockPadding(size);
}

Status TarReader::readOldGnuSparse(char* block, TarHeader& h, std::vector<Fragment>& map) {
    // The real size is in the header; extension blocks of the sparse map come
    // before the data.
    auto real = parseTarNumber(field(block, 483, 12));
    if (!real) return real.takeError();
    if (*real < 0) return headerError();
    h.size = *real;
    h.sparse = true;
    // Each slot is 24 bytes, an offset and a length of 12 each, and a slot that begins with NUL
    // ends the list. The header's four slots run from 386 to 481 with the continuation flag at
    // 482; an extension block's 21 slots fill 504 bytes, with the flag right after.
    auto addEntries = [&](size_t at, int count) -> Status {
        for (int i = 0; i < count; ++i, at += 24) {
            if (block[at] == 0) break;
            auto off = parseTarNumber(field(block, at, 12));
            if (!off) return off.takeError();
            auto len = parseTarNumber(field(block, at + 12, 12));
            if (!len) return len.takeError();
            if (*off < 0 || *len < 0) return Error("tar: invalid sparse map");
            map.push_back({static_cast<std::uint64_t>(*off), static_cast<std::uint64_t>(*len)});
        }
        return Ok;
    };
    if (auto err = addEntries(386, 4)) return err;
    bool extended = block[482] != 0;
    while (extended) {
        auto ext = source_.readFull({block, kBlock});
        if (!ext) return ext.takeError();
        if (*ext < kBlock) return truncatedError();
        // The archive decides how many extension blocks follow, so the growth of the map is
        // capped.
        if (map.size() * sizeof(Fragment) > kMaxTarRecordBytes) return Error("tar: sparse map too large");
        if (auto err = addEntries(0, 21)) return err;
        extended = block[504] != 0;
    }
    return Ok;
}

// Long names are applied first, so a PAX path or linkpath wins over them. The strings are moved
// out, which leaves `pending` fit for one merge.
Status TarReader::mergePendingRecords(PendingRecords& pending, TarHeader& h, std::uint64_t& dataSize) {
    if (!pending.longName.empty()) h.name = std::move(pending.longName);
    if (!pending.longLink.empty()) h.linkname = std::move(pending.longLink);
    for (const auto& [key, value] : pending.pax) {
        if (value.empty()) continue;  // an empty record undoes the keyword
        if (key == "path") {
            h.name = value;
        } else if (key == "linkpath") {
            h.linkname = value;
        } else if (key == "size") {
            auto v = parseDecimal(value);
            if (!v) return v.takeError();
            h.size = *v;
            // The data length must follow the PAX size too, or next() would look for the following
            // header in the wrong place. Types without data stay at 0.
            if (!isHeaderOnlyType(h.typeflag)) dataSize = static_cast<std::uint64_t>(*v);
        } else if (key == "mtime") {
            if (auto err = parsePaxTime(value, h.mtime, h.mtimeNanos)) return err;
        }
    }
    return Ok;
}

Status TarReader::readPaxSparse(const std::map<std::string, std::string>& pax, TarHeader& h,
                                std::vector<Fragment>& map, bool& mapInData) {
    // GNU sparse files in PAX form: the real name and size are records of their own.
    if (!pax.count("GNU.sparse.major") && !pax.count("GNU.sparse.map") && !pax.count("GNU.sparse.numblocks") &&
        !pax.count("GNU.sparse.realsize"))
        return Ok;
    h.sparse = true;
    if (auto it = pax.find("GNU.sparse.major"); it != pax.end() && it->second == "1") {
        // The map stands at the front of the entry's data and can be read once startEntry() has
        // set the counters.
        mapInData = true;
    } else if (auto it = pax.find("GNU.sparse.map"); it != pax.end()) {
        std::vector<std::uint64_t> nums;
        if (auto err = parseSparseList(it->second, nums)) return err;
        // Numbers pair up as offset and length: "0,512,4096,100" makes {0,512} and {4096,100}.
        if (nums.size() % 2) return Error("tar: invalid sparse map");
        for (size_t i = 0; i < nums.size(); i += 2) map.push_back({nums[i], nums[i + 1]});
    }
    if (auto it = pax.find("GNU.sparse.name"); it != pax.end() && !it->second.empty()) h.name = it->second;
    // The first key present wins. With neither, h.size keeps the value from the header or the PAX
    // size record.
    for (const char* key : {"GNU.sparse.realsize", "GNU.sparse.size"}) {
        if (auto it = pax.find(key); it != pax.end()) {
            auto v = parseDecimal(it->second);
            if (!v) return v.takeError();
            h.size = *v;
            break;
        }
    }
    return Ok;
}

Status TarReader::startEntry(TarHeader h, std::uint64_t dataSize, std::vector<Fragment> sparse, bool mapInData) {
    header_ = std::move(h);
    // For an entry whose map lies in its data, this is the start of the map, not of the file's
    // content.
    dataOffset_ = source_.position();
    remaining_ = dataSize;
    padding_ = blockPadding(dataSize);
    sparseMap_ = std::move(sparse);
    fragment_ = 0;
    logicalPos_ = 0;
    crc_ = 0;
    // Sparse entries are left out because their stored bytes are not the content that read()
    // returns.
    crcWhole_ = checksumming_ && !header_.sparse;
    if (!header_.sparse) return Ok;
    // The map is read before the check, so that checkSparseMap() compares the fragments with the
    // data left after it.
    if (mapInData)
        if (auto err = readSparseMapFromData()) return err;
    return checkSparseMap();
}

Status TarReader::readSparseMapFromData() {
    // Decimal lines: the number of fragments, then an offset and a length for
    // each; the map fills whole blocks, counted in the stored data.
    std::vector<std::uint64_t> nums;
    std::string line;
    std::uint64_t used = 0;
    std::uint64_t want = 1;
    while (nums.size() < want) {
        char ch = 0;
        // Reading through readStored() keeps remaining_ in step with the map's bytes.
        auto n = readStored({&ch, 1});
        if (!n) return n.takeError();
        if (*n == 0) return truncatedError();
        if (++used > kMaxTarRecordBytes) return Error("tar: sparse map too large");
        if (ch != '\n') {
            line.push_back(ch);
            continue;
        }
        auto v = parseDecimal(line);
        if (!v) return Error("tar: invalid sparse map");
        line.clear();
        nums.push_back(static_cast<std::uint64_t>(*v));
        if (nums.size() == 1) {
            if (nums[0] > kMaxTarRecordBytes) return Error("tar: sparse map too large");
            // The limit above keeps this from overflowing. For "2\n0\n512\n4096\n100\n" the first
            // line raises `want` from 1 to 5; the text is 17 bytes long and 495 bytes of padding
            // follow.
            want = 1 + 2 * nums[0];
        }
    }
    for (size_t i = 1; i < nums.size(); i += 2) sparseMap_.push_back({nums[i], nums[i + 1]});
    const std::uint64_t pad = blockPadding(used);
    if (pad > remaining_) return truncatedError();
    std::string skipBuf(static_cast<size_t>(pad), '\0');
    // readStored() may return less than asked, hence the loop. skip() would pass the bytes without
    // taking them off remaining_.
    for (std::uint64_t left = pad; left > 0;) {
        auto n = readStored({skipBuf.data(), static_cast<size_t>(left)});
        if (!n) return n.takeError();
        if (*n == 0) return truncatedError();
        left -= *n;
    }
    return Ok;
}

Status TarReader::checkSparseMap() {
    // Fragments in order, apart, inside the file, and no more data than is stored.
    const auto realSize = static_cast<std::uint64_t>(header_.size);
    std::uint64_t end = 0, stored = 0;
    for (const auto& f : sparseMap_) {
        // The length is compared with the room left after the offset, so no sum can wrap. In a
        // file of 5000 bytes a fragment at 4096 may have up to 904. readSparse() and skipHole()
        // add offset and length without checks and rely on this.
        if (f.offset < end || f.offset > realSize || f.length > realSize - f.offset)
            return Error("tar: invalid sparse map");
        end = f.offset + f.length;
        stored += f.length;
    }
    // Surplus stored data is allowed; the following next() passes it.
    if (stored > remaining_) return Error("tar: invalid sparse map");
    return Ok;
}

// May return fewer bytes than asked for; 0 means the end of the entry or an empty `out`.
Result<size_t> TarReader::read(std::span<char> out) {
    if (header_.sparse) return readSparse(out);
    return readStored(out);
}

// One call serves part of a fragment or part of a hole, not both. With fragments {0,512} and
// {4096,100} in a file of 5000 bytes, a large buffer gets at most 512, then 3584 zeros, at most
// 100, then 804 zeros.
Result<size_t> TarReader::readSparse(std::span<char> out) {
    const auto realSize = static_cast<std::uint64_t>(header_.size);
    while (fragment_ < sparseMap_.size() && logicalPos_ >= sparseMap_[fragment_].offset + sparseMap_[fragment_].length)
        ++fragment_;
    if (logicalPos_ >= realSize || out.empty()) return size_t{0};
    if (fragment_ < sparseMap_.size() && logicalPos_ >= sparseMap_[fragment_].offset) {
        const Fragment& f = sparseMap_[fragment_];
        auto want = static_cast<size_t>(std::min<std::uint64_t>(out.size(), f.offset + f.length - logicalPos_));
        auto n = readStored(out.first(want));
        if (!n) return n.takeError();
        // Stored data running out inside a fragment must be an error, since a return of 0 would
        // look like the end of the file.
        if (*n == 0) return truncatedError();
        logicalPos_ += *n;
        return *n;
    }
    // A hole up to the next fragment, or to the end of the file.
    const std::uint64_t holeEnd = fragment_ < sparseMap_.size() ? sparseMap_[fragment_].offset : realSize;
    auto n = static_cast<size_t>(std::min<std::uint64_t>(out.size(), holeEnd - logicalPos_));
    std::memset(out.data(), 0, n);
    logicalPos_ += n;
    return n;
}

// Moves over zeros without writing them anywhere. It shares its position with read(), so calls to
// the two can be mixed, and it takes nothing from the source. A return of 0 may mean data comes
// next, the file has ended or the entry is not sparse; read() tells these apart.
std::uint64_t TarReader::skipHole(std::uint64_t max) {
    if (!header_.sparse) return 0;
    const auto realSize = static_cast<std::uint64_t>(header_.size);
    while (fragment_ < sparseMap_.size() && logicalPos_ >= sparseMap_[fragment_].offset + sparseMap_[fragment_].length)
        ++fragment_;
    if (logicalPos_ >= realSize) return 0;
    if (fragment_ < sparseMap_.size() && logicalPos_ >= sparseMap_[fragment_].offset) return 0;  // in data
    const std::uint64_t holeEnd = fragment_ < sparseMap_.size() ? sparseMap_[fragment_].offset : realSize;
    const std::uint64_t n = std::min(max, holeEnd - logicalPos_);
    logicalPos_ += n;
    return n;
}

Result<size_t> TarReader::readStored(std::span<char> out) {
    if (remaining_ == 0 || out.empty()) return size_t{0};
    // The limit keeps padding and the following header out of the caller's buffer.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    auto n = source_.read(out.first(want));
    if (!n) return n.takeError();
    // The entry still has bytes to come, so an empty read means the stream was cut off.
    if (*n == 0) return truncatedError();
    remaining_ -= *n;
    // Covers just the bytes delivered, in stream order, so next() can carry on from the same
    // value.
    if (crcWhole_) crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(out.data()), *n);
    return *n;
}

}  // namespace cratelens
