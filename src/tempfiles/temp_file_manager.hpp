#pragma once
// The temporary file manager: turns a forward stream into a seekable file in its
// own directory, keeps a table of the files (saved to metadata.json), and sweeps
// files left behind for more than a day.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/background.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/free_space.hpp"
#include "common/json.hpp"
#include "common/stream.hpp"
#include "common/time.hpp"

namespace cratelens {

struct TempFileMetadata {
    std::string Path;
    WallTime CreatedAt;
    WallTime LastUsed;
    std::int64_t Size = 0;
};

inline constexpr std::chrono::hours maxFileAge{24};
inline constexpr std::chrono::hours cleanupInterval{1};
inline constexpr std::chrono::seconds metadataSaveDelay{5};
// However busy the service, a change is saved at the latest this long after it.
inline constexpr std::chrono::seconds metadataMaxSaveDelay{30};

using TempFileTable = std::map<std::string, std::shared_ptr<TempFileMetadata>>;

// The metadata file's form: members sorted by name, indented by two spaces.
std::string encodeTempFileTable(const TempFileTable& table);
// Missing members stay empty; a null file or null member is read as nothing.
Result<TempFileTable> decodeTempFileTable(std::string_view text);
// A name the manager gives its copies: "<prefix>-<number>.tmp", the prefix made
// of letters, digits, "_" and "-".
bool isTempFileName(std::string_view name);

class TempFileCopy;

class TempFileManager {
public:
    // The production periods; tests shorten them.
    struct Timing {
        std::chrono::nanoseconds maxAge = maxFileAge;
        std::chrono::nanoseconds cleanupPeriod = cleanupInterval;
        std::chrono::nanoseconds saveDelay = metadataSaveDelay;
        std::chrono::nanoseconds maxSaveDelay = metadataMaxSaveDelay;
        std::function<WallTime()> clock = [] { return WallTime::now(); };
    };

    // Makes tempDir (0700, and it must be this user's), the manager over it,
    // loads the saved table, sweeps once, removes every copy an earlier run left
    // (listed or not, with its record) and starts the two background tasks.
    static Result<std::unique_ptr<TempFileManager>> start(const std::string& baseDir, Timing timing);
    // Stops the background tasks and waits for them; pending saves are dropped.
    ~TempFileManager();
    TempFileManager(const TempFileManager&) = delete;
    TempFileManager& operator=(const TempFileManager&) = delete;

    // Copies reader to its end into a new file "<prefix>-<number>.tmp" (mode 0600)
    // and gives it back open at offset 0.
    Result<File> CreateTempFile(Reader& reader, const std::string& prefix);
    // A new, empty copy "<prefix>-<number>.tmp", recorded at once, that the
    // caller fills a chunk at a time (so that it can serve what is in it while
    // it grows) and may stop filling whenever it has what it needs.
    Result<TempFileCopy> beginTempFile(const std::string& prefix);
    // The copies together may not bring the free space of their file system
    // under this many bytes; by default 1 GiB, or 5% of the file system when
    // that is less.
    void setFreeSpaceFloor(std::uint64_t bytes) { freeSpaceFloor_.set({bytes, 100}); }
    // Forgets the record and removes the file; a file already gone is success.
    Status DeleteTempFile(const std::string& path);
    // Saves the table now, then ends both background tasks.
    void Shutdown();

    const std::string& directory() const { return tempDir; }
    const std::string& metadataFile() const { return metadataPath; }
    // A copy of the table, for inspection.
    TempFileTable snapshot() const;

    void cleanupExpiredFiles();
    void saveMetadata();

private:
    friend class TempFileCopy;
    TempFileManager(std::string dir, Timing timing);
    // Claims room for n more bytes of copies, or fails with ENOSPC when they
    // would bring the free space under the floor; released once written.
    Status reserveSpace(const std::string& path, std::uint64_t n);
    void releaseSpace(std::uint64_t n) { pendingWrites_.fetch_sub(n); }
    // The copy stopped whole: its record gets its size.
    void recordCopySize(const std::string& path, std::uint64_t size);
    // A copy that failed leaves nothing: no record, no file, no log line.
    void discardCopy(const std::string& path);
    Status loadMetadata();
    void removeEarlierRunCopies();
    void scheduleMetadataSave();
    void endSaveTask();
    void startCleanupRoutine();
    void startSaveRoutine();

