// Finding where a RAR archive's blocks begin (the signature at the start of the
// file, or within the stub of a self-extracting archive), and the permission
// rule both formats share.
#include <string>

#include "archive/rar/rar_block_reader.hpp"
#include "archive/rar/rar_format.hpp"
#include "archive/rar/rar_headers.hpp"

namespace cratelens {

namespace {

using namespace rarformat;

// How far into a self-extracting archive the signature is looked for.
constexpr std::uint64_t kSfxSearchLimit = 2u << 20;
constexpr size_t kSearchChunk = 64 * 1024;

struct Signature {
    std::uint64_t firstBlock;
    bool rar5;
};

Result<std::optional<Signature>> findSignature(RarBlockReader& reader) {
    using Found = std::optional<Signature>;
    const std::uint64_t limit = std::min(reader.size(), kSfxSearchLimit + kRar5Signature.size());
    // Chunks overlap by a signature's length so none is missed at a seam.
    for (std::uint64_t at = 0; at < limit; at += kSearchChunk) {
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kSearchChunk + kRar5Signature.size(), limit - at));
        auto chunk = reader.at(at, n);
        if (!chunk) return chunk.takeError();
        if (!*chunk) return Found();
        for (size_t i = (*chunk)->find("Rar!\x1a\x07"); i != std::string_view::npos;
             i = (*chunk)->find("Rar!\x1a\x07", i + 1)) {
            std::string_view rest = (*chunk)->substr(i);
            if (rest.starts_with(kRar4Signature)) return Found(Signature{at + i + kRar4Signature.size(), false});
            if (rest.starts_with(kRar5Signature)) return Found(Signature{at + i + kRar5Signature.size(), true});
        }
    }
    return Found();
}

}  // namespace

std::uint32_t rarEntryMode(bool rar5, std::int64_t hostOs, std::uint64_t attributes) {
    const bool windows = rar5 ? hostOs == 0 : (hostOs >= 0 && hostOs <= 2);
    if (windows) return (attributes & 1) ? 0444 : 0666;
    return static_cast<std::uint32_t>(attributes & 0777);
}

Result<std::unique_ptr<RarHeaderWalker>> openRarHeaderWalker(RarVolumeSet& volumes) {
    const File& first = volumes.first();
    auto size = first.size();
    if (!size) return size.takeError();
    RarBlockReader reader(first.fd(), *size);
    auto sig = findSignature(reader);
    if (!sig) return sig.takeError();
    if (!*sig) return Error("not a RAR archive");
    auto walker = (*sig)->rar5 ? makeRar5HeaderWalker(volumes, (*sig)->firstBlock)
                               : makeRar4HeaderWalker(volumes, (*sig)->firstBlock);
    if (auto err = walker->start()) return *err;
    return walker;
}

}  // namespace cratelens
