/*
 * Checks that a gzip file read from a noted point gives the same bytes as one read from its start,
 * and that indexes built on such points are dropped once they no longer fit the file. A Python
 * script writes one payload and several .gz forms of it into a directory the tests share. The
 * reader tests note points during one full read, fingerprint them, then reopen the file at a point
 * and compare the rest with the payload's tail. The handler tests work through the process-wide
 * index cache: a listing, range or walk fills it, and altered indexes put in its place show which
 * path answers.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/formats.hpp"
#include "archive/gzip/gzip_index.hpp"
#include "archive/gzip/gzip_reader.hpp"
#include "delivery/archive_handler.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "tempfiles/temp_file_manager.hpp"

using namespace cratelens;
namespace fs = std::filesystem;

namespace {

// Least distance, in decompressed bytes, asked for between points. A payload over 3 MiB has room
// for about twelve, so floors of six to eight leave slack for blocks that end late.
constexpr std::uint64_t kSpacing = 256 * 1024;

// The same payload compressed the ways gzip files are met in practice; made by
// Python's zlib so the deflate blocks are those of zlib-based tools.
const char* kMakeVariants = R"PY(
import os, random, sys, zlib
out = sys.argv[1]
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
text = lambda n: " ".join(rng.choice(words) for _ in range(n)).encode()
payload = text(300000) + bytes(rng.getrandbits(8) for _ in range(300000)) + bytes(400000) + text(200000)
open(os.path.join(out, "payload"), "wb").write(payload)
def gz(level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0, data=payload):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, 8, strategy)
    parts, step = [], flush_every or max(len(data), 1)
    for i in range(0, len(data), step):
        parts.append(c.compress(data[i:i + step]))
        if flush_every: parts.append(c.flush(zlib.Z_SYNC_FLUSH))
    parts.append(c.flush())
    return b"".join(parts)
def bgzf():
    # Members of at most 64 KiB of input each, then the empty closing member.
    return b"".join(gz(data=payload[i:i + 65280]) for i in range(0, len(payload), 65280)) + gz(data=b"")
variants = {"level6": gz(), "level1": gz(1), "level9": gz(9), "stored": gz(0),
            "fixed": gz(strategy=zlib.Z_FIXED), "pigz-like": gz(flush_every=131072), "bgzip-like": bgzf(),
            "two-members": gz(data=payload[:1500000]) + gz(data=payload[1500000:])}
for name, data in variants.items():
    open(os.path.join(out, name + ".gz"), "wb").write(data)
)PY";

// Owns the directory of generated files. The tests that make further archives put them here too,
// so they go with it.
struct Variants {
    fs::path dir;
    std::string payload;
    ~Variants() {
        // The overload taking an error code reports a failed removal without throwing; an
        // exception leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The static is filled on the first call, so whichever test runs first pays for the script and the
// others reuse its files. Tests must leave the shared variants as they are and alter copies.
const Variants& variants() {
    static Variants v = [] {
        Variants made;
        // The process id keeps test processes that run side by side out of each other's directory.
        made.dir = fs::temp_directory_path() / ("cratelens-resume-" + std::to_string(::getpid()));
        fs::create_directories(made.dir);
        const fs::path script = made.dir / "make.py";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python is started on it.
        std::ofstream(script) << kMakeVariants;
        const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + made.dir.string() + "'";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a lambda that returns one.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        made.payload = cratelens::testing::readFileText(made.dir / "payload");
        return made;
    }();
    return v;
}

// Bytes read before an error stay in data, so a test can check both what came out and how the read
// ended.
struct Drained {
    std::string data;
    std::string error;
};

// Reads until a read gives zero bytes, the end of the data, or fails; an empty error therefore
// means the end was reached.
Drained drain(GzipReader& r) {
    Drained d;
    std::string buf(100 * 1000, '\0');  // not a power of two, so reads end anywhere
    for (;;) {
        auto n = r.read({buf.data(), buf.size()});
        if (!n) {
            d.error = n.error().message();
            return d;
        }
        if (*n == 0) return d;
        d.data.append(buf.data(), *n);
    }
}

File openFile(const fs::path& p) {
    auto f = File::open(p.string(), O_RDONLY);
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
}

// Reads the whole file noting points; gives them fingerprinted.
std::vector<GzipResumePoint> notePoints(File& f, const std::string& expect, size_t maxBytes = 64 << 20) {
    // One File may be noted more than once, and the previous read left it at its end, so it goes
    // back to the start first.
    EXPECT_FALSE(f.seek(0));
    auto gz = GzipReader::open(f);
    EXPECT_TRUE(gz.ok());
    (*gz)->recordResumePoints(kSpacing, maxBytes);
    auto full = drain(**gz);
    EXPECT_EQ(full.error, "");
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print megabytes of payload.
    EXPECT_TRUE(full.data == expect);
    // Taken only after the drain, since points are noted as output passes and an earlier call
    // could miss the later ones.
    auto points = (*gz)->takeResumePoints();
    // Fingerprints come from the file's own bytes, so this must run while the file is still the
    // one just read; openAt compares them to tell a changed file.
    EXPECT_FALSE(fingerprintResumePoints(f, points));
    return points;
}

}  // namespace

TEST(GzipResume, EveryPointReadsOnExactlyAsFromTheStart) {
    const auto& v = variants();
    // The floors below count on this size: 3 MiB is twelve spans of 262144 bytes.
    ASSERT_GT(v.payload.size(), 3u << 20);
    // The fewest points each kind of file must give. Fixed-code block headers
    // are three bits long, which small steps seldom end in: such a file may
    // give none and is then read from the start.
    const std::pair<const char*, size_t> cases[] = {
        {"level6", 6}, {"level1", 6}, {"level9", 6}, {"pigz-like", 6}, {"bgzip-like", 8},
        {"two-members", 6}, {"stored", 6}, {"fixed", 0},
    };
    for (const auto& [name, fewest] : cases) {
        SCOPED_TRACE(name);
        File f = openFile(v.dir / (std::string(name) + ".gz"));
        auto points = notePoints(f, v.payload);
        EXPECT_GE(points.size(), fewest);
        // Starting at zero means the first point too must lie a full spacing into the output: none
        // below 262144, and the next none closer than 262144 after it.
        std::uint64_t last = 0;
        for (const auto& p : points) {
            EXPECT_GE(p.out, last + kSpacing);
            last = p.out;
            // The same File serves all points, one reader after another, so each opening has to
            // find its place whatever position the last drain left.
            auto gz = GzipReader::openAt(f, p);
            ASSERT_TRUE(gz.ok()) << gz.error().message();
            auto rest = drain(**gz);
            EXPECT_EQ(rest.error, "") << "point at " << p.out;
            // A point's out is the count of decompressed bytes before it, so the rest of the
            // output is the payload from that offset.
            EXPECT_TRUE(rest.data == v.payload.substr(p.out)) << "point at " << p.out;
        }
    }
}

// Each member holds 65280 bytes of output. Four give 261120, just short of the 262144 spacing, so
// the first member start far enough along is after five, at 326400.
TEST(GzipResume, MultiMemberFilesResumeAtMemberStarts) {
    File f = openFile(variants().dir / "bgzip-like.gz");
    auto points = notePoints(f, variants().payload);
    ASSERT_FALSE(points.empty());
    for (const auto& p : points) {
        EXPECT_TRUE(p.memberStart);
        // The position is counted in bits because deflate blocks can end inside a byte; a gzip
        // member begins on a whole byte.
        EXPECT_EQ(p.bit % 8, 0u);
        // Deflate data in a new member cannot refer back to the previous one, so no earlier output
        // has to be stored for it.
        EXPECT_TRUE(p.window.empty());
    }
}

TEST(GzipResume, ResumedReadStillChecksTheTrailerAndRefusesAChangedFile) {
    const auto& v = variants();
    const fs::path copy = v.dir / "changed.gz";
    // Works on a copy because the file is rewritten below, and other tests still need the intact
    // variant.
    fs::copy_file(v.dir / "level6.gz", copy, fs::copy_options::overwrite_existing);
    File f = openFile(copy);
    auto points = notePoints(f, v.payload);
    ASSERT_GE(points.size(), 2u);
    // A middle point has output of its member on both sides. With six points this is index 3; the
    // two asserted above make it at least index 1.
    const GzipResumePoint& p = points[points.size() / 2];

    // Both damaged forms start from these intact bytes, so the broken checksum of the first does
    // not carry over into the second.
    std::string bytes = cratelens::testing::readFileText(copy);
    {
        // A wrong CRC-32 in the trailer: the member's check, continued from the
        // point, still catches it once the read reaches the end.
        std::string damaged = bytes;
        // A gzip member ends with four bytes of CRC-32 and four of length, so the eighth byte from
        // the end is the first of the checksum.
        damaged[damaged.size() - 8] ^= 1;
        // Truncating and rewriting keeps the same inode, so the descriptor already open in f sees
        // the new bytes. The temporary stream closes here, before they are read.
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << damaged;
        auto gz = GzipReader::openAt(f, p);
        ASSERT_TRUE(gz.ok());
        auto rest = drain(**gz);
        EXPECT_EQ(rest.error, "gzip: invalid checksum");
        // The checksum can be judged only after the last byte, so the whole tail is handed out
        // before the error is reported.
        EXPECT_TRUE(rest.data == v.payload.substr(p.out));
    }
    {
        // Other bytes where the point lies: not this file any more.
        std::string changed = bytes;
        // Bit position over eight is the byte holding the point, and one more lies just past it: a
        // point at bit 8003 is in byte 1000, so byte 1001 is changed.
        changed[p.bit / 8 + 1] ^= 0x55;
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << changed;
        auto gz = GzipReader::openAt(f, p);
        // The mismatch has to show at opening, before a caller has received output from the wrong
        // file.
        ASSERT_FALSE(gz.ok());
        EXPECT_EQ(gz.error().message(), "gzip: the file changed since it was indexed");
    }
}

TEST(GzipResume, PointsThinOutToStayWithinTheirBudget) {
    File f = openFile(variants().dir / "level6.gz");
    const auto all = notePoints(f, variants().payload);
    // Room for about three windows: half the points go, twice as far apart.
    auto few = notePoints(f, variants().payload, 3 * (sizeof(GzipResumePoint) + 14000));
    ASSERT_FALSE(few.empty());
    EXPECT_LT(few.size(), all.size() / 2);
    // Dropping every other point doubles the gaps, so neighbours must now be at least 524288 bytes
    // apart.
    for (size_t i = 1; i < few.size(); ++i) EXPECT_GE(few[i].out - few[i - 1].out, 2 * kSpacing);
    // A point that survived the thinning must still carry all it needs to resume.
    auto gz = GzipReader::openAt(f, few.back());
    ASSERT_TRUE(gz.ok());
    EXPECT_TRUE(drain(**gz).data == variants().payload.substr(few.back().out));
}

TEST(GzipIndex, FindsPointsAndEntryCandidates) {
    std::vector<GzipResumePoint> points(3);
    points[0].out = 100, points[1].out = 200, points[2].out = 300;
    const auto h = GzipIndex::nameHash;
    // Entries are name hash and offset, given out of order on purpose: b at 900 comes before b at
    // 400, and the index has to sort them.
    GzipIndex index(std::move(points), {{h("b"), 900}, {h("a"), 50}, {h("b"), 400}, {h("c"), 10}});
    // Pairs of wanted offset and expected point, with -1 for none: 99 lies before the first point,
    // 100 hits one exactly, 250 falls back to 200, and 5000 gets the last.
    const std::pair<std::uint64_t, std::int64_t> lookups[] = {{0, -1}, {99, -1}, {100, 100}, {250, 200}, {5000, 300}};
    for (auto [at, expect] : lookups) {
        const GzipResumePoint* p = index.pointAtOrBefore(at);
        EXPECT_EQ(p ? static_cast<std::int64_t>(p->out) : -1, expect) << at;
    }
    EXPECT_EQ(index.entryCandidates("b"), (std::vector<std::uint64_t>{400, 900}));  // archive order
    EXPECT_EQ(index.entryCandidates("a"), (std::vector<std::uint64_t>{50}));
    EXPECT_TRUE(index.entryCandidates("zz").empty());
}

// Capacity is counted in bytes of memory, not in entries, so the test measures one index and sizes
// the cache to hold exactly three.
TEST(GzipIndexCache, KeepsExactVersionsWithinItsCapacity) {
    auto indexOf = [](size_t points) {
        std::vector<GzipResumePoint> p(points);
        // Equal windows make indexes with the same number of points weigh the same, which the
        // capacity arithmetic relies on.
        for (auto& pt : p) pt.window.assign(1000, 'w');
        return std::make_shared<GzipIndex>(std::move(p), std::vector<std::pair<std::uint64_t, std::uint64_t>>{});
    };
    // Only the inode and the change time vary: another inode is another file, while another change
    // time is a new version of the same one.
    auto idOf = [](ino_t inode, std::int64_t ctimeNsec = 0) {
        FileIdentity id;
        id.device = 1, id.inode = inode, id.size = 10, id.ctimeNsec = ctimeNsec;
        return id;
    };
    const size_t one = indexOf(10)->memoryBytes();
    GzipIndexCache cache(3 * one);
    cache.put(idOf(1), indexOf(10));
    cache.put(idOf(2), indexOf(10));
    cache.put(idOf(3), indexOf(10));
    EXPECT_TRUE(cache.find(idOf(1)));       // now the most recently used
    cache.put(idOf(4), indexOf(10));        // so 2 goes
    EXPECT_FALSE(cache.find(idOf(2)));
    EXPECT_TRUE(cache.find(idOf(1)) && cache.find(idOf(3)) && cache.find(idOf(4)));
    EXPECT_LE(cache.memoryBytes(), 3 * one);

    // The same file changed (here only its status-change time): the old index
    // is never served, and is gone.
    EXPECT_FALSE(cache.find(idOf(3, 1)));
    // Asked again under the old identity, to show that the lookup with the newer one removed the
    // index and did not merely pass over it.
    EXPECT_FALSE(cache.find(idOf(3)));
    cache.put(idOf(5), indexOf(40));        // larger than the whole cache: not kept
    EXPECT_FALSE(cache.find(idOf(5)));
    // Turning away the oversized index must not push out those already held.
    EXPECT_TRUE(cache.find(idOf(1)));
}

// The listing fills the shared cache under the file's identity. The test then swaps in indexes
// that are empty, misleading or mismatched, and tells from each answer whether the index or a full
// walk gave it.
TEST(TarGzHandler, ReadsEntriesThroughTheListingsIndexAndFallsBackWhenItDoesNotServe) {
    const fs::path path = variants().dir / "three.tar.gz";
    // The large filler sits between two tiny entries, so last.bin lies beyond resume points while
    // first.bin lies before them all.
    const std::string cmd =
        "/usr/bin/python3 -c \"import gzip, io, random, sys, tarfile\n"
        "rng = random.Random(5); buf = io.BytesIO()\n"
        "filler = ' '.join(str(rng.random()) for _ in range(800000)).encode()\n"
        "with tarfile.open(fileobj=buf, mode='w') as tf:\n"
        "    for name, data in [('first.bin', b'one'), ('filler.bin', filler), ('last.bin', b'the last entry')]:\n"
        "        ti = tarfile.TarInfo(name); ti.size = len(data); tf.addfile(ti, io.BytesIO(data))\n"
        "open(sys.argv[1], 'wb').write(gzip.compress(buf.getvalue()))\" '" + path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string archive = path.string();
    ASSERT_TRUE(tarGzHandler().ListFiles(archive));
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The cache is keyed by this identity, so the stat must be taken after the archive is
    // completely written.
    const FileIdentity id = FileIdentity::of(st);
    auto& cache = GzipIndexCache::shared();
    auto index = cache.find(id);
    ASSERT_TRUE(index);  // some 14 MB of output: past the first resume point
    ASSERT_FALSE(index->points().empty());

    // Gives the error text on failure and the body otherwise, so one comparison covers both
    // outcomes.
    auto preview = [&](const std::string& name) {
        cratelens::testing::TestRequest r("/api/extract");
        auto err = tarGzHandler().ExtractFile(archive, name, r.context, "preview", false);
        return err ? err->message() : r.channel.body;
    };
    EXPECT_EQ(preview("last.bin"), "the last entry");
    EXPECT_EQ(preview("first.bin"), "one");

    using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // The index is what is asked: one that knows no such name answers at once.
    cache.put(id, std::make_shared<GzipIndex>(index->points(), Entries{}));
    // The archive does hold last.bin, so this refusal can only have come from the empty index.
    EXPECT_EQ(preview("last.bin"), "http: no such file");

    // One whose offset leads to another entry's header, or whose point does not
    // match the file's bytes, is dropped and the archive walked from its start.
    cache.put(id, std::make_shared<GzipIndex>(index->points(), Entries{{GzipIndex::nameHash("last.bin"), 0}}));
    // Offset 0 is the header of first.bin. The name found there does not match, and the right
    // answer still comes from the walk.
    EXPECT_EQ(preview("last.bin"), "the last entry");
    EXPECT_FALSE(cache.find(id));
    auto points = index->points();
    for (auto& p : points) p.fingerprint ^= 1;
    // The cache has dropped this index, but the test's own shared pointer keeps it alive, so its
    // offsets can still be read.
    const auto lastHeader = index->entryCandidates("last.bin");
    ASSERT_EQ(lastHeader.size(), 1u);
    ASSERT_GE(lastHeader[0], points.back().out);  // so the last point is the one used
    cache.put(id, std::make_shared<GzipIndex>(points, Entries{{GzipIndex::nameHash("last.bin"), lastHeader[0]}}));
    EXPECT_EQ(preview("last.bin"), "the last entry");
    EXPECT_FALSE(cache.find(id));
}

namespace {

// Installs a temporary file manager as the service's for one test.
struct ServiceTempFiles {
    explicit ServiceTempFiles(const fs::path& base) {
        auto m = TempFileManager::start(base.string(), TempFileManager::Timing{});
        EXPECT_TRUE(m.ok());
        if (m) manager = std::move(m).value();
        // The global is a plain pointer and owns nothing; it is valid only while this object
        // lives. If starting failed, it is set to null.
        tempManager = manager.get();
    }
    // The body runs before the members are destroyed, so the global is cleared while the manager
    // still exists.
    ~ServiceTempFiles() { tempManager = nullptr; }
    std::unique_ptr<TempFileManager> manager;
};

// When error is set, the other fields keep their defaults, because nothing of the reply was
// collected.
struct RangeReply {
    int status = 0;
    std::string contentRange;
    std::string body;
    std::string error;
};

RangeReply gzipRange(const std::string& archive, const std::string& range) {
    http::Headers h;
    h.set("Range", range);
    cratelens::testing::TestRequest r("/api/extract", h);
    RangeReply got;
    if (auto err = gzipHandler().ExtractFile(archive, "big.bin", r.context, "preview", false)) {
        got.error = err->message();
        return got;
    }
    (void)r.context.finish();  // the recorded reply is what is checked
    got.status = r.channel.status;
    got.contentRange = r.channel.headers.get("Content-Range").value_or("");
    got.body = std::move(r.channel.body);
    return got;
}

}  // namespace

// The first range of a .gz reads it to its end and leaves its size and resume
// points under the file's identity; later ranges (and a 416) are answered from
// them, a record whose points no longer match the file's bytes is dropped, and
// a changed file is read anew.
TEST(GzipHandler, RangesRememberTheSizeAndPointsOfTheFileVersion) {
    const fs::path dir = variants().dir;
    const std::string cmd =
        "/usr/bin/python3 -c \"import gzip, random, sys\n"
        "rng = random.Random(9)\n"
        "data = ' '.join(str(rng.random()) for _ in range(1400000)).encode()\n"
        "open(sys.argv[1] + '/big.bin', 'wb').write(data)\n"
        "open(sys.argv[1] + '/big.gz', 'wb').write(gzip.compress(data, 1))\" '" + dir.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string payload = cratelens::testing::readFileText(dir / "big.bin");
    const std::string archive = (dir / "big.gz").string();
    const std::string total = std::to_string(payload.size());
    // Ranges of a .gz go through a temporary file, as the error text checked further down shows,
    // so a manager has to be in place first.
    ServiceTempFiles temp(dir / "service-temp");
    auto& cache = GzipIndexCache::shared();
    auto identity = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(archive.c_str(), &st), 0);
        return FileIdentity::of(st);
    };
    const FileIdentity id = identity();
    // Makes the first request start with no record of this file.
    cache.drop(id);

    // A suffix range cannot be placed until the total size is known, which takes a read to the
    // end.
    auto got = gzipRange(archive, "bytes=-100");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.contentRange, "bytes " + std::to_string(payload.size() - 100) + "-" +
                                    std::to_string(payload.size() - 1) + "/" + total);
    EXPECT_TRUE(got.body == payload.substr(payload.size() - 100));
    auto index = cache.find(id);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->decodedSize(), payload.size());
    ASSERT_GE(index->points().size(), 2u);  // some 28 MB of output

    // 1000 bytes past the second point, so an answer resumed there must also skip output before
    // the range begins.
    const std::uint64_t mid = index->points()[1].out + 1000;
    struct Case {
        std::string range;
        int status;
        // Half-open, unlike the header, whose last byte is inclusive: 0 and 100 stand for bytes
        // 0-99.
        std::uint64_t from, to;
    };
    // The last range starts exactly at the total, one past the final byte, so nothing can satisfy
    // it.
    const Case cases[] = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + std::to_string(mid) + "-" + std::to_string(mid + 99), 206, mid, mid + 100},
        {"bytes=" + std::to_string(payload.size() - 10) + "-", 206, payload.size() - 10, payload.size()},
        {"bytes=" + total + "-", 416, 0, 0},
    };
    for (const auto& c : cases) {
        got = gzipRange(archive, c.range);
        EXPECT_EQ(got.error, "") << c.range;
        EXPECT_EQ(got.status, c.status) << c.range;
        if (c.status == 416) {
            EXPECT_EQ(got.contentRange, "bytes */" + total);
            continue;
        }
        EXPECT_EQ(got.contentRange,
                  "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to - 1) + "/" + total) << c.range;
        EXPECT_TRUE(got.body == payload.substr(c.from, c.to - c.from)) << c.range;
    }

    // Points that do not match the file's bytes: the range fails before its
    // reply begins, the record goes, and the next request reads the file anew.
    auto points = index->points();
    for (auto& p : points) p.fingerprint ^= 1;
    cache.put(id, std::make_shared<GzipIndex>(points, std::vector<std::pair<std::uint64_t, std::uint64_t>>{},
                                              payload.size()));
    // The middle range is used because it starts beyond a point, so the spoiled fingerprints come
    // into play.
    got = gzipRange(archive, cases[1].range);
    EXPECT_EQ(got.error, "写入临时文件失败: gzip: the file changed since it was indexed");
    EXPECT_FALSE(cache.find(id));
    got = gzipRange(archive, cases[1].range);
    EXPECT_TRUE(got.status == 206 && got.body == payload.substr(mid, 100));

    // Rewritten in place, shorter: the old size is never used.
    const std::string shorter = payload.substr(0, payload.size() / 2);
    // Opening with r+b writes over the existing file, and truncate cuts it at the current
    // position, so the inode stays the same.
    const std::string rewrite = "/usr/bin/python3 -c \"import gzip, sys\n"
                                "d = open(sys.argv[1], 'rb').read()[:" + std::to_string(shorter.size()) + "]\n"
                                "f = open(sys.argv[2], 'r+b'); f.write(gzip.compress(d, 1)); f.truncate()\" '" +
                                (dir / "big.bin").string() + "' '" + archive + "'";
    ASSERT_EQ(std::system(rewrite.c_str()), 0);
    // With the inode unchanged, only the rest of the identity can tell the two versions apart.
    EXPECT_EQ(identity().inode, id.inode);
    got = gzipRange(archive, "bytes=-100");
    EXPECT_EQ(got.contentRange, "bytes " + std::to_string(shorter.size() - 100) + "-" +
                                    std::to_string(shorter.size() - 1) + "/" + std::to_string(shorter.size()));
    EXPECT_TRUE(got.body == shorter.substr(shorter.size() - 100));
}

