#pragma once
// A small RAR 5 writer for tests: stored (uncompressed) entries with exact
// control of host system, attributes, time, checksum and the compression
// information the header claims.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cratelens::testing {

struct Rar5Entry {
    std::string name{};
    std::string data{};
    bool isDir = false;
    std::uint64_t hostOs = 1;             // 0 Windows, 1 Unix
    std::uint64_t attributes = 0100644;   // Unix st_mode, or Windows attribute bits
    std::optional<std::uint32_t> mtime = 1700000000;  // Unix seconds (UTC)
    // The CRC-32 stored for the data; by default the right one.
    std::optional<std::uint32_t> storedCrc{};
    // Extra records: a file time record (Windows FILETIME, or Unix seconds),
    // an encryption record (the data are stored as given), a symbolic link.
    std::optional<std::uint64_t> fileTime{};
    std::optional<std::uint32_t> extraUnixTime{};
    bool encrypted = false;
    std::optional<std::string> linkTarget{};
    bool sizeUnknown = false;  // the unpacked size is marked unknown
    // The compression information stored (method in bits 7-9; 0 stored). The
    // data are written as given whatever it says.
    std::uint64_t compression = 0;
    bool hasCrc = true;  // false: no CRC-32 field at all
};

struct Rar5Options {
    bool serviceBlock = false;      // a comment service header before the entries
    bool encryptedHeaders = false;  // an archive encryption header first (nothing after it is readable)
};

// A whole archive: signature, main header, the entries, end of archive.
std::string rar5Archive(const std::vector<Rar5Entry>& entries, const Rar5Options& options = {});

// Where each block of rar5Archive's output starts (main header first, end block last).
std::vector<size_t> rar5BlockOffsets(const std::vector<Rar5Entry>& entries);

// A volume set: each volume holds at most `dataPerVolume` bytes of entry data;
// an entry that does not fit goes on in the next volume (split flags set).
std::vector<std::string> rar5Volumes(const std::vector<Rar5Entry>& entries, size_t dataPerVolume);

std::uint32_t crc32Of(std::string_view data);

}  // namespace cratelens::testing
