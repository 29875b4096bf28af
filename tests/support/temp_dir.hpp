#pragma once
// A folder of its own under the system's temporary folder, removed with the
// object, and files written into it whole.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cratelens::testing {

struct TempDir {
    TempDir()
        : path(std::filesystem::temp_directory_path() /
               ("cratelens-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Writes `bytes` as the file `name` in the folder; gives its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = (path / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path path;
    static inline int counter = 0;
};

}  // namespace cratelens::testing
