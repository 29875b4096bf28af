// Our own LZMA/LZMA2 decoder: byte for byte what liblzma's encoder was given,
// on every kind of data, level and window; snapshots that decoding goes on
// from; bad input that ends in an error. Then 7z folders through it, checked
// against 7zz, with resume points left by one read and used by the next.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "archive/codecs/lzma_decoder.hpp"
#include "archive/sevenzip/lzma_resume_points.hpp"
#include "archive/sevenzip/seven_zip_coders.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "archive/sevenzip/spilled_resume_points.hpp"
#include "tempfiles/temp_file_manager.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"

using namespace cratelens;
using namespace cratelens::lzma;
namespace fs = std::filesystem;

namespace {

// Gives a string in pieces of `step` bytes.
class Pieces final : public Reader {
public:
    Pieces(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({buf.size(), data_.size() - at_, step_});
        std::memcpy(buf.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string data_;
    size_t step_, at_ = 0;
};

enum class Kind { Text, Noise, Mixed };

std::string sample(size_t n, Kind kind, unsigned seed) {
    static const char* kWords[] = {"archive ", "entry ", "folder\n", "solid ", "block ", "window\t", "match ", "literal "};
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        bool noise = kind == Kind::Noise || (kind == Kind::Mixed && (s.size() / 70'000) % 2 == 1);
        if (noise) s.push_back(static_cast<char>(gen()));
        else s += kWords[gen() % 8];
    }
    s.resize(n);
    return s;
}

std::string encode(const std::string& in, Format format, std::uint32_t preset, std::uint32_t dict) {
    lzma_options_lzma o;
    lzma_lzma_preset(&o, preset);
    o.dict_size = dict;
    lzma_filter chain[] = {{format == Format::Lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &o},
                           {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, chain), LZMA_OK);
    std::string out(in.size() + in.size() / 2 + 65536, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

DecoderSettings settingsFor(Format format, std::uint32_t preset, std::uint32_t dict, std::uint64_t size) {
    DecoderSettings s;
    s.format = format;
    s.dictSize = dict;
    lzma_options_lzma o;
    lzma_lzma_preset(&o, preset);
    s.properties = {static_cast<std::uint8_t>(o.lc), static_cast<std::uint8_t>(o.lp), static_cast<std::uint8_t>(o.pb)};
    if (format == Format::Lzma) s.outSize = size;
    return s;
}

// All the decoder gives, or its error.
Result<std::string> drain(Reader& r, size_t step, std::uint64_t stopAt = UINT64_MAX) {
    std::string out, buf(step, '\0');
    while (out.size() < stopAt) {
        auto n = r.read(std::span<char>(buf).first(static_cast<size_t>(std::min<std::uint64_t>(step, stopAt - out.size()))));
        if (!n) return n.takeError();
        if (*n == 0) break;
        out.append(buf.data(), *n);
    }
    return out;
}

TEST(OwnLzmaDecoder, GivesBackWhatTheEncoderWasGiven) {
    struct Case {
        Format format;
        Kind kind;
        std::uint32_t preset, dict;
    };
    // The 4 KiB window wraps many times; noise makes LZMA2 store its chunks.
    const Case cases[] = {
        {Format::Lzma2, Kind::Text, 0, 1 << 20},  {Format::Lzma2, Kind::Text, 9 | LZMA_PRESET_EXTREME, 4096},
        {Format::Lzma2, Kind::Noise, 6, 1 << 20}, {Format::Lzma2, Kind::Mixed, 6, 4096},
        {Format::Lzma2, Kind::Mixed, 1, 1 << 16}, {Format::Lzma, Kind::Text, 6, 4096},
        {Format::Lzma, Kind::Mixed, 9, 1 << 20},  {Format::Lzma, Kind::Noise, 0, 1 << 16},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << " kind " << int(c.kind) << " preset "
                                        << (c.preset & 0xFF) << " dict " << c.dict);
        ++seed;
        std::string data = sample(700'000 + seed * 911, c.kind, seed);
        std::string packed = encode(data, c.format, c.preset, c.dict);
        // Input a byte at a time and in large reads; output in odd pieces.
        for (auto [inStep, outStep] : {std::pair<size_t, size_t>{1, 4093}, {1 << 20, 1 << 20}}) {
            auto d = LzmaDecoder::open(std::make_unique<Pieces>(packed, inStep), settingsFor(c.format, c.preset, c.dict, data.size()));
            ASSERT_OK(d);
            auto out = drain(**d, outStep);
            ASSERT_OK(out);
            EXPECT_TRUE(*out == data) << out->size() << " of " << data.size();
        }
    }
}

// Snapshots every ~100 KB of a stream that the window wraps around: each one
// (compressed or not) goes on to the very same bytes.
TEST(OwnLzmaDecoder, GoesOnFromEverySnapshot) {
    for (Format format : {Format::Lzma2, Format::Lzma}) {
        SCOPED_TRACE(int(format));
        std::string data = sample(900'000, Kind::Mixed, 5);
        std::string packed = encode(data, format, 6, 1 << 16);
        DecoderSettings settings = settingsFor(format, 6, 1 << 16, data.size());
        auto d = LzmaDecoder::open(std::make_unique<Pieces>(packed, 5000), settings);
        ASSERT_OK(d);
        std::vector<DecoderSnapshot> snaps;
        std::string got;
        while (got.size() < data.size()) {
            auto part = drain(**d, 777, std::min<std::uint64_t>(got.size() + 100'003, data.size()));
            ASSERT_OK(part);
            got += *part;
            auto snap = (*d)->snapshot();
            ASSERT_OK(snap);
            if (snaps.size() % 2 == 1) {
                ASSERT_OK(snap->compress());
            }
            snaps.push_back(std::move(*snap));
        }
        ASSERT_TRUE(got == data);
        for (const auto& snap : snaps) {
            ASSERT_EQ(snap.unpackedOffset, std::min<std::uint64_t>(snap.unpackedOffset, data.size()));
            auto resumed = LzmaDecoder::resume(std::make_unique<Pieces>(packed.substr(snap.packedOffset), 3000),
                                               settings, snap);
            ASSERT_OK(resumed);
            auto rest = drain(**resumed, 65536);
            ASSERT_OK(rest);
            EXPECT_TRUE(*rest == data.substr(snap.unpackedOffset)) << snap.unpackedOffset;
        }
        // A snapshot of a decoder with another window is refused.
        DecoderSettings other = settings;
        other.dictSize = 1 << 20;
        EXPECT_FALSE(LzmaDecoder::resume(std::make_unique<Pieces>(packed, 1), other, snaps[1]));
    }
}

TEST(OwnLzmaDecoder, BadInputEndsInAnError) {
    std::string data = sample(300'000, Kind::Mixed, 9);
    const std::string lzma2 = encode(data, Format::Lzma2, 6, 1 << 20);
    const std::string lzma1 = encode(data, Format::Lzma, 6, 1 << 20);
    ASSERT_GE(static_cast<std::uint8_t>(lzma2[0]), 0xE0);  // LZMA chunk: dictionary reset, properties
    auto with = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    struct Case {
        const char* what;
        Format format;
        std::string stream;
        std::uint64_t outSize = UINT64_MAX;
    };
    const std::uint8_t packedLow = static_cast<std::uint8_t>(lzma2[4]);
    const Case cases[] = {
        {"LZMA2 cut short", Format::Lzma2, lzma2.substr(0, lzma2.size() / 2)},
        {"LZMA2 without its end marker", Format::Lzma2, lzma2.substr(0, lzma2.size() - 1)},
        {"a chunk's packed size one too large", Format::Lzma2, with(lzma2, 4, static_cast<char>(packedLow + 1))},
        {"a chunk's packed size one too small", Format::Lzma2, with(lzma2, 4, static_cast<char>(packedLow - 1))},
        {"first chunk without a dictionary reset", Format::Lzma2, with(lzma2, 0, '\x80')},
        {"first chunk stored without a reset", Format::Lzma2, std::string("\x02\x00\x00x\x00", 5)},
        {"properties missing after a stored reset", Format::Lzma2, std::string("\x01\x00\x00x\xA0\x00\x00\x00\x05\x00\x00\x00\x00\x00", 14)},
        {"an unknown control byte", Format::Lzma2, with(lzma2, 0, '\x03')},
        {"properties out of range", Format::Lzma2, with(lzma2, 5, '\xE1')},
        {"the end marker before the stated size", Format::Lzma2, lzma2, data.size() + 1},
        {"range coder's first byte not zero", Format::Lzma2, with(lzma2, 6, '\x01')},
        {"LZMA cut short", Format::Lzma, lzma1.substr(0, lzma1.size() / 2), data.size()},
        {"LZMA damaged", Format::Lzma, with(lzma1, lzma1.size() / 3, '\x55'), data.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderSettings s = settingsFor(c.format, 6, 1 << 20, data.size());
        s.outSize = c.outSize;
        auto d = LzmaDecoder::open(std::make_unique<Pieces>(c.stream, 70'000), s);
        ASSERT_OK(d);
        auto out = drain(**d, 1 << 16);
        EXPECT_FALSE(out) << out->size();
        EXPECT_FALSE((*d)->read(std::span<char>(data).first(10)));  // and stays failed
    }
}

// 7z folders that our decoder reads (resume points every 256 KiB, so that
// these small ones qualify), entry by entry against `7zz e -so`.
class OwnDecoderIn7z : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("cratelens-own-lzma-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "src");
        for (int i = 0; i < 12; ++i) {
            std::ofstream(dir_ / "src" / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
                << sample(100'000 + i * 37'000, i % 3 == 2 ? Kind::Mixed : Kind::Text, 40 + i);
        }
        previous_ = sevenzip::resumePointSpacing();
        sevenzip::setResumePointSpacing(256 << 10);
    }
    static void TearDownTestSuite() {
        sevenzip::setResumePointSpacing(previous_);
        fs::remove_all(dir_);
    }

    static std::string make(const std::string& name, const std::string& switches) {
        std::string path = (dir_ / name).string();
        std::string cmd = "cd '" + (dir_ / "src").string() + "' && 7zz a -bso0 -bsp0 " + switches + " '" + path + "' . >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }
    static std::string sevenZipGives(const std::string& archive, const std::string& entry) {
        fs::path out = dir_ / "expected";
        std::string cmd = "7zz e -so '" + archive + "' '" + entry + "' > '" + out.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return cratelens::testing::readFileText(out);
    }

    // Reads the archive's last entry through our reader and checks it against
    // 7zz's; gives where it starts in the (one) folder's output.
    static void readLastEntry(const std::string& archive, std::uint64_t* start = nullptr) {
        auto reader = SevenZipReader::open(archive);
        ASSERT_OK(reader);
        std::optional<SevenZipEntry> last;
        std::uint64_t at = 0;
        for (;;) {
            auto e = reader->next();
            ASSERT_OK(e);
            if (!*e) break;
            if (last) at += static_cast<std::uint64_t>(last->size);
            last = **e;
        }
        if (start) *start = at;
        auto stream = reader->openEntry(*last);
        ASSERT_OK(stream);
        auto got = drain(**stream, 65536);
        ASSERT_OK(got);
        EXPECT_TRUE(*got == sevenZipGives(archive, last->name));
    }
    // The resume points of the archive's one packed stream (it begins after the signature header).
    static std::vector<std::uint64_t> pointsIn(const std::string& archive) {
        auto file = File::open(archive, O_RDONLY);
        EXPECT_OK(file);
        return sevenzip::resumePointsOf(*file, 32);
    }

    static inline fs::path dir_;
    static inline std::uint64_t previous_ = 0;
};

TEST_F(OwnDecoderIn7z, EveryLevelAndChainReadsAsSevenZipReadsIt) {
    // A window of 256 KiB leaves points in these small folders; the chains
    // and the folders of one file each stay with liblzma, and must still read.
    const char* kinds[] = {"-m0=LZMA -mx=1", "-m0=LZMA:d=256k -mx=5", "-m0=LZMA -mx=9", "-m0=LZMA2 -mx=1 -mmt=1",
                           "-m0=LZMA2 -mx=5 -mmt=1", "-m0=LZMA2:d=256k -mx=9 -mmt=1", "-m0=Delta:4 -m1=LZMA2 -mmt=1",
                           "-m0=BCJ -m1=LZMA -mx=7", "-ms=off -m0=LZMA2 -mx=3 -mmt=1"};
    int n = 0;
    for (const char* switches : kinds) {
        SCOPED_TRACE(switches);
        std::string archive = make("a" + std::to_string(n++) + ".7z", switches);
        // 7zz gives every entry, one after the other, in the archive's order.
        const std::string expected = sevenZipGives(archive, "*");
        // Twice: the second time from the points the first one left.
        for (int pass = 0; pass < 2; ++pass) {
            auto reader = SevenZipReader::open(archive);
            ASSERT_OK(reader);
            std::string all;
            for (;;) {
                auto e = reader->next();
                ASSERT_OK(e);
                if (!*e) break;
                auto stream = reader->openEntry(**e);
                ASSERT_OK(stream);
                auto got = drain(**stream, 100'003);
                ASSERT_OK(got);
                all += *got;
            }
            EXPECT_TRUE(all == expected) << "pass " << pass;
        }
    }
}

TEST_F(OwnDecoderIn7z, PointsAreLeftByAReadAndNeverUsedOnceTheFileChanged) {
    std::string archive = make("points.7z", "-m0=LZMA2:d=256k -mx=5 -mmt=1");
    auto readLast = [&] { readLastEntry(archive); };
    auto points = [&] { return pointsIn(archive); };
    EXPECT_TRUE(points().empty());
    readLast();
    auto left = points();
    ASSERT_GE(left.size(), 4u);
    for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], (i + 1) * (256u << 10));
    readLast();  // from the last point: none added, same bytes
    EXPECT_EQ(points(), left);

    // The same bytes written again: another version of the file, whose points start afresh.
    std::string bytes = cratelens::testing::readFileText(archive);
    fs::remove(archive);
    std::ofstream(archive, std::ios::binary) << bytes;
    EXPECT_TRUE(points().empty());
    readLast();
    EXPECT_EQ(points(), left);

    // A window past the decoder memory limit is refused before anything is allocated.
    const std::uint64_t limit = sevenzip::decoderMemoryLimit();
    sevenzip::setDecoderMemoryLimit(128 << 10);
    auto reader = SevenZipReader::open(archive);
    ASSERT_OK(reader);
    auto first = reader->next();
    ASSERT_OK(first);
    auto refused = reader->openEntry(**first);
    sevenzip::setDecoderMemoryLimit(limit);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("more than the limit"), std::string::npos) << refused.error().message();
}

}  // namespace

namespace {

// A temporary file manager of the test's own as the service's, for the points
// spilled while it lives; they are let go before it ends.
struct ServiceTempFolder {
    explicit ServiceTempFolder(const fs::path& base) {
        fs::remove_all(base);
        auto m = TempFileManager::start(base.string(), TempFileManager::Timing{});
        EXPECT_OK(m);
        manager = std::move(*m);
        tempManager = manager.get();
    }
    ~ServiceTempFolder() {
        sevenzip::dropAllSpilledPoints();
        tempManager = nullptr;
    }
    // The point files in the folder.
    size_t pointFiles() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(manager->directory()))
            n += e.path().filename().string().starts_with("lzma-point-");
        return n;
    }
    std::unique_ptr<TempFileManager> manager;
};

// A point on disk as the test sees it (holding no reference, which would keep its file).
struct DiskPoint {
    std::uint64_t at, bytes;
    std::string path;
    bool operator==(const DiskPoint&) const = default;
};

std::vector<DiskPoint> spilledIn(const std::string& archive) {
    auto file = File::open(archive, O_RDONLY);
    EXPECT_OK(file);
    auto id = FileIdentity::of(*file);
    EXPECT_TRUE(id);
    std::vector<DiskPoint> out;
    if (id)
        for (const auto& p : sevenzip::spilledPointsOf(*id, 32)) out.push_back({p->unpackedOffset, p->bytes, p->path()});
    return out;
}

void forgetPointsInMemory(const std::string& archive) {
    auto file = File::open(archive, O_RDONLY);
    ASSERT_OK(file);
    sevenzip::dropResumePointsInMemory(*file);
}

}  // namespace

// Every point also goes to the temporary folder, and serves from there once
// memory has let it go; a point file that is cut short, altered or swept gives
// way to the point before it (and is written again by the read that passes
// its place), never to wrong bytes.
TEST_F(OwnDecoderIn7z, PointsOnDiskServeAndBadOnesGiveWay) {
    ServiceTempFolder temp(dir_ / "service");
    std::string archive = make("spill.7z", "-m0=LZMA2:d=256k -mx=5 -mmt=1");
    std::uint64_t lastStart = 0;
    readLastEntry(archive, &lastStart);
    const auto left = pointsIn(archive);
    ASSERT_GE(left.size(), 4u);
    ASSERT_EQ(spilledIn(archive).size(), left.size());
    EXPECT_EQ(temp.pointFiles(), left.size());

    forgetPointsInMemory(archive);
    EXPECT_EQ(pointsIn(archive), left);
    readLastEntry(archive);
    EXPECT_EQ(temp.pointFiles(), left.size());

    struct Spoil {
        const char* what;
        std::function<void(const std::string& path)> apply;
    } spoils[] = {
        {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 7); }},
        {"altered",
         [](const std::string& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
             f.put('\x5A');
         }},
        {"another point's header",
         [](const std::string& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(80);  // the output offset it claims
             f.put('\x01');
         }},
        {"swept", [](const std::string& p) { fs::remove(p); }},
    };
    for (const auto& spoil : spoils) {
        SCOPED_TRACE(spoil.what);
        forgetPointsInMemory(archive);
        const auto before = spilledIn(archive);
        ASSERT_EQ(before.size(), left.size());
        // The point the read starts at.
        size_t used = 0;
        while (used + 1 < before.size() && before[used + 1].at <= lastStart) ++used;
        ASSERT_GT(used, 0u);
        spoil.apply(before[used].path);
        readLastEntry(archive);
        const auto after = spilledIn(archive);
        ASSERT_EQ(after.size(), left.size());
        for (size_t i = 0; i < after.size(); ++i) {
            if (i == used)
                EXPECT_NE(after[i].path, before[i].path);  // let go, and left again by the read from the one before
            else
                EXPECT_EQ(after[i], before[i]) << i;
        }
        EXPECT_EQ(temp.pointFiles(), left.size());
    }

    // The archive rewritten in place with the same bytes (the same file and
    // size): its old points are never used, and their files go.
    std::string bytes = cratelens::testing::readFileText(archive);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_TRUE(pointsIn(archive).empty());
    EXPECT_EQ(temp.pointFiles(), 0u);
    readLastEntry(archive);
    EXPECT_EQ(pointsIn(archive), left);

    // What a killed process left is removed by the next start-up in that folder.
    ASSERT_GT(temp.pointFiles(), 0u);
    auto restarted = TempFileManager::start((dir_ / "service").string(), TempFileManager::Timing{});
    ASSERT_OK(restarted);
    EXPECT_EQ(temp.pointFiles(), 0u);
}

// The free-space floor reached: points are kept in memory only, and no file
// is left behind.
TEST_F(OwnDecoderIn7z, PointsStayInMemoryWhenTheDiskIsAtItsFloor) {
    ServiceTempFolder temp(dir_ / "service");
    std::string archive = make("floor.7z", "-m0=LZMA2:d=256k -mx=5 -mmt=1");
    temp.manager->setFreeSpaceFloor(std::uint64_t{1} << 62);
    readLastEntry(archive);
    EXPECT_GE(pointsIn(archive).size(), 4u);
    EXPECT_TRUE(spilledIn(archive).empty());
    EXPECT_EQ(temp.pointFiles(), 0u);
    EXPECT_TRUE(temp.manager->snapshot().empty());
}

// Past the cap on disk, the least recently used archive's points go first,
// then every other point of the stream being recorded, its newest staying.
TEST(SpilledResumePoints, CapDropsOtherArchivesThenEveryOtherPoint) {
    const fs::path base = fs::temp_directory_path() / ("cratelens-spill-cap-" + std::to_string(::getpid()));
    ServiceTempFolder temp(base);
    auto point = [](std::uint64_t at) {
        lzma::DecoderSnapshot p;
        p.packedOffset = at / 2;
        p.unpackedOffset = at;
        p.state = std::vector<std::uint8_t>(10'000, static_cast<std::uint8_t>(at));
        p.compressed = true;
        return p;
    };
    const std::uint64_t each = 104 + 10'000;  // header and state
    const std::uint64_t cap = sevenzip::spilledPointCap();
    sevenzip::setSpilledPointCap(5 * each);
    FileIdentity older{1, 1, 100, 0, 0, 0, 0}, newer{1, 2, 100, 0, 0, 0, 0};
    auto offsets = [](const FileIdentity& id) {
        std::vector<std::uint64_t> out;
        for (const auto& p : sevenzip::spilledPointsOf(id, 32)) out.push_back(p->unpackedOffset);
        return out;
    };
    for (std::uint64_t at : {1000, 2000}) EXPECT_TRUE(sevenzip::spillPoint(*temp.manager, older, 32, point(at)).kept);
    std::vector<bool> thinned;
    for (std::uint64_t at = 1000; at <= 8000; at += 1000) {
        auto outcome = sevenzip::spillPoint(*temp.manager, newer, 32, point(at));
        EXPECT_TRUE(outcome.kept) << at;
        thinned.push_back(outcome.thinned);
    }
    EXPECT_EQ(thinned, (std::vector<bool>{false, false, false, false, false, true, false, false}));
    EXPECT_TRUE(offsets(older).empty());
    EXPECT_EQ(offsets(newer), (std::vector<std::uint64_t>{2000, 4000, 6000, 7000, 8000}));
    EXPECT_EQ(sevenzip::spilledPointBytes(), 5 * each);
    EXPECT_EQ(temp.pointFiles(), 5u);
    // One point larger than the cap is not kept at all.
    lzma::DecoderSnapshot big = point(9000);
    big.state.resize(5 * each);
    EXPECT_FALSE(sevenzip::spillPoint(*temp.manager, newer, 32, big).kept);
    EXPECT_EQ(temp.pointFiles(), 5u);
    sevenzip::setSpilledPointCap(cap);
    // A point on disk loads back only for its own archive version and stream.
    auto kept = sevenzip::spilledPointsOf(newer, 32);
    auto loaded = kept.back()->load(newer, 32);
    ASSERT_OK(loaded);
    EXPECT_TRUE(loaded->state == point(8000).state);
    EXPECT_FALSE(kept.back()->load(older, 32));
    EXPECT_FALSE(kept.back()->load(newer, 64));
    kept.clear();
    sevenzip::dropAllSpilledPoints();
    EXPECT_EQ(temp.pointFiles(), 0u);
    fs::remove_all(base);
}

// Once a read has left points, a read across several of them decodes the
// stretches between them on two workers, read in order: a long entry as 7zz
// gives it, seam after seam; a point on disk that fails is replaced, in its
// worker, by the one before it; a memory limit too low for two workers
// leaves one decoder.
TEST_F(OwnDecoderIn7z, StretchesBetweenPointsDecodeOnTwoWorkers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single core";
    ServiceTempFolder temp(dir_ / "service");
    fs::create_directories(dir_ / "long");
    std::ofstream(dir_ / "long" / "long.bin", std::ios::binary) << sample(3'000'000, Kind::Mixed, 77);
    std::string archive = (dir_ / "long.7z").string();
    std::string cmd = "cd '" + (dir_ / "long").string() + "' && 7zz a -bso0 -bsp0 -m0=LZMA2:d=256k -mx=5 -mmt=1 '" +
                      archive + "' long.bin >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    readLastEntry(archive);  // one decoder, leaving the points
    const size_t points = pointsIn(archive).size();
    ASSERT_GE(points, 10u);

    auto before = sevenzip::stretchesDecoded();
    readLastEntry(archive);
    EXPECT_EQ(sevenzip::stretchesDecoded() - before, points + 1);  // from the stream's start, then each point

    forgetPointsInMemory(archive);
    auto spilled = spilledIn(archive);
    ASSERT_EQ(spilled.size(), points);
    fs::resize_file(spilled[points / 2].path, 100);
    readLastEntry(archive);

    const std::uint64_t limit = sevenzip::decoderMemoryLimit();
    sevenzip::setDecoderMemoryLimit(4 << 20);
    before = sevenzip::stretchesDecoded();
    readLastEntry(archive);
    sevenzip::setDecoderMemoryLimit(limit);
    EXPECT_EQ(sevenzip::stretchesDecoded(), before);
}
