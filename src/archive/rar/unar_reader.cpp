// The RAR reader over the XADMaster tools: "lsar -j" for the entries, "unar"
// streaming one entry to its standard output for the data. The archive is the
// caller's open file, handed to each child as descriptor 3 and named /dev/fd/3,
// so no path is ever opened twice.
#include <isa-l/crc.h>
#include <sys/wait.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "archive/rar/child_process.hpp"
#include "archive/rar/rar_reader.hpp"
#include "common/time.hpp"

namespace cratelens {

namespace {

using Clock = ChildProcess::Clock;
using nlohmann::json;

constexpr auto kListingTimeLimit = std::chrono::seconds(60);
// An entry may take long to unpack, but never this long without a single byte.
constexpr auto kDataIdleLimit = std::chrono::seconds(120);
constexpr auto kExitTimeLimit = std::chrono::seconds(10);
constexpr size_t kListingLimit = 256u << 20;
constexpr const char* kArchiveName = "/dev/fd/3";

struct Item {
    RarEntry entry;
    std::int64_t index = 0;
    std::optional<std::uint32_t> crc;
};

std::optional<std::int64_t> intField(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return std::nullopt;
}

bool flagField(const json& obj, const char* key) { return intField(obj, key).value_or(0) != 0; }

// "YYYY-MM-DD hh:mm:ss +hhmm" as lsar prints it.
struct PrintedTime {
    std::int64_t y, mo, d, h, mi, s;
    std::int64_t offsetSeconds;
};

std::optional<PrintedTime> parsePrintedTime(std::string_view t) {
    if (t.size() < 25 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':' || t[19] != ' ')
        return std::nullopt;
    auto num = [&](size_t pos, size_t len, std::int64_t& out) {
        auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, out);
        return ec == std::errc() && p == t.data() + pos + len;
    };
    PrintedTime r{};
    std::int64_t oh = 0, om = 0;
    if (!num(0, 4, r.y) || !num(5, 2, r.mo) || !num(8, 2, r.d) || !num(11, 2, r.h) || !num(14, 2, r.mi) ||
        !num(17, 2, r.s) || (t[20] != '+' && t[20] != '-') || !num(21, 2, oh) || !num(23, 2, om))
        return std::nullopt;
    r.offsetSeconds = (t[20] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    return r;
}

// RAR 4 stores the wall-clock time of the packing machine (a DOS time), which
// lsar prints unchanged; RAR 5 stores an instant, shown in the local zone.
std::string listTime(const json& obj, bool rar5) {
    auto it = obj.find("XADLastModificationDate");
    if (it == obj.end() || !it->is_string()) return std::string(kUnsetListTime);
    auto t = parsePrintedTime(it->get_ref<const std::string&>());
    if (!t) return std::string(kUnsetListTime);
    if (!rar5) return formatCivil(t->y, t->mo, t->d, t->h, t->mi, t->s);
    std::int64_t unix = daysFromCivil(t->y, static_cast<unsigned>(t->mo), static_cast<unsigned>(t->d)) * 86400 +
                        t->h * 3600 + t->mi * 60 + t->s - t->offsetSeconds;
    return formatLocal(unix);
}

// XADMaster's error codes, for the ones an archive can cause.
std::string xadErrorText(std::int64_t code) {
    switch (code) {
        case 2: return "Attempted to read more data than was available";
        case 4: return "Illegal parameters";
        case 6: return "Illegal data";
        case 7: return "Not supported";
        case 9: return "Error on decrunching";
        case 10: return "Unknown file type";
        case 15: return "Password required";
        case 17: return "Wrong checksum";
        case 20: return "Unknown data format";
        default: return "error " + std::to_string(code);
    }
}

std::string childFailure(const char* tool, const ChildProcess& child, std::optional<int> status) {
    std::string text = child.errorText();
    if (text.find("requires a password") != std::string::npos)
        return std::string(tool) + ": the archive is encrypted and needs a password";
    if (!text.empty()) return std::string(tool) + ": " + text;
    if (status) return std::string(tool) + ": " + describeWaitStatus(*status);
    return std::string(tool) + ": failed";
}

std::uint32_t crc32Update(std::uint32_t crc, std::span<const char> data) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// The data of one entry: unar's standard output, checked against the entry's
// size and CRC. When unar delivers nothing good for a RAR 5 entry, libarchive's
// RAR 5 reader takes over.
class UnarEntryStream final : public FileReader {
public:
    UnarEntryStream(int archiveFd, const Item& item, bool rar5) : archiveFd_(archiveFd), item_(item), rar5_(rar5) {}

