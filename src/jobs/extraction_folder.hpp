#pragma once
// The names of an extraction's new folder: the archive's name without its
// ending ("photos.tar.gz" gives "photos"), then "photos (2)", "photos (3)", ...
// while the name is taken.
#include <string>
#include <string_view>

namespace cratelens {

// The archive's file name without its archive ending (the longest one that
// matches, in any case). A name that would be empty, "." or ".." gets
// " (extracted)" after the whole name instead.
std::string extractionFolderName(std::string_view archiveFileName);

// The n-th name tried (0 is the plain name, 1 gives "NAME (2)").
std::string numberedFolderName(const std::string& base, unsigned n);

// ".cratelens-staging-" and 16 random bytes in hex: a hidden folder the tree
// is written in before it gets its name.
std::string stagingFolderName();

}  // namespace cratelens
