/*
 * Copies, moves and wipes a password, overwriting the held bytes before they are dropped or
 * replaced.
 */
#include "archive/archive_password.hpp"

#include <openssl/crypto.h>

namespace cratelens {

void wipeSecret(void* data, size_t size) {
    if (size) OPENSSL_cleanse(data, size);
}

ArchivePassword::ArchivePassword(std::string_view utf8) : given_(true) {
    // Reserved once, so that no reallocation leaves a copy behind.
    utf8_.reserve(utf8.size());
    utf8_.assign(utf8);
}

ArchivePassword& ArchivePassword::operator=(const ArchivePassword& other) {
    if (this != &other) {
        // Comes before reserve, which may free the old buffer with its bytes still in it.
        wipe();
        utf8_.reserve(other.utf8_.size());
        utf8_.assign(other.utf8_);
        given_ = other.given_;
    }
    return *this;
}

ArchivePassword& ArchivePassword::operator=(ArchivePassword&& other) noexcept {
    if (this != &other) {
        *this = static_cast<const ArchivePassword&>(other);
        // The move is a copy plus this wipe, leaving the source empty and not given.
        other.wipe();
    }
    return *this;
}

void ArchivePassword::wipe() {
    // Must precede clear, which sets the size to zero.
    wipeSecret(utf8_.data(), utf8_.size());
    utf8_.clear();
    given_ = false;
}

}  // namespace cratelens