    Status start() {
        if (item_.entry.encrypted) {
            failed_ = Error("the entry is encrypted and no password can be given");
            return Ok;
        }
        auto child = ChildProcess::spawn(
            {"unar", "-q", "-nr", "-o", "-", "-i", kArchiveName, std::to_string(item_.index)}, archiveFd_);
        if (!child) return child.takeError();
        child_ = std::move(child).value();
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (ended_) return size_t{0};
        for (;;) {
            Result<size_t> n = fallback_ ? fallback_->read(buf) : child_.read(buf, Clock::now() + kDataIdleLimit);
            if (!n) return fail(n.takeError());
            if (*n > 0) {
                delivered_ += *n;
                if (delivered_ > static_cast<std::uint64_t>(item_.entry.size))
                    return fail(Error(source() + ": the entry's data are longer than its header says"));
                crc_ = crc32Update(crc_, buf.first(*n));
                return *n;
            }
            Status err = finishSource();
            if (!err) {
                ended_ = true;
                close();
                return size_t{0};
            }
            if (!fallback_ && delivered_ == 0 && rar5_) {
                auto other = openLibarchiveRar5Entry(archiveFd_, item_.index, item_.entry.name);
                if (!other) return fail(Error(err->message() + "; libarchive: " + other.error().message()));
                fallback_ = std::move(other).value();
                crc_ = 0;
                continue;
            }
            return fail(std::move(*err));
        }
    }

    Status close() override {
        child_.killAndReap();
        if (fallback_) fallback_->close();
        return Ok;
    }

private:
    std::string source() const { return fallback_ ? "libarchive" : "unar"; }

    Error fail(Error e) {
        failed_ = e;
        close();
        return e;
    }

    // The source reached its end: did it deliver the entry whole and intact?
    Status finishSource() {
        if (!fallback_) {
            auto status = child_.wait(Clock::now() + kExitTimeLimit);
            if (!status) return Error("unar: " + status.error().message());
            if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Error(childFailure("unar", child_, *status));
        }
        if (delivered_ != static_cast<std::uint64_t>(item_.entry.size))
            return Error(source() + ": the entry's data ended after " + std::to_string(delivered_) + " of " +
                         std::to_string(item_.entry.size) + " bytes");
        if (item_.crc && *item_.crc != crc_) return Error(source() + ": the entry's data fail their CRC-32 check");
        return Ok;
    }

    int archiveFd_;
    Item item_;
    bool rar5_;
    ChildProcess child_;
    std::unique_ptr<FileReader> fallback_;
    std::uint64_t delivered_ = 0;
    std::uint32_t crc_ = 0;
    bool ended_ = false;
    std::optional<Error> failed_;
};

class UnarRarReader final : public RarReader {
public:
    UnarRarReader(int archiveFd, bool rar5, std::vector<Item> items, std::optional<Error> tailError)
        : archiveFd_(archiveFd), rar5_(rar5), items_(std::move(items)), tailError_(std::move(tailError)) {}

    Result<std::optional<RarEntry>> next() override {
        if (pos_ < items_.size()) {
            current_ = pos_++;
            return std::optional<RarEntry>(items_[*current_].entry);
        }
        current_.reset();
        if (tailError_) return *tailError_;
        return std::optional<RarEntry>();
    }

