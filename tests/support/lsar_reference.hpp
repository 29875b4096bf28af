#pragma once
// lsar as the reference for our RAR header reader: what each lists for an
// archive (name, size, directory flag, listed time, mode, encryption and the
// index unar is called with), and gtest checks that the two agree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace cratelens::testing {

struct Listed {
    std::string name;
    std::int64_t size = 0;
    bool isDir = false;
    std::string time;
    std::uint32_t mode = 0;
    bool encrypted = false;
    std::int64_t index = 0;
};
std::ostream& operator<<(std::ostream& os, const Listed& e);
bool operator==(const Listed& a, const Listed& b);

// What lsar -j lists, read as the service read it before it had its own
// reader; nullopt when lsar finds no RAR archive there.
std::optional<std::vector<Listed>> lsarListing(const std::string& path);
// What our header reader lists for the archive (or set) at `path`, or its error.
Result<std::vector<Listed>> ourListing(const std::string& path);

// Both list the same entries; where lsar finds no archive, our reader fails too.
void expectSameAsLsar(const std::string& path);
// For every file named *.rar under `dir` that our reader lists (damaged ones are
// the damage tests' concern) and that is not a later volume of a set (lsar
// lists the whole set from any volume): lsar lists the same.
void expectListingsUnderMatchLsar(const std::filesystem::path& dir);

}  // namespace cratelens::testing
