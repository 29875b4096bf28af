/*
 * Builds RAR 4 archives as byte strings held in memory. One helper frames each block with its
 * checksum and size, and the file header builder adds the entry's data behind its block. The
 * archive, offset and volume functions all call these same builders, so the offsets match an
 * archive written with the same entries and options.
 */
#include "support/rar4_writer.hpp"

#include "support/rar5_writer.hpp"

namespace cratelens::testing {

namespace {

constexpr std::uint16_t kLongBlock = 0x8000, kSplitBefore = 0x01, kSplitAfter = 0x02, kPassword = 0x04,
                        kDirectory = 0xe0, kLarge = 0x100, kUnicode = 0x200, kSalt = 0x400, kExtTime = 0x1000;

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// type, flags, then `rest`; the size and CRC16 are put in front.
std::string block(std::uint8_t type, std::uint16_t flags, const std::string& rest) {
    std::string body;
    put(body, type, 1);
    put(body, flags, 2);
    // Seven bytes come before `rest`: CRC16 (2), type (1), flags (2) and this size (2). Entry data
    // are not counted, as fileBlock appends them after the framed block.
    put(body, 7 + rest.size(), 2);
    body += rest;
    std::string out;
    put(out, crc32Of(body) & 0xffff, 2);
    return out + body;
}

// Takes valid UTF-8 and does no checking. A code point past 0xffff becomes a surrogate pair:
// 0x1f600 less 0x10000 is 0xf600, giving d83d and de00.
std::vector<std::uint16_t> utf16(const std::string& s) {
    std::vector<std::uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xe0) cp = c & 0x1f, n = 2;
        else if (c < 0xf0) cp = c & 0x0f, n = 3;
        else cp = c & 0x07, n = 4;
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

// The packed Unicode form that follows the OEM name and its zero byte: the
// most common high byte, then two-bit codes in groups of four. Runs that equal
// the OEM name are copied from it, the rest written as one byte (high byte 0),
// one byte with the common high byte, or a whole 16-bit unit.
std::string packUnicode(const std::string& oem, const std::vector<std::uint16_t>& units) {
    unsigned high = 0;
    for (auto u : units)
        if (u >= 0x100) {
            high = u >> 8;
            break;
        }
    std::string out;
    out.push_back(static_cast<char>(high));
    std::vector<std::pair<int, std::string>> ops;  // code, bytes
    for (size_t i = 0; i < units.size();) {
        // A run stops at 129 because its length is stored as run - 2, which then stays below 0x80.
        // For "ab密" with the OEM name "ab?", the high byte is 5b, the run of two is code 3 with
        // byte 00, and 密 (5bc6) is code 1 with byte c6.
        size_t run = 0;
        while (i + run < units.size() && i + run < oem.size() && run < 129 &&
               units[i + run] == static_cast<unsigned char>(oem[i + run]))
            ++run;
        if (run >= 2) {
            ops.push_back({3, std::string(1, static_cast<char>(run - 2))});
            i += run;
            continue;
        }
        const auto u = units[i++];
        if (u < 0x100) ops.push_back({0, std::string(1, static_cast<char>(u))});
        else if ((u >> 8) == high) ops.push_back({1, std::string(1, static_cast<char>(u & 0xff))});
        else ops.push_back({2, std::string{static_cast<char>(u & 0xff), static_cast<char>(u >> 8)}});
    }
    for (size_t i = 0; i < ops.size(); i += 4) {
        unsigned flags = 0;
        // The first code sits in the top two bits and absent ones are 0, so codes 3 and 1 give d0,
        // and the whole form of that example is 5b d0 00 c6.
        for (size_t k = 0; k < 4; ++k) flags |= (i + k < ops.size() ? ops[i + k].first : 0) << (6 - 2 * k);
        out.push_back(static_cast<char>(flags));
        for (size_t k = 0; k < 4 && i + k < ops.size(); ++k) out += ops[i + k].second;
    }
    return out;
}

// One file header and its data. `unpacked` and `crc` describe the whole entry,
// `part` is the data stored here, `splitFlags` says where the part lies.
std::string fileBlock(const Rar4Entry& e, const std::string& part, std::uint16_t splitFlags, std::uint32_t crc) {
    // Each optional field written below needs its flag set here under the same condition, since a
    // reader finds the fields by the flags.
    std::uint16_t flags = kLongBlock | e.extraFlags | splitFlags;
    if (e.isDir) flags |= kDirectory;
    if (e.large) flags |= kLarge;
    if (e.encrypted) flags |= kPassword;
    if (e.salt) flags |= kSalt;
    if (e.extTime) flags |= kExtTime;
    std::string nameField = e.name;
    if (e.unicode) {
        flags |= kUnicode;
        if (!e.utf8Only) {
            // Without a given OEM name, one byte stands for each UTF-16 unit, a surrogate pair
            // giving two "?", so that positions line up for the run comparison.
            std::string oem = e.oemName.value_or("");
            if (!e.oemName)
                for (auto u : utf16(e.name)) oem.push_back(u < 0x80 ? static_cast<char>(u) : '?');
            nameField = oem + std::string(1, '\0') + packUnicode(oem, utf16(e.name));
        }
    }
    const std::uint64_t unpacked = e.unpackedSize.value_or(e.isDir ? 0 : e.data.size());
    std::string rest;
    // The packed size is this part's alone, while the unpacked size repeats the whole entry's in
    // every part.
    put(rest, part.size() & 0xffffffff, 4);
    put(rest, unpacked & 0xffffffff, 4);
    put(rest, e.hostOs, 1);
    put(rest, crc, 4);
    put(rest, e.time, 4);
    put(rest, e.version, 1);
    put(rest, e.method, 1);
    put(rest, nameField.size(), 2);
    put(rest, e.attributes, 4);
    if (e.large) {
        put(rest, part.size() >> 32, 4);
        put(rest, unpacked >> 32, 4);
    }
    rest += nameField;
    if (e.salt) rest += "saltsalt";
    if (e.extTime) put(rest, 0xc000, 2);  // modification time present, one second later
    return block(0x74, flags, rest) + part;
}

std::string marker() { return std::string("Rar!\x1a\x07\x00", 7); }

std::string mainBlock(const Rar4Options& o) {
    std::uint16_t flags = 0;
    if (o.volume) flags |= 0x0001 | (o.newNumbering ? 0x0010 : 0) | (o.firstVolume ? 0x0100 : 0);
    if (o.solid) flags |= 0x0008;
    return block(0x73, flags, std::string(6, '\0'));
}

std::string serviceBlock() {
    Rar4Entry cmt{.name = "CMT", .data = "a comment"};
    std::string b = fileBlock(cmt, cmt.data, 0, crc32Of(cmt.data));
    // Byte 2 is the type, behind the CRC16. The header is 32 fixed bytes plus the 3 of the name;
    // another name length or an optional field in `cmt` would change that sum.
    b[2] = 0x7a;
    // The type changed: the CRC16 is made again.
    const std::uint32_t crc = crc32Of(std::string_view(b).substr(2, 32 + 3 - 2)) & 0xffff;
    b[0] = static_cast<char>(crc & 0xff);
    b[1] = static_cast<char>(crc >> 8);
    return b;
}

std::string endBlock(bool nextVolume) { return block(0x7b, 0x4000 | (nextVolume ? 0x0001 : 0), ""); }

std::uint32_t crcOf(const Rar4Entry& e) { return e.storedCrc.value_or(e.isDir ? 0 : crc32Of(e.data)); }

}  // namespace

// Packs the year into the top bits, down to the halved seconds: 2023-11-14 22:13:20 gives
// 0x576eb1aa. Years count from 1980, and an odd second is rounded down.
std::uint32_t dosTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2);
}