namespace {

// Every entry a walk gives, with its data (directories with none).
std::vector<std::pair<std::string, std::string>> walkAll(EntryWalk& walk) {
    std::vector<std::pair<std::string, std::string>> out;
    walk.continueAfterData();
    for (;;) {
        auto next = walk.next();
        EXPECT_TRUE(next.ok()) << (next ? "" : next.error().message());
        // Stops on an error as well as at the end; the expectation above has already recorded the
        // error.
        if (!next || !*next) break;
        const WalkEntry& e = ***next;
        std::string data;
        if (!e.info.IsDir) {
            auto stream = walk.openData();
            EXPECT_TRUE(stream.ok());
            if (!stream) break;
            char buf[65536];
            for (;;) {
                auto n = (*stream)->read(buf);
                EXPECT_TRUE(n.ok());
                if (!n || *n == 0) break;
                data.append(buf, *n);
            }
        }
        out.emplace_back(e.info.Path, std::move(data));
    }
    return out;
}

}  // namespace

TEST(TarGzHandler, AWalkThatLeavesAnIndexLetsTheNextStartInTheMiddle) {
    const fs::path path = variants().dir / "halves.tar.gz";
    // Names are 11 characters plus up to 120 x's. From 90 x's on they pass the 100 a plain tar
    // header holds and need an extra pax record before the entry, which a split must not separate
    // from it.
    const std::string cmd =
        "/usr/bin/python3 -c \"import gzip, io, random, sys, tarfile\n"
        "rng = random.Random(9); buf = io.BytesIO()\n"
        "with tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT) as tf:\n"
        "    for d in range(4):\n"
        "        ti = tarfile.TarInfo('d%d' % d); ti.type = tarfile.DIRTYPE; tf.addfile(ti)\n"
        "        for i in range(60):\n"
        "            data = ' '.join(str(rng.random()) for _ in range(rng.randint(1, 12000))).encode()\n"
        "            ti = tarfile.TarInfo('d%d/%s-%03d.txt' % (d, 'x' * rng.randint(1, 120), i))\n"
        "            ti.size = len(data); tf.addfile(ti, io.BytesIO(data))\n"
        "open(sys.argv[1], 'wb').write(gzip.compress(buf.getvalue(), 6))\" '" + path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const LocatedArchive archive = LocatedArchive::atDiskPath(path.string());
    // Nothing is known of the file yet: one walk only.
    EXPECT_TRUE(tarGzFormat().walkInParts(archive, 2).empty());

    auto whole = tarGzFormat().walk(archive);
    ASSERT_TRUE(whole.ok());
    (*whole)->leaveIndex();
    const auto expected = walkAll(**whole);
    whole->reset();
    // Four directories, each with itself and 60 files: 4 x 61 = 244.
    ASSERT_EQ(expected.size(), 244u);

    auto parts = tarGzFormat().walkInParts(archive, 2);
    ASSERT_EQ(parts.size(), 2u);
    auto got = walkAll(*parts[0]);
    const size_t head = got.size();
    for (auto& e : walkAll(*parts[1])) got.push_back(std::move(e));
    // An even split would be 122. The wide bounds allow for a cut that depends on where resume
    // points and entry headers fall.
    EXPECT_GT(head, 40u);
    EXPECT_LT(head, 200u);
    // Equality in order shows that no entry was lost, repeated or cut in two where the parts meet.
    EXPECT_TRUE(got == expected);
    parts.clear();

    // A file that changed since is never split by its old index.
    const auto later = fs::last_write_time(path) + std::chrono::seconds(5);
    // Moves only the file's times; its bytes and size stay as they were, so the identity alone
    // must rule the index out.
    fs::last_write_time(path, later);
    EXPECT_TRUE(tarGzFormat().walkInParts(archive, 2).empty());
}
