/*
 * Decides whether a client takes gzip and compresses reply bodies for it with ISA-L. GzipEncoder
 * keeps the deflate stream between calls: write feeds input, finish ends the stream once, and both
 * go through run, which appends what comes out to the caller's string. GzipReplyWriter passes that
 * string to the Context as pieces arrive, while sendWhole compresses a complete body first and
 * sends it as one reply. finish has to be called, since the gzip trailer comes out only then.
 */
#include "http/gzip_reply_encoder.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace cratelens::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A q-value of 0 ("0", "0.", "0.000") refuses the coding; anything else allows it.
bool refusedByWeight(std::string_view params) {
    // Parameters other than q are passed over, and the first q decides.
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos || !equalsNoCase(trim(p.substr(0, eq)), "q")) continue;
        std::string_view v = trim(p.substr(eq + 1));
        if (v.empty() || v[0] != '0') return false;
        // After a leading 0, a refusal needs nothing but zeros and dots: "0.000" gives true, while
        // "0.5" stops at the 5 and gives false.
        return v.find_first_not_of("0.", 0) == std::string_view::npos;
    }
    return false;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    bool star = false;
    while (!acceptEncoding.empty()) {
        size_t comma = acceptEncoding.find(',');
        std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = trim(item.substr(0, semi));
        std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
        // A named gzip decides, whatever "*" says.
        if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip")) return !refusedByWeight(params);
        // "*" only sets a fallback, because a gzip item may still follow: "*, gzip;q=0" ends in
        // false, "br, *" in true.
        if (coding == "*") star = !refusedByWeight(params);
    }
    return star;
}

struct GzipEncoder::State {
    isal_zstream stream{};
    std::vector<uint8_t> levelBuffer;
};

GzipEncoder::GzipEncoder(int level) : state_(std::make_unique<State>()) {
    // The init call fills the stream with defaults, so it has to come before the settings below.
    isal_deflate_init(&state_->stream);
    level = std::clamp(level, 1, 3);
    state_->levelBuffer.resize(level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
    state_->stream.level = static_cast<uint32_t>(level);
    // The stream keeps a raw pointer into levelBuffer, so the vector must not be resized while the
    // stream is in use.
    state_->stream.level_buf = state_->levelBuffer.data();
    state_->stream.level_buf_size = static_cast<uint32_t>(state_->levelBuffer.size());
    state_->stream.gzip_flag = IGZIP_GZIP;
    state_->stream.flush = NO_FLUSH;
}

GzipEncoder::~GzipEncoder() = default;

Status GzipEncoder::write(std::string_view in, std::string& out) {
    if (finished_) return Error("gzip stream already finished");
    return run(in, out, false);
}

Status GzipEncoder::finish(std::string& out) {
    if (finished_) return Error("gzip stream already finished");
    // Set before the run, so a finish that fails cannot be repeated either.
    finished_ = true;
    return run({}, out, true);
}

Status GzipEncoder::run(std::string_view in, std::string& out, bool last) {
    isal_zstream& s = state_->stream;
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(in.size());
    s.end_of_stream = last ? 1 : 0;
    // Room for what the input can become; the loop grows it if ISA-L wants more.
    const size_t room = std::max<size_t>(in.size() + in.size() / 8 + 1024, 16 * 1024);
    while (true) {
        const size_t at = out.size();
        out.resize(at + room);
        s.next_out = reinterpret_cast<uint8_t*>(out.data() + at);
        s.avail_out = static_cast<uint32_t>(room);
        const int rc = isal_deflate(&s);
        // Cuts the string back to the bytes really produced, ahead of the error check, so no
        // unused filler stays in it.
        out.resize(at + room - s.avail_out);
        if (rc != COMP_OK) return Error("gzip compression failed (ISA-L code " + std::to_string(rc) + ")");
        const bool done = last ? s.internal_state.state == ZSTATE_END : s.avail_in == 0;
        // A full output buffer may mean ISA-L still holds bytes, so the loop ends only when space
        // was left over.
        if (done && s.avail_out > 0) return Ok;
    }
}

GzipReplyWriter::GzipReplyWriter(Context& c, std::string_view contentType) : c_(c) {
    c_.setHeader("Content-Type", std::string(contentType));
    c_.setHeader("Content-Encoding", "gzip");
    c_.setHeader("Vary", "Accept-Encoding");
}

Status GzipReplyWriter::write(std::string_view piece) {
    if (auto err = encoder_.write(piece, out_)) return err;
    // ISA-L may hold a small piece back for now; then there is nothing to send yet.
    return out_.empty() ? Ok : flush();
}

Status GzipReplyWriter::finish() {
    if (auto err = encoder_.finish(out_)) return err;
    return flush();
}

Status GzipReplyWriter::flush() {
    auto err = c_.write(out_);
    out_.clear();
    return err;
}

Status GzipReplyWriter::sendWhole(Context& c, std::string_view contentType, std::string_view body) {
    GzipEncoder encoder;
    std::string packed;
    if (auto err = encoder.write(body, packed)) return err;
    if (auto err = encoder.finish(packed)) return err;
    // Set only once compression has succeeded, so a failure leaves the Context untouched for
    // another reply.
    c.setHeader("Content-Encoding", "gzip");
    c.setHeader("Vary", "Accept-Encoding");
    return c.send(200, contentType, packed);
}

}  // namespace cratelens::http
