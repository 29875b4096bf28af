/*
 * Packs a decoder's history into one tag byte plus a body, and turns such a buffer back into the
 * history. Packing tries ISA-L's one-call deflate and falls back to a plain copy; unpacking picks
 * its path by the tag.
 */
#include "archive/deflate/deflate_window.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

#include "archive/deflate/inflate_reader.hpp"

namespace cratelens {

namespace {
// The first byte tells how the rest is kept.
constexpr char kStored = 0;
constexpr char kDeflated = 1;
}  // namespace

std::vector<char> packWindow(std::span<const char> window) {
    std::vector<char> out(1 + window.size());
    if (!window.empty()) {
        isal_zstream stream;
        isal_deflate_stateless_init(&stream);
        stream.level = 0;  // the fastest level, and it needs no buffer of its own
        stream.end_of_stream = 1;
        stream.flush = NO_FLUSH;
        stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(window.data()));
        stream.avail_in = static_cast<uint32_t>(window.size());
        stream.next_out = reinterpret_cast<uint8_t*>(out.data() + 1);
        // One byte less than `out` holds, so a result longer than the window fails and is stored
        // instead: 32768 bytes pack to at most 32769.
        stream.avail_out = static_cast<uint32_t>(window.size());
        if (isal_deflate_stateless(&stream) == COMP_OK) {
            out[0] = kDeflated;
            out.resize(1 + stream.total_out);
            out.shrink_to_fit();
            return out;
        }
    }
    // Also reached by an empty window, which packs to the tag alone. The copy overwrites whatever
    // a failed attempt left behind.
    out[0] = kStored;
    std::copy(window.begin(), window.end(), out.begin() + 1);
    return out;
}

Result<std::vector<char>> unpackWindow(std::span<const char> packed) {
    if (packed.empty()) return Error("gzip index: damaged window");
    auto body = packed.subspan(1);
    if (packed[0] == kStored) return std::vector<char>(body.begin(), body.end());
    // A deflated window has to fit in 32 KiB when unpacked; packWindow does not check this.
    std::vector<char> out(kDeflateWindow);
    auto owned = std::make_unique<inflate_state>();  // some 90 KB: not on the stack
    inflate_state& state = *owned;
    isal_inflate_init(&state);
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
    state.avail_in = static_cast<uint32_t>(body.size());
    state.next_out = reinterpret_cast<uint8_t*>(out.data());
    state.avail_out = static_cast<uint32_t>(out.size());
    if (packed[0] != kDeflated || isal_inflate_stateless(&state) != ISAL_DECOMP_OK)
        return Error("gzip index: damaged window");
    // A window taken early in a stream may be shorter than 32 KiB, so the unused tail is cut off.
    out.resize(state.total_out);
    return out;
}

}  // namespace cratelens
