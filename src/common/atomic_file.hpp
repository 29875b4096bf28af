#pragma once
// Files that are seen under their name only whole, and that a crash never leaves
// half-written: the data goes into an anonymous file (O_TMPFILE) in the target's
// folder or, where the file system has none, into a scratch file under a fresh
// name; commit() syncs it and puts it in place in one step.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

struct AtomicFilePlace {
    File dir;             // the target's folder (O_PATH is enough)
    std::string dirPath;  // its path, as messages name it
    std::string name;     // the target's name in it
    // Scratch names: the named scratch file, or the hidden link an anonymous
    // file gets before it is renamed over an existing target. They lie in
    // scratchDir (on the target's file system; the target's folder when not open).
    File scratchDir;
    std::string scratchDirPath;
    std::function<std::string(unsigned)> scratchName;
    unsigned scratchAttempts = 100;
    // Told each scratch name before it is made (a journal of names to remove
    // after a crash); may be empty.
    std::function<void(const std::string&)> beforeScratchName;
    // One writer at a time uses the one scratch name: a leftover under it is
    // taken over rather than skipped.
    bool scratchReused = false;
    // The new file's mode, under the umask as open(2) applies it.
    mode_t createMode = 0600;
    // What errors name: this path; when empty, the scratch file (and, for the
    // rename, the scratch file and the target).
    std::string errorPath;
};

class AtomicFile {
public:
    static Result<AtomicFile> create(AtomicFilePlace place);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    // A scratch name that was not put in place is removed.
    ~AtomicFile();

    // Where the data goes; its path is what errors name.
    File& file() { return file_; }
    // The mode bits of the target as it is now, if it exists (links followed).
    std::optional<mode_t> targetMode() const;
    Status setMode(mode_t mode);
    // Syncs the data and puts the file under its name. Without replace an
    // existing name (even one that appeared meanwhile) fails with EEXIST.
    Status commit(bool replace);

private:
    explicit AtomicFile(AtomicFilePlace place) : place_(std::move(place)) {}
    int scratchDirFd() const { return place_.scratchDir.isOpen() ? place_.scratchDir.fd() : place_.dir.fd(); }
    std::string scratchPath(const std::string& name) const { return place_.scratchDirPath + "/" + name; }
    std::string targetPath() const { return place_.dirPath + "/" + place_.name; }
    // scratchName, telling beforeScratchName of each name it gives.
    std::function<std::string(unsigned)> announcedScratchName() const;
    Status openAnonymous(bool* unsupported);
    Status openScratch();
    Status linkHidden();
    Status renameScratch(bool replace);

    AtomicFilePlace place_;
    File file_;
    bool anonymous_ = false;
    std::string scratch_;  // the scratch name while the file has one
};

// A folder opened for AtomicFilePlace (O_PATH | O_DIRECTORY).
Result<File> openFolder(const std::string& path);

// Writes bytes as the whole new content of the target, replacing it. mode, when
// given, is set exactly, except that with keepExistingMode a target that exists
// keeps its own.
Status replaceFileContent(AtomicFilePlace place, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
                          bool keepExistingMode = false);

}  // namespace cratelens
