// Writes the RAR listing benchmark's archive with the tests' own writers:
// 500 folders of 200 small stored files (100,500 entries), RAR 4 or RAR 5;
// with "big", one stored RAR 4 entry of 256 MiB (for the preview's first byte);
// with "tree DIR", the files of DIR stored in a RAR 5 archive, in name order
// (for the extraction benchmark).
//   make_rar_listing 4|5|big OUTPUT
//   make_rar_listing tree DIR OUTPUT
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/rar4_writer.hpp"
#include "support/rar5_writer.hpp"

using namespace cratelens::testing;

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "tree") {
        namespace fs = std::filesystem;
        const fs::path root(argv[2]);
        std::vector<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        std::vector<Rar5Entry> entries;
        for (const auto& p : paths) {
            const std::string name = (root.filename() / fs::relative(p, root)).generic_string();
            if (fs::is_directory(p)) {
                entries.push_back({.name = name, .isDir = true, .attributes = 040755});
                continue;
            }
            std::ostringstream data;
            data << std::ifstream(p, std::ios::binary).rdbuf();
            entries.push_back({.name = name, .data = std::move(data).str()});
        }
        const std::string tmp = std::string(argv[3]) + ".part";
        std::ofstream(tmp, std::ios::binary) << rar5Archive(entries);
        return std::rename(tmp.c_str(), argv[3]) == 0 ? 0 : 1;
    }
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "4" && kind != "5" && kind != "big") {
        std::fprintf(stderr, "usage: %s 4|5|big OUTPUT, or tree DIR OUTPUT\n", argv[0]);
        return 2;
    }
    if (kind == "big") {
        std::string data(256u << 20, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15u;  // xorshift: bytes that look like a packed file
        for (std::size_t i = 0; i < data.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data[i] = static_cast<char>(x);
        }
        const std::string tmp = std::string(argv[2]) + ".part";
        std::ofstream(tmp, std::ios::binary) << rar4Archive({{.name = "big.bin", .data = std::move(data)}});
        return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
    }
    const bool rar5 = std::string(argv[1]) == "5";
    std::vector<Rar4Entry> old;
    std::vector<Rar5Entry> now;
    for (int d = 0; d < 500; ++d) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "folder-%03d", d);
        if (rar5) now.push_back({.name = dir, .isDir = true, .attributes = 040755});
        else old.push_back({.name = dir, .isDir = true, .attributes = 040755});
        for (int f = 0; f < 200; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/file-%05d.txt", dir, d * 200 + f);
            const std::string data = "entry " + std::to_string(d * 200 + f) + "\n";
            if (rar5) now.push_back({.name = name, .data = data});
            else old.push_back({.name = name, .data = data});
        }
    }
    const std::string tmp = std::string(argv[2]) + ".part";
    std::ofstream(tmp, std::ios::binary) << (rar5 ? rar5Archive(now) : rar4Archive(old));
    return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