std::string rar4Archive(const std::vector<Rar4Entry>& entries, const Rar4Options& options) {
    std::string out = marker() + mainBlock(options);
    if (options.serviceBlock) out += serviceBlock();
    for (const auto& e : entries) out += fileBlock(e, e.isDir ? std::string() : e.data, 0, crcOf(e));
    if (options.endBlock) out += endBlock(options.endNextVolume);
    return out;
}

// A service block moves the later offsets but gets none of its own. The last offset is added even
// without an end block, and then equals the archive's size.
std::vector<size_t> rar4BlockOffsets(const std::vector<Rar4Entry>& entries, const Rar4Options& options) {
    std::vector<size_t> offsets;
    size_t pos = marker().size();
    offsets.push_back(pos);
    pos += mainBlock(options).size();
    if (options.serviceBlock) pos += serviceBlock().size();
    for (const auto& e : entries) {
        offsets.push_back(pos);
        pos += fileBlock(e, e.isDir ? std::string() : e.data, 0, crcOf(e)).size();
    }
    offsets.push_back(pos);
    return offsets;
}

std::vector<std::string> rar4Volumes(const std::vector<Rar4Entry>& entries, size_t dataPerVolume,
                                     bool newNumbering) {
    std::vector<std::string> volumes;
    auto startVolume = [&] {
        Rar4Options o{.volume = true, .newNumbering = newNumbering, .firstVolume = volumes.empty()};
        volumes.push_back(marker() + mainBlock(o));
    };
    startVolume();
    size_t room = dataPerVolume;
    for (const auto& e : entries) {
        const std::string data = e.isDir ? std::string() : e.data;
        size_t done = 0;
        // Runs once even without data, so directories and empty entries get their header.
        // `dataPerVolume` must be above 0, or an entry with data would never advance.
        do {
            // A new volume starts only when data remain, so an entry that ends exactly at the
            // limit leaves no empty volume behind.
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
            // Ten bytes at four per volume make parts of 4 (split after), 4 (split before and
            // after) and 2 (split before).
            std::uint16_t split = (before ? kSplitBefore : 0) | (after ? kSplitAfter : 0);
            volumes.back() += fileBlock(e, part, split, after ? crc32Of(part) : crcOf(e));
        } while (done < data.size());
    }
    volumes.back() += endBlock(false);
    return volumes;
}

}  // namespace cratelens::testing
