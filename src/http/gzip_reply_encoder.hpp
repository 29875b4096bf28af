#pragma once
// Replies compressed with gzip for clients that accept it: the Accept-Encoding
// check, a gzip stream made as its input arrives (ISA-L's deflate), and a
// reply body written through it.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/context.hpp"

namespace cratelens::http {

// Whether an Accept-Encoding value allows gzip: "gzip", "x-gzip" or "*" with
// no q-value or one above 0 (letter case ignored).
bool acceptsGzip(std::string_view acceptEncoding);

// One gzip member (header, deflate data, CRC-32 and size), compressed piece
// by piece; the output is appended as ISA-L produces it.
class GzipEncoder {
public:
    // `level` is ISA-L's: 1 (fast) to 3 (smallest).
    explicit GzipEncoder(int level = 1);
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    Status write(std::string_view in, std::string& out);
    // Ends the member; nothing may be written after it.
    Status finish(std::string& out);

private:
    Status run(std::string_view in, std::string& out, bool last);
    struct State;
    std::unique_ptr<State> state_;
    bool finished_ = false;
};

// A 200 reply body sent in pieces through gzip, with "Content-Encoding: gzip"
// and "Vary: Accept-Encoding"; the headers go with the first compressed bytes.
class GzipReplyWriter {
public:
    GzipReplyWriter(Context& c, std::string_view contentType);
    Status write(std::string_view piece);
    // Sends the end of the stream; the reply's chunked end follows when the
    // handler returns.
    Status finish();

    // A body known whole: compressed and sent with its Content-Length.
    static Status sendWhole(Context& c, std::string_view contentType, std::string_view body);

private:
    Status flush();
    Context& c_;
    GzipEncoder encoder_;
    std::string out_;
};

}  // namespace cratelens::http
