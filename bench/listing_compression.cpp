// Compresses one file (a listing reply) with the codings a listing could be
// sent in and prints, for each, the compressed size and the CPU time of the
// best of three runs: ISA-L's gzip at its levels 1 to 3 (what the service
// uses), zlib at levels 1 and 6, and Brotli at qualities 1 to 5 and 11.
//   listing_compression FILE
#include <brotli/encode.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// In 64 KiB pieces, as the service hands them over.
size_t isal(const std::string& in, int level) {
    static const size_t kBuf[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    std::vector<uint8_t> levelBuf(kBuf[level]);
    std::vector<uint8_t> out(in.size() + 65536);
    isal_zstream s{};
    isal_deflate_init(&s);
    s.level = level;
    s.level_buf = levelBuf.data();
    s.level_buf_size = levelBuf.size();
    s.gzip_flag = IGZIP_GZIP;
    s.next_out = out.data();
    s.avail_out = out.size();
    for (size_t at = 0; at < in.size(); at += 65536) {
        s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data() + at));
        s.avail_in = std::min<size_t>(65536, in.size() - at);
        s.end_of_stream = at + 65536 >= in.size();
        while (s.avail_in > 0 || (s.end_of_stream && s.internal_state.state != ZSTATE_END)) isal_deflate(&s);
    }
    return out.size() - s.avail_out;
}

size_t zlib(const std::string& in, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<Bytef> out(deflateBound(&z, in.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = in.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

size_t brotli(const std::string& in, int quality) {
    size_t n = BrotliEncoderMaxCompressedSize(in.size());
    std::vector<uint8_t> out(n);
    BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &n, out.data());
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::printf("%-22s %12s %8s %10s\n", "coding", "bytes", "ratio", "CPU ms");
    std::printf("%-22s %12zu %8s %10s\n", "none", in.size(), "1.00", "-");
    auto row = [&](const char* name, const std::function<size_t()>& run) {
        size_t bytes = 0;
        double best = 1e18;
        for (int i = 0; i < 3; ++i) {
            double t0 = cpuMs();
            bytes = run();
            best = std::min(best, cpuMs() - t0);
        }
        std::printf("%-22s %12zu %8.2f %10.1f\n", name, bytes, double(in.size()) / bytes, best);
    };
    for (int l = 1; l <= 3; ++l) row(("gzip, ISA-L level " + std::to_string(l)).c_str(), [&] { return isal(in, l); });
    for (int l : {1, 6}) row(("gzip, zlib level " + std::to_string(l)).c_str(), [&] { return zlib(in, l); });
    for (int q : {1, 2, 3, 4, 5, 11}) row(("brotli quality " + std::to_string(q)).c_str(), [&] { return brotli(in, q); });
    return 0;
}
