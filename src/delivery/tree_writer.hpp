#pragma once
// Writing archive entries as a folder tree beneath one root folder (the hidden
// staging folder of an extraction job). Every name is made one element at a
// time through directory descriptors, never following a symbolic link: no
// entry, and no link another entry made, can lead a write outside the root.
//
// The rules: names that are absolute, climb with "..", start with a drive
// letter or hold a backslash are skipped; a symbolic link is made only when
// its target, read relative to the link's folder, stays inside the root; a
// hard link becomes a copy of the file written earlier under its target's
// name; devices and FIFOs are skipped; files get 0755 when the entry has an
// executable bit and 0644 otherwise, folders 0755; every file and folder keeps
// the entry's modification time. An entry whose name is already written
// replaces it (as unzip -o does), except that a folder is never replaced by
// a file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/free_space.hpp"
#include "common/stream.hpp"

namespace cratelens {

// Why an entry was skipped: short stable words that the viewer translates.
namespace skip_reason {
inline constexpr std::string_view kAbsolute = "absolute-path";
inline constexpr std::string_view kParent = "parent-reference";
inline constexpr std::string_view kDriveLetter = "drive-letter";
inline constexpr std::string_view kBackslash = "backslash";
inline constexpr std::string_view kBadName = "invalid-name";
inline constexpr std::string_view kTooLong = "path-too-long";
inline constexpr std::string_view kTooDeep = "too-deep";
inline constexpr std::string_view kLinkOutside = "link-leaves-folder";
inline constexpr std::string_view kLinkMissing = "link-target-missing";
inline constexpr std::string_view kSpecial = "special-file";
inline constexpr std::string_view kBlocked = "path-blocked";
inline constexpr std::string_view kFolderInPlace = "folder-in-place";
}  // namespace skip_reason

// An entry's name as a path inside the tree: "." and empty elements dropped,
// a trailing "/" dropped. Either `path` is set, or `reason` says why the
// entry cannot be written.
struct TreePath {
    std::string path;
    std::string_view reason;
};
TreePath treePathOf(std::string_view name);

// Whether a link at `linkPath` (a tree path) pointing at `target` stays inside
// the tree when its target is read relative to the link's folder.
bool linkStaysInside(std::string_view linkPath, std::string_view target);

// The mode a written file gets from the entry's stored bits.
inline std::uint32_t treeFileMode(std::uint32_t storedMode) { return (storedMode & 0111) ? 0755 : 0644; }

class TreeWriter {
public:
    // Told the bytes of each buffer written; an error from it stops the entry
    // (a cancel, a cap).
    using OnBytes = std::function<Status(std::uint64_t)>;

    // root: the folder the tree is written in, opened O_RDONLY | O_DIRECTORY;
    // shown: its path as errors name it.
    TreeWriter(File root, std::string shown, FreeSpaceFloor floor);
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    // Each writes one entry at a tree path (from treePathOf). The result is the
    // skip reason when the entry was skipped, empty when written; an error
    // fails the whole extraction.
    Result<std::string_view> directory(const std::string& path, std::optional<std::int64_t> modTime);
    // declaredSize >= 0 is enforced: more or fewer bytes fail.
    Result<std::string_view> file(const std::string& path, Reader& data, std::int64_t declaredSize,
                                  std::uint32_t storedMode, std::optional<std::int64_t> modTime, const OnBytes& onBytes);
    Result<std::string_view> symlink(const std::string& path, const std::string& target);
    // A copy of the file written earlier at targetPath (a tree path).
    Result<std::string_view> hardlink(const std::string& path, const std::string& targetPath,
                                      std::optional<std::int64_t> modTime, const OnBytes& onBytes);

    // Gives every folder its time (after their contents are written) and
    // syncs the tree's file system once.
    Status finish();

    const File& root() const { return root_; }

private:
    // The folder that holds `path`'s last element, made as needed; nullopt
    // with *reason set when something other than a folder stands in the way.
    Result<int> parentOf(const std::string& path, std::string_view* reason);
    // Clears the last element for a new non-folder entry (the later entry
    // replaces the earlier); false when a folder stands there.
    Result<bool> clearName(int dirFd, const std::string& name, const std::string& path);
    // parentOf(), with the last element cleared for a new non-folder entry.
    Result<int> freeNameFor(const std::string& path, std::string_view* reason);
    Status copyInto(int fd, const std::string& path, Reader& data, std::int64_t declaredSize, const OnBytes& onBytes);
    Status checkFreeSpace(int fd, std::uint64_t n);
    std::string shownPath(const std::string& path) const { return shown_ + "/" + path; }

    File root_;
    std::string shown_;
    FreeSpaceFloor floor_;
    // The folder opened last, kept while entries go on into it.
    std::string openDirPath_;
    File openDir_;
    // Folder times, set deepest first when the tree is complete.
    std::vector<std::pair<std::string, std::int64_t>> dirTimes_;
    std::vector<char> buffer_;
    std::uint64_t sinceSpaceCheck_ = 0;
    bool spaceChecked_ = false;
};

}  // namespace cratelens
