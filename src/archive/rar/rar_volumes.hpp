#pragma once
// The volumes of a RAR set: the one the user opened, then those that follow it,
// looked for beside it by the set's naming rule (name.part1.rar, name.part2.rar,
// ... or name.rar, name.r00, name.r01, ...) and opened only when the walk needs them.
#include <cstdint>
#include <functional>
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
    // How a later volume is opened, given its path.
    using Opener = std::function<Result<File>(const std::string&)>;

    // `first` is the volume opened; later ones are looked for in its directory.
    explicit RarVolumeSet(File first, Opener opener = &safeOpenFile);
    RarVolumeSet(RarVolumeSet&&) = default;
    RarVolumeSet& operator=(RarVolumeSet&&) = default;

    // Volume n (0 is the first). Opens it when it is the next one not yet open;
    // the error names the volume that is missing or cannot be opened.
    Result<File*> volume(size_t n, bool newNumbering);
    size_t openCount() const { return files_.size(); }
    File& file(size_t n) { return files_[n]; }

    static constexpr size_t kMaxVolumes = 1000;

private:
    std::vector<File> files_;
    Opener opener_;
};

}  // namespace cratelens
