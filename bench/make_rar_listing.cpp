// Writes the RAR listing benchmark's archive with the tests' own writers:
// 500 folders of 200 small stored files (100,500 entries), RAR 4 or RAR 5.
//   make_rar_listing 4|5 OUTPUT
#include <cstdio>
#include <fstream>
#include <string>

#include "support/rar4_writer.hpp"
#include "support/rar5_writer.hpp"

using namespace cratelens::testing;

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "4" && std::string(argv[1]) != "5")) {
        std::fprintf(stderr, "usage: %s 4|5 OUTPUT\n", argv[0]);
        return 2;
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