    Result<std::unique_ptr<FileReader>> openData() override {
        if (!current_) return Error("no current entry");
        const Item& item = items_[*current_];
        if (item.entry.isDir) return Error("the entry is a directory");
        auto stream = std::make_unique<UnarEntryStream>(archiveFd_, item, rar5_);
        if (auto err = stream->start()) return *err;
        return std::unique_ptr<FileReader>(std::move(stream));
    }

private:
    int archiveFd_;
    bool rar5_;
    std::vector<Item> items_;
    std::optional<Error> tailError_;
    size_t pos_ = 0;
    std::optional<size_t> current_;
};

}  // namespace

std::uint32_t rarEntryMode(bool rar5, std::int64_t hostOs, std::uint64_t attributes) {
    const bool windows = rar5 ? hostOs == 0 : (hostOs >= 0 && hostOs <= 2);
    if (windows) return (attributes & 1) ? 0444 : 0666;
    return static_cast<std::uint32_t>(attributes & 0777);
}

Result<std::unique_ptr<RarReader>> openRarReader(File& archive) {
    // lsar turns RAR 4 wall-clock times into instants in its own zone, which it
    // takes from the system, not from TZ; in a zone with daylight saving a time
    // in the skipped hour would come back an hour off. In UTC it comes back as stored.
    auto child = ChildProcess::spawn({"lsar", "-j", kArchiveName}, archive.fd(), {"GNUSTEP_TZ=UTC"});
    if (!child) return child.takeError();
    const auto deadline = Clock::now() + kListingTimeLimit;
    auto out = child->readAll(kListingLimit, deadline);
    if (!out) return Error("lsar: " + out.error().message());
    auto status = child->wait(deadline);
    if (!status) return Error("lsar: " + status.error().message());

    json listing = json::parse(*out, nullptr, false);
    if (listing.is_discarded() || !listing.is_object()) return Error(childFailure("lsar", *child, *status));
    auto format = listing.find("lsarFormatName");
    if (format == listing.end() || !format->is_string()) {
        std::string text = child->errorText();
        return Error(text.empty() ? "not a RAR archive" : childFailure("lsar", *child, *status));
    }
    const std::string& formatName = format->get_ref<const std::string&>();
    if (formatName != "RAR" && formatName != "RAR 5") return Error("not a RAR archive (" + formatName + ")");
    const bool rar5 = formatName == "RAR 5";

    std::vector<Item> items;
    auto contents = listing.find("lsarContents");
    if (contents != listing.end() && contents->is_array()) {
        items.reserve(contents->size());
        for (const json& obj : *contents) {
            if (!obj.is_object()) continue;
            auto name = obj.find("XADFileName");
            if (name == obj.end() || !name->is_string()) continue;
            Item item;
            item.entry.name = name->get<std::string>();
            item.entry.isDir = flagField(obj, "XADIsDirectory");
            item.entry.size = item.entry.isDir ? 0 : std::max<std::int64_t>(0, intField(obj, "XADFileSize").value_or(0));
            item.entry.modTime = listTime(obj, rar5);
            item.entry.encrypted = flagField(obj, "XADIsEncrypted");
            auto host = intField(obj, rar5 ? "RAR5OS" : "RAROS");
            auto attrs = intField(obj, rar5 ? "RAR5Attributes" : "RARAttributes");
            if (host && attrs) item.entry.mode = rarEntryMode(rar5, *host, static_cast<std::uint64_t>(*attrs));
            item.index = intField(obj, "XADIndex").value_or(static_cast<std::int64_t>(items.size()));
            if (rar5) {
                if (auto crc = intField(obj, "RAR5CRC32")) item.crc = static_cast<std::uint32_t>(*crc);
            } else if ((intField(obj, "RARFlags").value_or(0) & 0x03) == 0) {
                // A file split over volumes carries no CRC of its whole data here.
                if (auto crc = intField(obj, "RARCRC32")) item.crc = static_cast<std::uint32_t>(*crc);
            }
            items.push_back(std::move(item));
        }
    }

    std::optional<Error> tailError;
    if (auto code = intField(listing, "lsarError"); code && *code != 0)
        tailError = Error("lsar: " + xadErrorText(*code));
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        tailError = Error(childFailure("lsar", *child, *status));
    // lsar reads past damaged headers; the walk stops at the first one.
    if (auto damage = checkRarHeaders(archive.fd(), rar5)) {
        if (items.size() > damage->filesBefore || !tailError) {
            if (items.size() > damage->filesBefore) items.resize(damage->filesBefore);
            tailError = Error(damage->problem);
        }
    }
    return std::unique_ptr<RarReader>(
        std::make_unique<UnarRarReader>(archive.fd(), rar5, std::move(items), std::move(tailError)));
}

}  // namespace cratelens
