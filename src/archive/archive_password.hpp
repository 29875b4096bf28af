#pragma once
// The password a request gives for its archive: held only as long as the
// request (or the job it starts) and wiped from memory when it goes. It never
// appears in a message, a log line or a file name.
#include <string>
#include <string_view>

namespace cratelens {

class ArchivePassword {
public:
    ArchivePassword() = default;
    explicit ArchivePassword(std::string_view utf8);
    ArchivePassword(const ArchivePassword& other) : ArchivePassword(other.utf8_) { given_ = other.given_; }
    ArchivePassword& operator=(const ArchivePassword& other);
    ArchivePassword(ArchivePassword&& other) noexcept : ArchivePassword(other) { other.wipe(); }
    ArchivePassword& operator=(ArchivePassword&& other) noexcept;
    ~ArchivePassword() { wipe(); }

    // Whether the request gave one (an empty password is one too).
    bool given() const { return given_; }
    // Its UTF-8 bytes.
    const std::string& utf8() const { return utf8_; }

private:
    void wipe();

    std::string utf8_;
    bool given_ = false;
};

// Overwrites the bytes of a buffer that held a password or a key.
void wipeSecret(void* data, size_t size);

}  // namespace cratelens
