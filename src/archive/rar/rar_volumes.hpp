#pragma once
// The volumes of a RAR set: the one the user opened, then those that follow it,
// looked for beside it by the set's naming rule (name.part1.rar, name.part2.rar,
// ... or name.rar, name.r00, name.r01, ...) and opened only when the walk needs
// them. A set of a thousand volumes holds no more descriptors than one of five:
// each volume found is remembered by its path and identity, and only the few
// used last are kept open.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

// The name of the volume after `name`: the last group of digits before
// ".rar" counted up with its width kept (newNumbering), or .rar -> .r00 ->
// .r01 ... .r99 -> .s00 (the older rule). nullopt when the name follows neither
// rule or the count would overflow its width.
std::optional<std::string> nextRarVolumeName(const std::string& name, bool newNumbering);

class RarVolumeSet {
public:
    // How a later volume is opened, given its path (the previous volume's
    // directory joined with its name).
    using Opener = std::function<Result<File>(const std::string&)>;

    // `first` is the volume opened; later ones are looked for in its directory.
    explicit RarVolumeSet(File first, Opener opener = &safeOpenFile);
    RarVolumeSet(RarVolumeSet&&) = default;
    RarVolumeSet& operator=(RarVolumeSet&&) = default;

    // Volume n (0 is the first), open for as long as the caller holds it. A
    // volume not found yet is looked for when it is the next one; one found
    // before and closed since is opened again and must still be the same file.
    // The error names the volume that is missing or cannot be opened.
    Result<std::shared_ptr<const File>> volume(size_t n, bool newNumbering);
    // How many volumes have been found so far.
    size_t count() const { return found_.size(); }
    // The volume the user opened, open as long as the set.
    const File& first() const { return *first_; }
    // Volume n (found before) opened once more for a caller that hands it on
    // and closes it at once: the same file (device and inode) as when found.
    Result<File> reopen(size_t n) const;
    // The path volume n was found under.
    const std::string& path(size_t n) const { return found_[n].path; }
    // How many of the later volumes this set holds open now (at most kKeptOpen).
    size_t keptOpen() const { return open_.size(); }

    static constexpr size_t kMaxVolumes = 1000;
    // However long the set, only the few volumes used last stay open.
    static constexpr size_t kKeptOpen = 4;

private:
    struct Found {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    struct Open {
        size_t n;
        std::shared_ptr<const File> file;
    };

    Result<File> openFound(size_t n) const;

    std::shared_ptr<const File> first_;
    std::vector<Found> found_;
    std::vector<Open> open_;  // the later volumes open now, the one used last at the end
    Opener opener_;
};

}  // namespace cratelens
