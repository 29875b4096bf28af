#pragma once
// Our own LZMA and LZMA2 decoder. liblzma decodes these streams well, but keeps
// its state to itself; this one can write down where it stands between two
// symbols (its dictionary as far as used, probabilities, range coder, LZMA and
// LZMA2 state, and the positions in the packed and unpacked data) and take up
// decoding again from such a snapshot, so that a later read can start deep in
// a solid stream without a dictionary reset there. It gives exactly what
// liblzma gives; bad input ends with an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens::lzma {

enum class Format { Lzma, Lzma2 };

struct LzmaProperties {
    std::uint8_t lc = 3, lp = 0, pb = 2;
    // The packed form lc + 9 * (lp + 5 * pb); nullopt for values out of range
    // (lc + lp above 4, as liblzma has it).
    static std::optional<LzmaProperties> fromByte(std::uint8_t byte);
};

struct DecoderSettings {
    Format format = Format::Lzma2;
    LzmaProperties properties;    // LZMA only: LZMA2 brings its own
    std::uint32_t dictSize = 0;   // the window; at least 4 KiB is used
    // The bytes the stream gives: decoding stops there. Unknown (UINT64_MAX):
    // LZMA2 up to its end marker, LZMA up to an end-of-payload marker.
    std::uint64_t outSize = UINT64_MAX;
};

// Where a decoder stood between two symbols, enough to go on from there. Its
// dictionary part is what dominates; compress() shrinks it (zstd), which may be
// done on another thread than the decoder's.
struct DecoderSnapshot {
    std::uint64_t packedOffset = 0;    // the next packed byte the decoder reads, from the stream's start
    std::uint64_t unpackedOffset = 0;  // the bytes it had given
    std::vector<std::uint8_t> state;
    bool compressed = false;
    Status compress();
    size_t memoryBytes() const { return sizeof(*this) + state.capacity(); }
};

// The memory a decoder with these settings holds (window, model, buffers).
std::uint64_t decoderMemory(const DecoderSettings& settings);

class LzmaDecoder final : public Reader {
public:
    // Decodes `source` (the packed stream from its start).
    static Result<std::unique_ptr<LzmaDecoder>> open(std::unique_ptr<Reader> source, const DecoderSettings& settings);
    // Goes on from a snapshot of a decoder with the same settings; `source`
    // gives the packed stream from snapshot.packedOffset on.
    static Result<std::unique_ptr<LzmaDecoder>> resume(std::unique_ptr<Reader> source,
                                                       const DecoderSettings& settings,
                                                       const DecoderSnapshot& snapshot);
    ~LzmaDecoder() override;

    Result<size_t> read(std::span<char> buf) override;

    // A snapshot of where the decoder stands now (all it has decoded has been read).
    Result<DecoderSnapshot> snapshot() const;
    std::uint64_t unpackedOffset() const;

    struct State;

private:
    explicit LzmaDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace cratelens::lzma
