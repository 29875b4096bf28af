#pragma once
// The temporary file manager: turns a forward stream into a seekable file in its
// own directory, keeps a table of the files (saved to metadata.json), and sweeps
// files left behind for more than a day.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"
#include "common/time.hpp"

namespace cratelens {

struct TempFileMetadata {
    std::string Path;
    WallTime CreatedAt;
    WallTime LastUsed;
    std::int64_t Size = 0;
};

class TempFileManager {
public:
    virtual ~TempFileManager() = default;
    // Copies reader to its end into a new file "<prefix>-<random>.tmp" (mode 0600)
    // and gives it back open at offset 0.
    virtual Result<File> CreateTempFile(Reader& reader, const std::string& prefix) = 0;
    // Forgets the record and removes the file; a file already gone is success.
    virtual Status DeleteTempFile(const std::string& path) = 0;
    virtual void Shutdown() = 0;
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
