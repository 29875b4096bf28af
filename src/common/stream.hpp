#pragma once
// Streams compose like small pipes: each is one class with read() and close().
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

class FileFiller;
class Restartable;

// A byte source. read() fills some of buf and gives the count; 0 means the end
// of the data. An error may come from any read, including the one that would
// have reached the end (a CRC mismatch, for example).
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<size_t> read(std::span<char> buf) = 0;
    // When the next bytes are a hole (zeros the source does not hold, as in a
    // sparse file), moves past at most `max` of them without producing them
    // and gives how many; they count as read. 0 when the next byte is not in
    // a hole, or the stream cannot tell (the default). Readers that wrap
    // another pass it on where their own bytes are the source's.
    virtual std::uint64_t skipHole(std::uint64_t max) {
        (void)max;
        return 0;
    }
    // A source that can put its data into a file itself offers that here
    // (see FileFiller); null for the rest. Readers that wrap another do not
    // pass it on: the file would get the inner reader's bytes, not theirs.
    virtual FileFiller* filler() { return nullptr; }
    // A source that can take up its data again elsewhere than where it stands
    // offers that here (see Restartable); null for the rest. Readers that wrap
    // another do not pass it on.
    virtual Restartable* restartable() { return nullptr; }
};

// A source that can go back to (or ahead to) places of its data without reading
// what lies between, such as a compressed stream at the resume points an
// earlier read noted.
class Restartable {
public:
    virtual ~Restartable() = default;
    // Moves to the last such place at or before `offset`, or stays where it
    // stands when reading on from there is nearer, and gives the offset of the
    // byte the next read gives (never past `offset`).
    virtual Result<std::uint64_t> restartNear(std::uint64_t offset) = 0;
};

// A source whose data can go straight into a file, sparing their trip through
// this process: a helper program that decodes them is given the file as its
// output. Offered only before the first read(); once filling, the source is
// read through awaitFilled() alone.
class FileFiller {
public:
    struct Progress {
        std::uint64_t bytes = 0;  // how far from its start the file holds the data
        bool ended = false;       // the data ended there and passed their checks
    };
    virtual ~FileFiller() = default;
    // From now on the data go into `file` from offset 0.
    virtual Status startFilling(const File& file) = 0;
    // Waits until the file holds more than `have` bytes of the data, each
    // checked as read() checks them, or until the data have ended; the end's
    // checks (size, CRC) fail here as they would in read().
    virtual Result<Progress> awaitFilled(std::uint64_t have) = 0;
};

// An entry's data as the handlers hand it to delivery: a reader that is also closed.
// Destructors close as well, so every way out releases what was opened.
class FileReader : public Reader {
public:
    virtual Status close() = 0;
};

// Reads an open file from its current position.
class FileStream : public FileReader {
public:
    explicit FileStream(File& file) : file_(file) {}
    Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }
    Status close() override { return Ok; }

private:
    File& file_;
};

// Gives at most `limit` bytes of the source, then the end.
class LimitedReader : public Reader {
public:
    LimitedReader(Reader& source, std::uint64_t limit) : source_(source), left_(limit) {}
    Result<size_t> read(std::span<char> buf) override;
    std::uint64_t skipHole(std::uint64_t max) override;

private:
    Reader& source_;
    std::uint64_t left_;
};

// The buffer size used for copies: large enough that syscalls are not the cost.
inline constexpr size_t kCopyBufferSize = 256 * 1024;

// Copies source to sink until the source ends; sink gets each chunk. Gives the
// number of bytes copied, or the first error of either side.
Result<std::uint64_t> copyStream(Reader& source, const std::function<Status(std::span<const char>)>& sink);
// The same, with the holes the source announces handed to `hole` (their
// length) rather than read as zeros; they count in the number copied.
Result<std::uint64_t> copyStream(Reader& source, const std::function<Status(std::span<const char>)>& sink,
                                 const std::function<Status(std::uint64_t)>& hole);

}  // namespace cratelens
