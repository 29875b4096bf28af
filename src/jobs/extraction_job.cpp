#include "jobs/extraction_job.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_set>

#include "archive/names/stored_selection.hpp"
#include "common/beneath.hpp"
#include "common/fresh_name.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/remove_tree.hpp"
#include "delivery/placement_journal.hpp"
#include "delivery/tree_writer.hpp"
#include "jobs/extraction_folder.hpp"

namespace cratelens {

namespace {

// A link's target longer than this is no path.
constexpr size_t kMaxLinkTarget = 4096;
// Selections of more entries are written on one lane (the names' hashes that
// rule out duplicates would take too much memory).
constexpr std::uint64_t kMaxParallelEntries = 500'000;
// Names tried for the new folder: "NAME", "NAME (2)", ... "NAME (1000)".
constexpr unsigned kFolderNameAttempts = 1000;

Error tooManyEntries(const ExtractionLimits& limits) {
    return Error(fmt::format("条目过多: 超过 {} 个 (too many entries: more than {})", limits.maxEntries,
                             limits.maxEntries));
}

Error tooLarge(const ExtractionLimits& limits) {
    return Error(fmt::format("解压内容过大: 超过 {} 字节 (content too large: more than {} bytes)", limits.maxBytes,
                             limits.maxBytes));
}

Error cancelledError() { return Error::fromErrno("extract", "", ECANCELED); }

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The staging folder, removed with all it holds unless the tree was placed.
struct StagingFolder {
    int parentFd = -1;
    std::string name;
    bool placed = false;
    PendingHiddenName journal;  // its record, until the folder is placed or removed
    ~StagingFolder() {
        if (parentFd >= 0 && !placed && !name.empty()) {
            if (auto err = removeTreeAt(parentFd, name)) {
                // Still there: the record stays, so the next start-up removes it.
                logf("删除解压暂存目录失败: {}", err->message());
                journal.keep();
                return;
            }
        }
        journal.clear();
    }
};

// Puts the finished tree under the first free name of the series, never
// replacing anything that is there.
FreshName placeTree(int parentFd, const std::string& staging, const std::string& base) {
    return makeUnderFreshName(
        kFolderNameAttempts, [&](unsigned n) { return numberedFolderName(base, n); },
        [&](const std::string& name) {
            if (::renameat2(parentFd, staging.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
            if (errno != EINVAL && errno != ENOSYS) return errno;
            // A file system without the no-replace rename: the name is looked
            // at first, then taken.
            struct stat st {};
            if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
            return ::renameat(parentFd, staging.c_str(), parentFd, name.c_str()) == 0 ? 0 : errno;
        });
}

// A link's target when the entry's data hold it (ZIP, 7z).
Result<std::string> readLinkTarget(EntryWalk& walk) {
    auto stream = walk.openData();
    if (!stream) return stream.takeError();
    std::string target;
    char buf[1024];
    for (;;) {
        auto n = (*stream)->read({buf, sizeof buf});
        if (!n) return n.takeError();
        if (*n == 0) break;
        target.append(buf, *n);
        if (target.size() > kMaxLinkTarget) break;
    }
    (void)(*stream)->close();  // closing what was only read loses nothing
    return target;
}

}  // namespace

std::string_view jobStateName(JobState s) {
    switch (s) {
        case JobState::Running: return "running";
        case JobState::Done: return "done";
        case JobState::Failed: return "failed";
        case JobState::Cancelled: return "cancelled";
    }
    return "failed";
}

bool isSelected(std::string_view entryPath, const std::vector<std::string>& selected) {
    if (selected.empty()) return true;
    for (const auto& s : selected) {
        if (entryPath.size() < s.size() || !entryPath.starts_with(s)) continue;
        if (entryPath.size() == s.size() || entryPath[s.size()] == '/') return true;
    }
    return false;
}

std::string commonParentPrefix(const std::vector<std::string>& selected) {
    // The folders above each selected path, element by element; the common
    // part is the longest run of leading elements they all share.
    std::optional<std::vector<std::string_view>> common;
    for (const auto& s : selected) {
        std::vector<std::string_view> parents;
        std::string_view rest = s;
        for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            parents.push_back(rest.substr(0, slash));
            rest.remove_prefix(slash + 1);
        }
        if (!common) {
            common = std::move(parents);
            continue;
        }
        size_t same = 0;
        while (same < common->size() && same < parents.size() && (*common)[same] == parents[same]) ++same;
        common->resize(same);
    }
    std::string prefix;
    if (common)
        for (std::string_view e : *common) {
            prefix += e;
            prefix += '/';
        }
    return prefix;
}

JobSnapshot ExtractionJob::snapshot() const {
    std::lock_guard lock(mu_);
    return progress_;
}

bool ExtractionJob::finished() const {
    std::lock_guard lock(mu_);
    return progress_.state != JobState::Running;
}

std::chrono::steady_clock::time_point ExtractionJob::finishedAt() const {
    std::lock_guard lock(mu_);
    return finishedAt_;
}

void ExtractionJob::skip(const std::string& path, std::string_view reason) {
    std::lock_guard lock(mu_);
    ++progress_.skippedCount;
    if (progress_.skipped.size() < kMaxListedSkips) progress_.skipped.push_back({path, std::string(reason)});
}

void ExtractionJob::finish(JobState state, std::optional<JobError> error) {
    std::lock_guard lock(mu_);
    progress_.state = state;
    progress_.error = std::move(error);
    progress_.current.clear();
    if (state != JobState::Done) progress_.folder.clear();
    finishedAt_ = std::chrono::steady_clock::now();
}

void ExtractionJob::run() {
    Status s = extract();
    request_.archive.password = ArchivePassword();  // held no longer than the job runs
    if (!s) return finish(JobState::Done, std::nullopt);
    if (s->errnum() == ECANCELED) return finish(JobState::Cancelled, std::nullopt);
    logf("解压任务失败: {}", s->message());
    JobError e{"解压失败", "Extraction failed", s->message()};
    if (s->errnum() == ENOSPC) e = {"磁盘空间不足", "Not enough free space", s->message()};
    if (s->isPasswordRequired()) e = {"需要密码", "Password required", "压缩包路径: " + request_.archive.diskPath};
    if (s->isWrongPassword()) e = {"密码错误", "Wrong password", "压缩包路径: " + request_.archive.diskPath};
    if (s->isPasswordUnsupported())
        e = {"不支持加密的 RAR 压缩包", "Encrypted RAR archives are not supported", s->message()};
    finish(JobState::Failed, std::move(e));
}

Status ExtractionJob::writeEntry(EntryWalk& walk, const WalkEntry& e, const std::string& prefix, TreeWriter& tree,
                                 const TreeWriter::OnBytes& onBytes) {
    const std::string& path = e.info.Path;
    {
        std::lock_guard lock(mu_);
        progress_.current = path;
    }
    const TreePath where = treePathOf(std::string_view(path).substr(prefix.size()));
    Result<std::string_view> written = std::string_view();
    if (!where.reason.empty()) {
        written = where.reason;
    } else if (where.path.empty()) {
        // The new folder itself ("./"): nothing to write.
    } else if (e.info.IsDir || e.kind == EntryKind::Directory) {
        written = tree.directory(where.path, e.modTimeSeconds);
    } else if (e.kind == EntryKind::Special) {
        written = skip_reason::kSpecial;
    } else if (e.kind == EntryKind::Symlink) {
        std::string target = e.linkTarget;
        if (target.empty()) {
            auto read = readLinkTarget(walk);
            if (!read) return read.takeError();
            target = std::move(read).value();
            if (auto err = onBytes(target.size())) return err;  // the data read count as done
        }
        written = target.size() > kMaxLinkTarget ? skip_reason::kBadName : tree.symlink(where.path, target);
    } else if (e.kind == EntryKind::Hardlink) {
        const TreePath target = e.linkTarget.starts_with(prefix)
                                    ? treePathOf(std::string_view(e.linkTarget).substr(prefix.size()))
                                    : TreePath{{}, skip_reason::kLinkMissing};
        written = !target.reason.empty() || target.path.empty()
                      ? skip_reason::kLinkMissing
                      : tree.hardlink(where.path, target.path, e.modTimeSeconds, onBytes);
    } else {
        auto stream = walk.openData();
        if (!stream) return stream.takeError();
        written = tree.file(where.path, **stream, e.dataSize, e.storedMode, e.modTimeSeconds, onBytes);
        (void)(*stream)->close();  // closing what was only read loses nothing
    }
    if (!written) return written.takeError();
    if (!written->empty()) skip(path, *written);
    std::lock_guard lock(mu_);
    ++progress_.entriesDone;
    return Ok;
}

Status ExtractionJob::writeLane(unsigned lane, unsigned lanes, std::unique_ptr<EntryWalk> part,
                                const std::vector<std::string>& selected, const std::string& prefix, TreeWriter& tree,
                                std::atomic<bool>& stop, std::uint64_t& entries) {
    const ExtractionLimits& limits = request_.limits;
    const TreeWriter::OnBytes onBytes = [&](std::uint64_t n) -> Status {
        if (cancelRequested() || stop.load(std::memory_order_relaxed)) return cancelledError();
        std::lock_guard lock(mu_);
        progress_.bytesDone += n;
        if (progress_.bytesDone > limits.maxBytes) return tooLarge(limits);
        return Ok;
    };
    auto run = [&]() -> Status {
        const bool ownPart = part != nullptr;
        auto walk = ownPart ? Result<std::unique_ptr<EntryWalk>>(std::move(part)) : request_.format->walk(request_.archive);
        if (!walk) return walk.takeError();
        (*walk)->planDataReads([&](const WalkEntry& e) {
            return !e.info.IsDir && e.kind == EntryKind::File && isSelected(e.info.Path, selected) &&
                   e.info.Path.starts_with(prefix);
        });
        std::uint64_t files = 0;
        std::uint64_t seen = 0;
        for (;;) {
            if (cancelRequested() || stop.load(std::memory_order_relaxed)) return cancelledError();
            auto next = (*walk)->next();
            if (!next) return next.takeError();
            if (!*next) break;
            const WalkEntry& e = ***next;
            if (!isSelected(e.info.Path, selected) || !e.info.Path.starts_with(prefix)) continue;
            if (++seen > limits.maxEntries) return tooManyEntries(limits);
            // Files alternate between the lanes; everything else is the first lane's.
            const bool isFile = !e.info.IsDir && e.kind == EntryKind::File;
            const bool mine = ownPart || lanes == 1 || (isFile ? files++ % lanes == lane : lane == 0);
            if (!mine) continue;
            ++entries;
            if (auto err = writeEntry(**walk, e, prefix, tree, onBytes)) return err;
        }
        return Ok;
    };
    Status s = run();
    if (s) stop.store(true, std::memory_order_relaxed);
    return s;
}

namespace {
// The name an entry is written under, hashed: "x", "./x" and "a//x" vs "a/x"
// land on the same file, so they must count as the same name.
std::size_t writtenNameHash(const std::string& path, const std::string& prefix) {
    if (path.starts_with(prefix)) {
        const TreePath where = treePathOf(std::string_view(path).substr(prefix.size()));
        if (where.reason.empty()) return std::hash<std::string_view>{}(where.path);
    }
    return std::hash<std::string_view>{}(trimSlashes(path));
}
}  // namespace

Status ExtractionJob::tally(EntryWalk& walk, const std::vector<std::string>& selected, const std::string& prefix,
                            Tally& t) {
    const ExtractionLimits& limits = request_.limits;
    walk.skipTimes();
    for (;;) {
        if (cancelRequested()) return cancelledError();
        auto next = walk.next();
        if (!next) return next.takeError();
        if (!*next) return Ok;
        const WalkEntry& e = ***next;
        if (!isSelected(e.info.Path, selected)) continue;
        if (++t.entries > limits.maxEntries) return tooManyEntries(limits);
        if (e.dataSize > 0) t.bytes += static_cast<std::uint64_t>(e.dataSize);
        if (t.bytes > limits.maxBytes) return tooLarge(limits);
        if (t.distinctNames && (t.entries > kMaxParallelEntries || e.kind == EntryKind::Hardlink ||
                                !t.names.insert(writtenNameHash(e.info.Path, prefix)).second)) {
            t.distinctNames = false;
            t.names = {};
        }
    }
}

Status ExtractionJob::extract() {
    const ExtractionLimits& limits = request_.limits;
    std::vector<std::string> selected;
    for (const auto& p : request_.paths) selected.emplace_back(trimSlashes(p));
    if (auto err = listSelectedByStoredBytes(*request_.format, request_.archive, selected)) return err;
    const std::string prefix = commonParentPrefix(selected);

    // First pass: what the selection declares, before anything is written;
    // whether two entries share a name (hashes of the names, for selections
    // small enough to hold them) or one is a hard link, either of which makes
    // the order of writing matter. A format that must decode everything to
    // walk it and can start a walk in the middle (it knows this archive from
    // an earlier walk) is walked in two halves at once; one that cannot
    // leaves an index behind, so that the second pass can start in the middle.
    bool parallel = true;
    {
        std::vector<std::unique_ptr<EntryWalk>> halves;
        if (!request_.format->entriesDecodeIndependently()) halves = request_.format->walkInParts(request_.archive, 2);
        if (halves.size() != 2) {
            halves.clear();
            auto walk = request_.format->walk(request_.archive);
            if (!walk) return walk.takeError();
            (*walk)->leaveIndex();
            halves.push_back(std::move(walk).value());
        }
        std::vector<Tally> tallies(halves.size());
        std::vector<Status> results(halves.size());
        {
            std::vector<std::thread> helpers;
            for (size_t i = 1; i < halves.size(); ++i)
                helpers.emplace_back([&, i] { results[i] = tally(*halves[i], selected, prefix, tallies[i]); });
            results[0] = tally(*halves[0], selected, prefix, tallies[0]);
            for (auto& t : helpers) t.join();
        }
        for (auto& r : results)
            if (r) return r;
        std::uint64_t entries = 0, bytes = 0;
        for (size_t i = 0; i < tallies.size(); ++i) {
            const Tally& t = tallies[i];
            entries += t.entries;
            bytes += t.bytes;
            parallel = parallel && t.distinctNames;
            // A name of one half met again in the other.
            for (size_t j = 0; parallel && j < i; ++j) {
                const auto& [small, large] = std::minmax(t.names, tallies[j].names,
                                                         [](const auto& a, const auto& b) { return a.size() < b.size(); });
                for (std::size_t hash : small)
                    if (large.count(hash)) {
                        parallel = false;
                        break;
                    }
            }
        }
        if (entries > limits.maxEntries) return tooManyEntries(limits);
        if (bytes > limits.maxBytes) return tooLarge(limits);
        if (parallel && entries > kMaxParallelEntries) parallel = false;
        if (entries == 0) return Error("没有要解压的条目 (no entries to extract)");
        if (entries < 2) parallel = false;
        std::lock_guard lock(mu_);
        progress_.entriesTotal = entries;
        progress_.bytesTotal = bytes;
    }

    // The folder beside the archive, opened beneath the root.
    RootedPath parent = request_.archive.rooted();
    parent.rel = dirName(parent.rel);
    parent.shown = dirName(request_.archive.diskPath);
    auto parentDir = openBeneath(parent, O_RDONLY | O_DIRECTORY);
    if (!parentDir) return parentDir.takeError();
    const int parentFd = parentDir->fd();
    std::uint64_t bytesTotal = 0;
    {
        std::lock_guard lock(mu_);
        bytesTotal = progress_.bytesTotal;
    }
    if (!leavesFreeSpace(parentFd, bytesTotal, request_.floor))
        return Error::fromErrno("write", parent.shown, ENOSPC);

    const std::string base = extractionFolderName(baseName(request_.archive.diskPath));
    const std::string relFolder = dirName(request_.archive.relative);
    {
        std::lock_guard lock(mu_);
        progress_.folder = relFolder == "." ? base : joinPath(relFolder, base);
    }

    // The hidden staging folder, in the journal before it exists.
    StagingFolder staging;
    staging.name = stagingFolderName();
    staging.journal.note(joinPath(parent.root, parent.rel), staging.name);
    if (::mkdirat(parentFd, staging.name.c_str(), 0700) != 0)
        return Error::fromErrno("mkdir", joinPath(parent.shown, staging.name), errno);
    staging.parentFd = parentFd;
    const int stagingFd = ::openat(parentFd, staging.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stagingFd < 0) return Error::fromErrno("open", joinPath(parent.shown, staging.name), errno);

    // Second pass: the tree, on two lanes (one per core) when the order of
    // writing does not matter: for a format whose entries decode
    // independently the lanes write alternate files; for one that can start a
    // walk in the middle, each lane writes one half of the archive.
    std::vector<std::unique_ptr<EntryWalk>> parts;
    if (parallel && !request_.format->entriesDecodeIndependently()) {
        parts = request_.format->walkInParts(request_.archive, 2);
        parallel = parts.size() == 2;
        if (!parallel) parts.clear();
    }
    const unsigned lanes = parallel ? 2 : 1;
    parts.resize(lanes);
    std::atomic<bool> stop{false};
    std::vector<Status> results(lanes);
    std::vector<std::uint64_t> counts(lanes, 0);
    std::vector<std::unique_ptr<TreeWriter>> writers;
    writers.push_back(std::make_unique<TreeWriter>(File(stagingFd, joinPath(parent.shown, staging.name)),
                                                   joinPath(parent.shown, staging.name), request_.floor));
    for (unsigned lane = 1; lane < lanes; ++lane) {
        const int fd = ::fcntl(stagingFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Error::fromErrno("open", joinPath(parent.shown, staging.name), errno);
        writers.push_back(std::make_unique<TreeWriter>(File(fd, joinPath(parent.shown, staging.name)),
                                                       joinPath(parent.shown, staging.name), request_.floor));
    }
    {
        std::vector<std::thread> helpers;
        for (unsigned lane = 1; lane < lanes; ++lane)
            helpers.emplace_back([&, lane] {
                results[lane] = writeLane(lane, lanes, std::move(parts[lane]), selected, prefix, *writers[lane], stop,
                                          counts[lane]);
            });
        results[0] = writeLane(0, lanes, std::move(parts[0]), selected, prefix, *writers[0], stop, counts[0]);
        for (auto& t : helpers) t.join();
    }
    // A cancel stops every lane; otherwise the first real failure is the job's.
    if (cancelRequested()) return cancelledError();
    for (auto& r : results)
        if (r && r->errnum() != ECANCELED) return r;
    for (auto& r : results)
        if (r) return r;
    std::uint64_t entries = 0;
    for (auto n : counts) entries += n;
    // The archive changed between the passes, or a format stopped early: the
    // tree is not what was asked for.
    if (entries != progress_.entriesTotal)
        return Error(fmt::format("条目数不一致: 第一遍 {} 个, 第二遍 {} 个 (entry count changed: {} then {})",
                                 progress_.entriesTotal, entries, progress_.entriesTotal, entries));
    // Folder times in archive order: a later lane's entries are later ones.
    for (auto& writer : writers) {
        if (auto err = writer->finish()) return err;
    }
    TreeWriter& tree = *writers[0];
    if (::fchmod(tree.root().fd(), 0755) != 0) return Error::fromErrno("chmod", joinPath(parent.shown, staging.name), errno);
    if (cancelRequested()) return cancelledError();
    FreshName placed = placeTree(parentFd, staging.name, base);
    if (!placed.ok()) return Error::fromErrno("rename", joinPath(parent.shown, placed.name), placed.errnum);
    staging.placed = true;
    staging.journal.clear();
    std::lock_guard lock(mu_);
    progress_.folder = relFolder == "." ? placed.name : joinPath(relFolder, placed.name);
    progress_.current.clear();
    return Ok;
}

}  // namespace cratelens
