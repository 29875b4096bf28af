#include "support/rar5_writer.hpp"

#include <isa-l/crc.h>

namespace cratelens::testing {

namespace {

void putVint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A block: CRC-32, header size, then `body` (type, flags, fields), then data.
std::string block(const std::string& body, const std::string& data = {}) {
    std::string sized;
    putVint(sized, body.size());
    sized += body;
    std::string out;
    putU32(out, crc32Of(sized));
    out += sized;
    out += data;
    return out;
}

std::string fileBlock(const Rar5Entry& e) {
    const bool hasData = !e.isDir;
    std::string body;
    putVint(body, 2);                     // file header
    putVint(body, hasData ? 0x02 : 0x00); // header flags: data area present
    if (hasData) putVint(body, e.data.size());
    std::uint64_t fileFlags = 0;
    if (e.isDir) fileFlags |= 0x01;
    if (e.mtime) fileFlags |= 0x02;
    if (hasData) fileFlags |= 0x04;
    putVint(body, fileFlags);
    putVint(body, hasData ? e.data.size() : 0);
    putVint(body, e.attributes);
    if (e.mtime) putU32(body, *e.mtime);
    if (hasData) putU32(body, e.storedCrc.value_or(crc32Of(e.data)));
    putVint(body, 0);                     // compression: version 0, stored
    putVint(body, e.hostOs);
    putVint(body, e.name.size());
    body += e.name;
    return block(body, hasData ? e.data : std::string());
}

std::string mainBlock() {
    std::string body;
    putVint(body, 1);
    putVint(body, 0);
    putVint(body, 0);
    return block(body);
}

std::string endBlock() {
    std::string body;
    putVint(body, 5);
    putVint(body, 0);
    putVint(body, 0);
    return block(body);
}

const std::string kSignature("Rar!\x1a\x07\x01\x00", 8);

}  // namespace

std::uint32_t crc32Of(std::string_view data) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string rar5Archive(const std::vector<Rar5Entry>& entries) {
    std::string out = kSignature + mainBlock();
    for (const auto& e : entries) out += fileBlock(e);
    return out + endBlock();
}

std::vector<size_t> rar5BlockOffsets(const std::vector<Rar5Entry>& entries) {
    std::vector<size_t> offsets;
    size_t pos = kSignature.size();
    offsets.push_back(pos);
    pos += mainBlock().size();
    for (const auto& e : entries) {
        offsets.push_back(pos);
        pos += fileBlock(e).size();
    }
    offsets.push_back(pos);
    return offsets;
}

}  // namespace cratelens::testing
