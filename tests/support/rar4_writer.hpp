#pragma once
// A small RAR 4 (RAR 1.5-4.x block format) writer for tests and benchmarks:
// stored (uncompressed) entries with exact control of the header fields, and
// volume sets whose entries run on from one volume into the next.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cratelens::testing {

// A DOS date and time (local wall clock, two-second steps).
std::uint32_t dosTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);

struct Rar4Entry {
    std::string name{};       // UTF-8; "\" or "/" between elements, as given
    std::string data{};
    bool isDir = false;
    std::uint8_t hostOs = 3;  // 0 MS-DOS, 1 OS/2, 2 Win32, 3 Unix
    std::uint32_t attributes = 0100644;
    std::uint32_t time = dosTime(2023, 11, 14, 22, 13, 20);
    // LHD_UNICODE: the name is stored as an OEM name (`oemName`, or the name
    // with "?" for every non-ASCII character), a zero byte and the packed
    // Unicode form; with `utf8Only` as UTF-8 alone, without the zero byte.
    bool unicode = false;
    bool utf8Only = false;
    std::optional<std::string> oemName{};
    bool large = false;       // LHD_LARGE: 64-bit sizes
    bool extTime = false;     // LHD_EXTTIME: a modification time record (an odd second)
    bool salt = false;        // LHD_SALT
    bool encrypted = false;   // LHD_PASSWORD (the data are stored as given)
    std::uint8_t version = 29;
    std::uint8_t method = 0x30;      // 0x30 stored
    std::uint16_t extraFlags = 0;    // more header flags, such as LHD_SOLID
    std::optional<std::uint32_t> storedCrc{};  // by default the right one
    // The unpacked size stored, when it is not the data's (say, for a
    // compressed entry whose data are never read).
    std::optional<std::uint64_t> unpackedSize{};
};

struct Rar4Options {
    bool volume = false;        // MHD_VOLUME
    bool newNumbering = true;   // MHD_NEWNUMBERING, for volumes
    bool firstVolume = true;    // MHD_FIRSTVOLUME, for volumes
    bool endBlock = true;
    bool endNextVolume = false; // the end block says another volume follows
    bool serviceBlock = false;  // a comment service header before the entries
    bool solid = false;         // MHD_SOLID
};

// A whole archive: marker, main header, the entries, end of archive.
std::string rar4Archive(const std::vector<Rar4Entry>& entries, const Rar4Options& options = {});

// Where each block of rar4Archive's output starts (main header first, end block last).
std::vector<size_t> rar4BlockOffsets(const std::vector<Rar4Entry>& entries, const Rar4Options& options = {});

// A volume set: the entries in turn, each volume holding at most
// `dataPerVolume` bytes of entry data; an entry that does not fit goes on in
// the next volume (split flags set, the last part carrying the whole CRC).
std::vector<std::string> rar4Volumes(const std::vector<Rar4Entry>& entries, size_t dataPerVolume,
                                     bool newNumbering = true);

}  // namespace cratelens::testing
