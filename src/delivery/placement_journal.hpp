#pragma once
// Hidden names beside an archive that an extraction may leave if the process
// dies at the wrong moment (a replacing extraction links its complete file to a
// hidden name, then renames it over the target; where the file system has no
// anonymous files the whole copy is written under a hidden name). Before such a
// name is made, a small record of it is written in the service's own private
// folder; it is removed once the name is gone again (renamed into place or
// deleted). The next start-up removes whatever names the records still list:
// only names of the hidden form (".NAME.NUMBER.part"), only beneath the
// archives root, and only regular files.
//
// Extraction jobs record their hidden staging folders the same way
// (".cratelens-staging-HEX"); the start-up removes such a folder with all it
// holds, never following a link inside it.
//
// kill -9 keeps the page cache, so the records need no fsync; a power loss
// may still leave a hidden file behind.
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

// The journal's folder (the temporary folder, 0700 and the service's own) and
// the root its names lie beneath. Removes what an earlier run left listed, then
// keeps records there. Without this call, or with an empty folder, no records
// are kept.
void startPlacementJournal(const std::string& folder, const std::string& archivesRoot);

// ".NAME.NUMBER.part": the form of the hidden names extraction makes.
bool isHiddenPartName(std::string_view name);

// ".cratelens-staging-" and 16 to 64 lower-case hex digits: the form of the
// staging folders extraction jobs make.
bool isStagingFolderName(std::string_view name);

// The record of one extraction's hidden name, removed with the object.
class PendingHiddenName {
public:
    PendingHiddenName() = default;
    PendingHiddenName(PendingHiddenName&& other) noexcept = default;
    PendingHiddenName& operator=(PendingHiddenName&& other) noexcept;
    PendingHiddenName(const PendingHiddenName&) = delete;
    PendingHiddenName& operator=(const PendingHiddenName&) = delete;
    ~PendingHiddenName() { clear(); }

    // Records `name` in `folder` (a path beneath the archives root) before the
    // caller makes that name; a later call replaces the record's name. A record
    // that cannot be written is logged, and the extraction goes on without it.
    void note(const std::string& folder, const std::string& name);
    // The hidden name is gone: the record goes too.
    void clear();
    // The hidden name could not be removed: the record is left for the next
    // start-up, which removes what it lists.
    void keep();

private:
    File record_;
};

}  // namespace cratelens
