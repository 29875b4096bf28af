#include "thumbs/thumbnailer.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

namespace cratelens::thumbs {

namespace {

void startVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("cratelens")) return;
        // One thread per thumbnail (the caller limits how many run at once), and
        // no operation cache: every request reads its own copy once.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
    });
}

std::string takeVipsError() {
    std::string s = vips_error_buffer();
    vips_error_clear();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "libvips failed" : s;
}

struct Unref {
    void operator()(VipsImage* p) const { g_object_unref(p); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Only the loaders of the picture formats people keep in albums read an entry.
// The others that libvips sniffs by content (SVG, whose references reach other
// files; PDF; ImageMagick's many coders; matrix, CSV and FITS text and science
// formats) never see data that came from an archive.
bool isPictureLoader(const char* loader) {
    static constexpr std::string_view kAllowed[] = {
        "VipsForeignLoadJpegFile", "VipsForeignLoadPngFile",  "VipsForeignLoadSpngFile", "VipsForeignLoadWebpFile",
        "VipsForeignLoadNsgifFile", "VipsForeignLoadGifFile", "VipsForeignLoadTiffFile", "VipsForeignLoadHeifFile"};
    return loader && std::find(std::begin(kAllowed), std::end(kAllowed), std::string_view(loader)) != std::end(kAllowed);
}

}  // namespace

Thumbnail makeThumbnail(const std::string& path, int size, std::uint64_t maxPixels, Encoding encoding) {
    startVips();
    Thumbnail t;
    if (!isPictureLoader(vips_foreign_find_load(path.c_str()))) {
        vips_error_clear();
        t.outcome = Thumbnail::Outcome::NotAPicture;
        t.message = "not a JPEG, PNG, WebP, GIF, TIFF or HEIF picture";
        return t;
    }
    // The header alone: how many pixels the picture claims.
    Image header(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header) {
        t.outcome = Thumbnail::Outcome::NotAPicture;
        t.message = takeVipsError();
        return t;
    }
    t.width = static_cast<std::uint64_t>(vips_image_get_width(header.get()));
    t.height = static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    header.reset();
    if (t.width * t.height > maxPixels) {
        t.outcome = Thumbnail::Outcome::TooManyPixels;
        return t;
    }
    if (size <= 0) size = static_cast<int>(std::max(t.width, t.height));
    VipsImage* out = nullptr;
    if (vips_thumbnail(path.c_str(), &out, size, "height", size, "size", VIPS_SIZE_DOWN, "fail_on",
                       VIPS_FAIL_ON_ERROR, nullptr)) {
        t.message = takeVipsError();
        return t;
    }
    Image small(out);
    void* buf = nullptr;
    size_t len = 0;
    if (encoding == Encoding::Jpeg) {
        // JPEG has no transparency: see-through parts become white.
        if (vips_image_hasalpha(small.get())) {
            VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
            VipsImage* flat = nullptr;
            const int failed = vips_flatten(small.get(), &flat, "background", white, nullptr);
            vips_area_unref(VIPS_AREA(white));
            if (failed) {
                t.message = takeVipsError();
                return t;
            }
            small.reset(flat);
        }
        if (vips_jpegsave_buffer(small.get(), &buf, &len, "Q", 85, "strip", TRUE, nullptr)) {
            t.message = takeVipsError();
            return t;
        }
        t.contentType = "image/jpeg";
    } else {
        if (vips_webpsave_buffer(small.get(), &buf, &len, "Q", 80, "strip", TRUE, nullptr)) {
            t.message = takeVipsError();
            return t;
        }
        t.contentType = "image/webp";
    }
    t.bytes.assign(static_cast<const char*>(buf), len);
    g_free(buf);
    t.outcome = Thumbnail::Outcome::Made;
    return t;
}

}  // namespace cratelens::thumbs
