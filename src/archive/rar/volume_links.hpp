#pragma once
// A private folder of links named like the volumes of a RAR set, each pointing
// at the descriptor unar will hold that volume under (/dev/fd/3, 4, ...), so
// that unar finds the set by its names. The folder goes with the object; one
// left by a process that died (killed before it could remove it) is removed by
// the next process that makes one.
#include <string>
#include <vector>

#include "common/error.hpp"

namespace cratelens {

class RarVolumeSet;

class VolumeLinks {
public:
    VolumeLinks() = default;
    VolumeLinks(const VolumeLinks&) = delete;
    VolumeLinks& operator=(const VolumeLinks&) = delete;
    ~VolumeLinks();

    Status make(RarVolumeSet& volumes);
    // The link of the first volume, which unar is given.
    const std::string& first() const { return links_.front(); }

private:
    std::string dir_;
    std::vector<std::string> links_;
};

// Removes the link folders in `parent` made by processes that no longer run
// (their names carry the maker's process id); gives how many went.
int removeOrphanedVolumeLinks(const std::string& parent);

}  // namespace cratelens
