// A walk over the block headers of a RAR archive that checks each header's
// CRC. lsar does not check them, so a damaged header would otherwise be listed
// with whatever its bytes now say (a wrong name, size, time or mode).
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "archive/rar/rar_reader.hpp"

namespace cratelens {

namespace {

constexpr std::string_view kRar4Signature("Rar!\x1a\x07\x00", 7);
constexpr std::string_view kRar5Signature("Rar!\x1a\x07\x01\x00", 8);
// How far into a self-extracting archive the signature is looked for.
constexpr std::uint64_t kSfxSearchLimit = 2u << 20;
// RAR 5 headers are never larger than this.
constexpr std::uint64_t kRar5MaxHeader = 2u << 20;

// Reads exactly n bytes at off; false when the file ends first or fails.
bool readAt(int fd, std::uint64_t off, size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::uint32_t crc32Of(std::string_view s) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::uint64_t le(std::string_view s, size_t pos, size_t len) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v |= std::uint64_t(static_cast<unsigned char>(s[pos + i])) << (8 * i);
    return v;
}

// A RAR 5 variable-length integer at pos; nullopt when malformed or cut.
std::optional<std::uint64_t> vint(std::string_view s, size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos < s.size(); shift += 7) {
        auto b = static_cast<unsigned char>(s[pos++]);
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

// Where the signature starts: at 0, or within the stub of a self-extractor.
std::optional<std::uint64_t> findSignature(int fd, std::uint64_t fileSize, std::string_view sig) {
    std::string head;
    if (readAt(fd, 0, sig.size(), head) && head == sig) return 0;
    if (!readAt(fd, 0, static_cast<size_t>(std::min(fileSize, kSfxSearchLimit + sig.size())), head))
        return std::nullopt;
    auto at = head.find(sig);
    if (at == std::string::npos) return std::nullopt;
    return at;
}

std::optional<RarHeaderDamage> walkRar5(int fd, std::uint64_t pos, std::uint64_t fileSize) {
    size_t files = 0;
    std::string buf;
    auto damaged = [&](std::string what) { return RarHeaderDamage{files, std::move(what)}; };
    while (pos < fileSize) {
        // CRC-32, then the header size (at most three bytes for 2 MiB).
        const size_t lead = static_cast<size_t>(std::min<std::uint64_t>(7, fileSize - pos));
        if (lead < 5 || !readAt(fd, pos, lead, buf)) return damaged("the archive ends inside a header");
        const auto storedCrc = static_cast<std::uint32_t>(le(buf, 0, 4));
        size_t p = 4;
        auto headerSize = vint(std::string_view(buf).substr(0, lead), p);
        if (!headerSize || *headerSize == 0 || *headerSize > kRar5MaxHeader)
            return damaged("a header has an impossible size");
        const std::uint64_t sizedLen = (p - 4) + *headerSize;
        if (pos + 4 + sizedLen > fileSize || !readAt(fd, pos + 4, static_cast<size_t>(sizedLen), buf))
            return damaged("the archive ends inside a header");
        if (crc32Of(buf) != storedCrc) return damaged("a header fails its CRC check");
        std::string_view h = std::string_view(buf).substr(p - 4);
        size_t q = 0;
        auto type = vint(h, q);
        auto flags = vint(h, q);
        if (!type || !flags) return damaged("a header is malformed");
        if (*flags & 0x01 && !vint(h, q)) return damaged("a header is malformed");
        std::uint64_t dataSize = 0;
        if (*flags & 0x02) {
            auto d = vint(h, q);
            if (!d) return damaged("a header is malformed");
            dataSize = *d;
        }
        // Past an encryption header every header is encrypted; the end block ends the walk.
        if (*type == 4 || *type == 5) return std::nullopt;
        if (*type == 2) ++files;
        const std::uint64_t next = pos + 4 + sizedLen + dataSize;
        if (next < pos || next > fileSize) return std::nullopt;  // cut data: the data's own check tells
        pos = next;
    }
    return std::nullopt;
}

std::optional<RarHeaderDamage> walkRar4(int fd, std::uint64_t pos, std::uint64_t fileSize) {
    size_t files = 0;
    std::string buf;
    auto damaged = [&](std::string what) { return RarHeaderDamage{files, std::move(what)}; };
    while (pos < fileSize) {
        if (!readAt(fd, pos, 7, buf)) return damaged("the archive ends inside a header");
        const auto storedCrc = static_cast<std::uint32_t>(le(buf, 0, 2));
        const auto type = static_cast<unsigned char>(buf[2]);
        const auto flags = static_cast<std::uint32_t>(le(buf, 3, 2));
        const auto headSize = static_cast<size_t>(le(buf, 5, 2));
        if (headSize < 7) return damaged("a header has an impossible size");
        if (!readAt(fd, pos, headSize, buf)) return damaged("the archive ends inside a header");
        // Old comment, authenticity and signature blocks carry no usable CRC.
        if (type != 0x75 && type != 0x76 && type != 0x79 &&
            (crc32Of(std::string_view(buf).substr(2)) & 0xffff) != storedCrc)
            return damaged("a header fails its CRC check");
        // Headers encrypted with a password follow this main header.
        if (type == 0x73 && (flags & 0x0080)) return std::nullopt;
        if (type == 0x7b) return std::nullopt;
        std::uint64_t dataSize = 0;
        if (type == 0x74 || type == 0x7a) {
            if (headSize < 32) return damaged("a header is malformed");
            dataSize = le(buf, 7, 4);
            if ((flags & 0x0100) && headSize >= 36) dataSize |= le(buf, 32, 4) << 32;
        } else if (flags & 0x8000) {
            if (headSize < 11) return damaged("a header is malformed");
            dataSize = le(buf, 7, 4);
        }
        if (type == 0x74) ++files;
        const std::uint64_t next = pos + headSize + dataSize;
        if (next > fileSize) return std::nullopt;  // cut data: the data's own check tells
        pos = next;
    }
    return std::nullopt;
}

}  // namespace

std::optional<RarHeaderDamage> checkRarHeaders(int fd, bool rar5) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::string_view sig = rar5 ? kRar5Signature : kRar4Signature;
    auto at = findSignature(fd, fileSize, sig);
    if (!at) return std::nullopt;
    const std::uint64_t first = *at + sig.size();
    return rar5 ? walkRar5(fd, first, fileSize) : walkRar4(fd, first, fileSize);
}

}  // namespace cratelens