    std::string tempDir;
    std::string metadataPath;
    TempFileTable metadata;
    // Guards the table and the name generator, and nothing
    // else: copies are made and filled without it, so one slow copy never holds
    // up the other requests.
    mutable std::shared_mutex mu;
    StopSignal stopCleanup;
    // When the save task writes metadata.json next (none: nothing to save), and
    // whether it is to end; guarded by saveWait_, which is taken after mu.
    std::mutex saveWait_;
    std::condition_variable saveWake_;
    std::optional<std::chrono::steady_clock::time_point> saveDue_;
    bool saveTaskEnds_ = false;
    // When the oldest change not yet saved was made (steady clock, ns); 0 when
    // everything is saved.
    std::atomic<std::int64_t> firstUnsavedNs_{0};

    Timing timing_;
    std::mt19937 random_;
    // Two saves never write the scratch file at once.
    std::mutex saveMu_;
    std::thread cleanupTask_;
    std::thread saveTask_;
    FreeSpaceFloorSetting freeSpaceFloor_;
    std::atomic<std::uint64_t> pendingWrites_{0};
};

// A temporary copy of an entry being filled from its stream. The entry's bytes
// keep their offsets in the file; those outside the window are read past but
// not written (the file keeps a hole there), since no one will serve them.
class TempFileCopy {
public:
    TempFileCopy(TempFileManager& manager, File file);
    TempFileCopy(TempFileCopy&& other) noexcept;
    TempFileCopy& operator=(TempFileCopy&&) = delete;
    // A copy that was finished is deleted through the manager; one that was
    // not (it failed) is discarded without a trace. A released one is the caller's.
    ~TempFileCopy();

    // Only the entry's bytes in [from, to) are written.
    void setWindow(std::uint64_t from, std::uint64_t to) {
        windowFrom_ = from;
        windowTo_ = to;
    }
    // The entry's stream was started again at byte `at` (see Restartable), so
    // the next chunk read is the entry's bytes from there. Before any read.
    void startAt(std::uint64_t at) { entryBytes_ = at; }
    // Keeps only the entry's last n bytes (n > 0), each at its offset modulo n:
    // for a suffix of an entry whose size is known only at its end, the copy
    // never holds more than the suffix. Holes are then read as zeros.
    void keepLast(std::uint64_t n) { ring_ = n; }
    // Reads one chunk of the entry into the copy, or passes over a hole the
    // entry announces; false at the entry's end.
    // Failures read "写入临时文件失败: " and the cause.
    Result<bool> readMore(Reader& entry);
    // The entry writes itself into the copy instead (see FileFiller), all
    // `size` bytes of it, the window being the whole entry: room for all of it
    // is claimed first, since nothing here can pause the writer. fillMore()
    // then waits for the next bytes written, as readMore() would read them.
    // Failures read "写入临时文件失败: " and the cause.
    Status startFill(FileFiller& filler, std::uint64_t size);
    Result<bool> fillMore();
    // How much of the entry has been read, and whether its end (with its checks) was reached.
    std::uint64_t entryBytes() const { return entryBytes_; }
    bool ended() const { return ended_; }
    File& file() { return file_; }

    // The copy stops here: recorded with the bytes it holds, and logged.
    void finish();
    // Hands the open file to the caller, who deletes it through the manager.
    File release();

private:
    // Gives back the claim for bytes already written.
    void releaseWritten();
    // Writes entry bytes at `offset` of the file, within the free-space floor.
    Status writeAt(const char* data, std::uint64_t n, std::uint64_t offset);

    TempFileManager* manager_;
    File file_;
    FileFiller* filler_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // made as large as the reads need
    std::uint64_t bufferSize_ = 0;
    static constexpr std::uint64_t kSmallestRead = 16 * 1024;
    std::uint64_t windowFrom_ = 0;
    std::uint64_t windowTo_ = UINT64_MAX;
    std::uint64_t entryBytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t fileEnd_ = 0;  // the file's length
    std::uint64_t ring_ = 0;     // see keepLast; 0: bytes keep their offsets
    // Room claimed from the manager for writes to come (credit_), and all of
    // the claim not yet released (claimed_).
    static constexpr std::uint64_t kSpaceClaim = 1 << 20;
    std::uint64_t credit_ = 0;
    std::uint64_t claimed_ = 0;
    bool ended_ = false;
    bool finished_ = false;
};

// The single manager; null until InitTempFileManager succeeds.
extern TempFileManager* tempManager;
Status InitTempFileManager();

}  // namespace cratelens
