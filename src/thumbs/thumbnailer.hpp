#pragma once
// Pictures made small with libvips. This file and its .cpp are the only ones
// that see libvips; they are built as a library of their own.
#include <cstdint>
#include <string>

namespace cratelens::thumbs {

struct Thumbnail {
    enum class Outcome { Made, NotAPicture, TooManyPixels, Failed };
    Outcome outcome = Outcome::Failed;
    std::string bytes;        // the WebP or JPEG, when made
    std::string contentType;  // "image/webp" or "image/jpeg"
    std::string message;      // libvips' words, when not made
    std::uint64_t width = 0;  // the picture's own size, when its header was read
    std::uint64_t height = 0;
};

enum class Encoding { WebP, Jpeg };

// A WebP (or JPEG) of the picture in the file at `path` whose long side is at
// most `size` pixels (never enlarged; JPEG and WebP shrink while they load);
// a size of 0 keeps the picture's own size (a HEIC converted for browsers).
// A picture whose header declares more than `maxPixels` pixels is refused
// before any of it is decoded.
Thumbnail makeThumbnail(const std::string& path, int size, std::uint64_t maxPixels, Encoding encoding = Encoding::WebP);

}  // namespace cratelens::thumbs
