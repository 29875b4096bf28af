#pragma once
// One extraction job: the selected entries of an archive (or all of them)
// written as a tree into a new folder beside the archive. The tree is made in
// a hidden staging folder (recorded in the placement journal, so that a crash
// leaves nothing after the next start-up) and renamed into place only when it
// is complete; a failure or a cancel removes it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_format.hpp"
#include "common/free_space.hpp"
#include "delivery/tree_writer.hpp"

namespace cratelens {

// How jobs are bounded.
struct ExtractionLimits {
    std::uint64_t maxEntries = 1'000'000;        // entries selected in one job
    std::uint64_t maxBytes = std::uint64_t{1} << 40;  // declared bytes of one job (1 TiB)
    unsigned maxRunning = 4;                     // jobs running at once; more are refused (429)
};

enum class JobState { Running, Done, Failed, Cancelled };
std::string_view jobStateName(JobState s);

// A failed job's error, in the API's bilingual form.
struct JobError {
    std::string zh;
    std::string en;
    std::string details;
};

struct SkippedEntry {
    std::string path;
    std::string reason;
};

// What a status request shows.
struct JobSnapshot {
    JobState state = JobState::Running;
    std::uint64_t entriesDone = 0, entriesTotal = 0;
    std::uint64_t bytesDone = 0, bytesTotal = 0;
    std::string current;
    std::string folder;  // relative to the archives root; empty until known
    std::vector<SkippedEntry> skipped;
    std::uint64_t skippedCount = 0;
    std::optional<JobError> error;
};

struct ExtractionRequest {
    LocatedArchive archive;
    ArchiveFormat* format = nullptr;
    // Entry paths (files, or folders with or without their trailing "/");
    // empty: the whole archive.
    std::vector<std::string> paths;
    ExtractionLimits limits;
    FreeSpaceFloor floor;
};

class ExtractionJob {
public:
    explicit ExtractionJob(ExtractionRequest request) : request_(std::move(request)) {}

    // Does the whole job; runs on the job's own thread.
    void run();
    // Asks the job to stop; it ends cancelled at its next check.
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    JobSnapshot snapshot() const;
    bool finished() const;
    std::chrono::steady_clock::time_point finishedAt() const;

    // Only this many skipped entries are listed; the rest are counted.
    static constexpr size_t kMaxListedSkips = 1000;

private:
    struct Selection;
    // What the first pass learns of the selected entries of one walk: their
    // count and declared bytes, and whether their names are distinct (with
    // the names' hashes) and none is a hard link.
    struct Tally {
        std::uint64_t entries = 0, bytes = 0;
        bool distinctNames = true;
        std::unordered_set<std::size_t> names;
    };
    Status tally(EntryWalk& walk, const std::vector<std::string>& selected, const std::string& prefix, Tally& t);
    Status extract();
    // The entries of the selection that fall to `lane` of `lanes`, written by
    // `tree`; counts them in `entries`. Any lane's failure sets `stop`. With
    // `part` (one stretch of the archive's entries), every entry of it is the
    // lane's; otherwise the lane walks the whole archive and files alternate.
    Status writeLane(unsigned lane, unsigned lanes, std::unique_ptr<EntryWalk> part,
                     const std::vector<std::string>& selected, const std::string& prefix, TreeWriter& tree,
                     std::atomic<bool>& stop, std::uint64_t& entries);
    Status writeEntry(EntryWalk& walk, const WalkEntry& e, const std::string& prefix, TreeWriter& tree,
                      const std::function<Status(std::uint64_t)>& onBytes);
    void skip(const std::string& path, std::string_view reason);
    void finish(JobState state, std::optional<JobError> error);
    bool cancelRequested() const { return cancelled_.load(std::memory_order_relaxed); }

    ExtractionRequest request_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mu_;
    JobSnapshot progress_;
    std::chrono::steady_clock::time_point finishedAt_{};
};

// The paths of `selected` relative to their common parent folder: the prefix
// (with its "/") that every selected entry's path starts with.
std::string commonParentPrefix(const std::vector<std::string>& selected);
// Whether the entry path is one of the selected paths or lies beneath a selected folder.
bool isSelected(std::string_view entryPath, const std::vector<std::string>& selected);

}  // namespace cratelens
