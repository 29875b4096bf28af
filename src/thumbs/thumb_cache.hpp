#pragma once
// Thumbnails already made, kept as copies of the temporary file manager (so
// its sweeps and its start-up clean-up cover them), found by a key that names
// the archive's state, the entry and the size.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cratelens {

class ThumbCache {
public:
    // The thumbnail stored under key, while its copy is still there.
    std::optional<std::string> find(const std::string& key);
    // Best effort: a thumbnail that cannot be stored is made again next time.
    void store(const std::string& key, std::string_view bytes);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::string> paths_;
};

ThumbCache& thumbCache();

}  // namespace cratelens
