/*
 * Builds RAR 5 archives as byte strings. A body made of variable-length integers and fixed fields
 * gets its size and CRC-32 in front, and entry data follow outside that checksum. The archive,
 * offset and volume functions share the same block builders, and the CRC-32 helper here also
 * serves the RAR 4 writer.
 */
#include "support/rar5_writer.hpp"

#include <isa-l/crc.h>

namespace cratelens::testing {

namespace {

// Seven bits go in each byte, lowest first, with the top bit set while more follow: 300 is ac 02.
// Zero still takes one byte, which is why the test comes last.
void putVint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A block: CRC-32, header size, then `body` (type, flags, fields), then data.
std::string block(const std::string& body, const std::string& data = {}) {
    std::string sized;
    // The size counts `body` alone, and the CRC covers size and body but not the data. An end
    // block has a body of 3 bytes and is 4 + 1 + 3 = 8 bytes long.
    putVint(sized, body.size());
    sized += body;
    std::string out;
    put(out, crc32Of(sized), 4);
    out += sized;
    out += data;
    return out;
}

// The record's size counts type and fields but not itself: type 3 with five bytes of fields is
// stored with size 6.
std::string extraRecord(std::uint64_t type, const std::string& fields) {
    std::string rec;
    putVint(rec, type);
    rec += fields;
    std::string out;
    putVint(out, rec.size());
    return out + rec;
}

// One file header with `part` of the entry's data; `split` holds the block's
// split flags (0x08 a part before, 0x10 a part after).
std::string fileBlock(const Rar5Entry& e, const std::string& part, std::uint64_t split, std::uint32_t crc) {
    const bool hasData = !e.isDir;
    std::string extra;
    if (e.encrypted) {
        std::string f;
        putVint(f, 0);  // version
        putVint(f, 0);  // flags
        f.push_back(15);
        f += std::string(32, 'k');  // salt and IV
        extra += extraRecord(1, f);
    }
    if (e.fileTime || e.extraUnixTime) {
        std::string f;
        // A FILETIME takes 8 bytes and Unix seconds take 4, and bit 0 tells which. When the entry
        // sets both, the FILETIME is used.
        putVint(f, e.fileTime ? 0x2 : 0x3);
        if (e.fileTime) put(f, *e.fileTime, 8);
        else put(f, *e.extraUnixTime, 4);
        extra += extraRecord(3, f);
    }
    if (e.linkTarget) {
        std::string f;
        putVint(f, 1);  // Unix symbolic link
        putVint(f, 0);
        putVint(f, e.linkTarget->size());
        f += *e.linkTarget;
        extra += extraRecord(5, f);
    }
    // These flags announce the two size fields below, so both must follow the same conditions. An
    // empty file still has a data size, of 0; a directory has none.
    std::uint64_t headFlags = split | (hasData ? 0x02 : 0) | (extra.empty() ? 0 : 0x01);
    std::string body;
    putVint(body, 2);  // file header
    putVint(body, headFlags);
    if (!extra.empty()) putVint(body, extra.size());
    if (hasData) putVint(body, part.size());
    std::uint64_t fileFlags = 0;
    if (e.isDir) fileFlags |= 0x01;
    if (e.mtime) fileFlags |= 0x02;
    if (hasData && e.hasCrc) fileFlags |= 0x04;
    if (e.sizeUnknown) fileFlags |= 0x08;
    putVint(body, fileFlags);
    // Every part of a split entry repeats the whole size here. An unknown size only sets the flag;
    // the field is still written.
    putVint(body, hasData ? e.data.size() : 0);
    putVint(body, e.attributes);
    if (e.mtime) put(body, *e.mtime, 4);
    if (hasData && e.hasCrc) put(body, crc, 4);
    putVint(body, e.compression);
    putVint(body, e.hostOs);
    putVint(body, e.name.size());
    body += e.name;
    body += extra;
    return block(body, hasData ? part : std::string());
}

std::string mainBlock(std::uint64_t archiveFlags = 0, std::uint64_t volumeNumber = 0) {
    std::string body;
    putVint(body, 1);
    putVint(body, 0);
    putVint(body, archiveFlags);
    if (archiveFlags & 0x02) putVint(body, volumeNumber);
    return block(body);
}

std::string endBlock(bool more = false) {
    std::string body;
    putVint(body, 5);
    putVint(body, 0);
    putVint(body, more ? 1 : 0);
    return block(body);
}

// Laid out like a file header, but with type 3 and the name CMT. File flag 0x04 announces the
// CRC-32, and no time field is written.
std::string serviceBlock() {
    const std::string data = "a comment";
    std::string body;
    putVint(body, 3);
    putVint(body, 0x02);
    putVint(body, data.size());
    putVint(body, 0x04);
    putVint(body, data.size());
    putVint(body, 0);
    put(body, crc32Of(data), 4);
    putVint(body, 0);
    putVint(body, 1);
    putVint(body, 3);
    body += "CMT";
    return block(body, data);
}

std::string encryptionBlock() {
    std::string body;
    putVint(body, 4);
    putVint(body, 0);
    putVint(body, 0);  // version
    putVint(body, 0);  // flags
    body.push_back(15);
    body += std::string(16, 's');
    return block(body);
}

std::uint32_t crcOf(const Rar5Entry& e) { return e.storedCrc.value_or(crc32Of(e.data)); }

// The explicit length keeps the zero byte at the end.
const std::string kSignature("Rar!\x1a\x07\x01\x00", 8);

}  // namespace

std::uint32_t crc32Of(std::string_view data) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string rar5Archive(const std::vector<Rar5Entry>& entries, const Rar5Options& options) {
    std::string out = kSignature;
    if (options.encryptedHeaders) out += encryptionBlock();
    out += mainBlock();
    if (options.serviceBlock) out += serviceBlock();
    for (const auto& e : entries) out += fileBlock(e, e.data, 0, crcOf(e));
    return out + endBlock();
}

// Holds for archives made with default options; a service or encryption block would shift what
// follows it.
std::vector<size_t> rar5BlockOffsets(const std::vector<Rar5Entry>& entries) {
    std::vector<size_t> offsets;
    size_t pos = kSignature.size();
    offsets.push_back(pos);
    pos += mainBlock().size();
    for (const auto& e : entries) {
        offsets.push_back(pos);
        pos += fileBlock(e, e.data, 0, crcOf(e)).size();
    }
    offsets.push_back(pos);
    return offsets;
}

std::vector<std::string> rar5Volumes(const std::vector<Rar5Entry>& entries, size_t dataPerVolume) {
    std::vector<std::string> volumes;
    auto startVolume = [&] {
        const size_t n = volumes.size();
        // The first volume's flags leave out 0x02, so mainBlock writes no number; the second gets
        // 0x03 and number 1.
        volumes.push_back(kSignature + mainBlock(n == 0 ? 0x01 : 0x03, n));
    };
    startVolume();
    size_t room = dataPerVolume;
    for (const auto& e : entries) {
        const std::string data = e.isDir ? std::string() : e.data;
        size_t done = 0;
        // Runs once even without data, so directories and empty files get their header.
        // `dataPerVolume` must be above 0 for the loop to end.
        do {
            if (room == 0 && done < data.size()) {
                volumes.back() += endBlock(true);
                startVolume();
                room = dataPerVolume;
            }
            const size_t n = std::min(room, data.size() - done);
            const std::string part = data.substr(done, n);
            const bool before = done > 0;
            done += n;
            room -= n;
            const bool after = done < data.size();
            // Parts before the last carry their own CRC-32, the last the whole entry's.
            volumes.back() += fileBlock(e, part, (before ? 0x08 : 0) | (after ? 0x10 : 0),
                                        after ? crc32Of(part) : crcOf(e));
        } while (done < data.size());
    }
    volumes.back() += endBlock(false);
    return volumes;
}

}  // namespace cratelens::testing
