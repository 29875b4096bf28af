#pragma once
// The temporary file manager: turns a forward stream into a seekable file in its
// own directory, keeps a table of the files (saved to metadata.json), and sweeps
// files left behind for more than a day.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/background.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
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
    // loads the saved table, removes the copies no record lists, sweeps once and
    // starts the two background tasks.
    static Result<std::unique_ptr<TempFileManager>> start(const std::string& baseDir, Timing timing);
    // Stops the background tasks and waits for them; pending saves are dropped.
    ~TempFileManager();
    TempFileManager(const TempFileManager&) = delete;
    TempFileManager& operator=(const TempFileManager&) = delete;

    // Copies reader to its end into a new file "<prefix>-<number>.tmp" (mode 0600)
    // and gives it back open at offset 0.
    Result<File> CreateTempFile(Reader& reader, const std::string& prefix);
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
    TempFileManager(std::string dir, Timing timing);
    Status loadMetadata();
    void removeUnlistedFiles();
    void scheduleMetadataSave();
    void startCleanupRoutine();
    void startSaveRoutine();

    std::string tempDir;
    std::string metadataPath;
    TempFileTable metadata;
    mutable std::shared_mutex mu;
    StopSignal stopCleanup;
    std::unique_ptr<OneShotTimer> saveTimer;
    // When the oldest change not yet saved was made (steady clock, ns); 0 when
    // everything is saved.
    std::atomic<std::int64_t> firstUnsavedNs_{0};

    Timing timing_;
    std::mt19937 random_;
    // Timers that fired while a later change replaced them; reaped once done.
    std::vector<std::unique_ptr<OneShotTimer>> firedTimers_;
    // Two saves never write the scratch file at once.
    std::mutex saveMu_;
    std::thread cleanupTask_;
    std::thread saveTask_;
};

// The single manager; null until InitTempFileManager succeeds.
extern TempFileManager* tempManager;
Status InitTempFileManager();

// A temporary copy owned by one request: on every way out it is deleted through
// the manager and then closed.
class TempCopy {
public:
    explicit TempCopy(File file) : file_(std::move(file)) {}
    TempCopy(TempCopy&&) = default;
    TempCopy& operator=(TempCopy&&) = delete;
    ~TempCopy() {
        if (file_.isOpen()) {
            if (tempManager) (void)tempManager->DeleteTempFile(file_.path());
            file_.close();
        }
    }
    File& file() { return file_; }

private:
    File file_;
};

}  // namespace cratelens
