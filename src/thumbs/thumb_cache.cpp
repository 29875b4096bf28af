/*
 * Keeps finished thumbnails in temporary files and maps each key to a file path. A store writes
 * the file before recording its path; a lookup copies the path, reads the file, and drops the
 * entry if that fails. The mutex guards only the map, so file work runs outside it.
 */
#include "thumbs/thumb_cache.hpp"

#include <algorithm>
#include <cstring>

#include "common/file.hpp"
#include "common/stream.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens {

namespace {

class BytesReader final : public Reader {
public:
    explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
    // Returns 0 once the view is used up; the viewed bytes must outlive the reader.
    Result<size_t> read(std::span<char> buf) override {
        const size_t n = std::min(buf.size(), rest_.size());
        std::memcpy(buf.data(), rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

private:
    std::string_view rest_;
};

}  // namespace

std::optional<std::string> ThumbCache::find(const std::string& key) {
    std::string path;
    {
        std::lock_guard lock(mu_);
        auto it = paths_.find(key);
        if (it == paths_.end()) return std::nullopt;
        path = it->second;
    }
    auto bytes = readWholeFile(path);
    if (bytes) return std::move(bytes).value();
    // Swept away: forget it.
    std::lock_guard lock(mu_);
    auto it = paths_.find(key);
    // The lock was released during the read, so another thread may have recorded a new path, which
    // must stay.
    if (it != paths_.end() && it->second == path) paths_.erase(it);
    return std::nullopt;
}

void ThumbCache::store(const std::string& key, std::string_view bytes) {
    if (!tempManager) return;
    BytesReader reader(bytes);
    auto file = tempManager->CreateTempFile(reader, "thumb");
    if (!file) return;
    std::string path = file->path();
    std::string old;
    {
        std::lock_guard lock(mu_);
        auto [it, added] = paths_.try_emplace(key, path);
        if (!added) {
            old = std::move(path);  // made twice at once: keep the first
        }
    }
    // Despite its name, this is the file just created, not the one already recorded.
    if (!old.empty()) (void)tempManager->DeleteTempFile(old);
}

ThumbCache& thumbCache() {
    static ThumbCache cache;
    return cache;
}

}  // namespace cratelens
