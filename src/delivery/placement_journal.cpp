/*
 * Keeps small notes of hidden names on disk, so that a restart can delete what an interrupted
 * extraction left behind. startPlacementJournal first works through the notes of an earlier run
 * and only then sets the shared folder, guarded by a mutex, in which later notes are made. A
 * PendingHiddenName owns one note: note writes it before the hidden name is made, clear deletes
 * it, and keep leaves it for the next start. A note's content alone deletes nothing: the name's
 * form, its place beneath the root and its file type are checked first.
 */
#include "delivery/placement_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "common/beneath.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/remove_tree.hpp"

namespace cratelens {

namespace {

std::mutex journalMu;
std::string journalFolder;  // empty: no records are kept

// "placing-<number>.note": one record, holding the hidden file's path.
bool isRecordName(std::string_view name) {
    if (!name.starts_with("placing-") || !name.ends_with(".note")) return false;
    // The prefix takes 8 characters and the suffix 5, and they cannot overlap, so this length
    // cannot wrap. Twenty digits hold the largest 64-bit number, 18446744073709551615.
    std::string_view number = name.substr(8, name.size() - 8 - 5);
    if (number.empty() || number.size() > 20) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string folderOfJournal() {
    std::lock_guard lock(journalMu);
    return journalFolder;
}

// Removes the hidden file a record of an earlier run lists, if it is still one
// of ours: a hidden name, beneath the root, a regular file.
void removeListedName(const std::string& root, const std::string& listed) {
    const std::string name = baseName(listed);
    const bool staging = isStagingFolderName(name);
    if (!isHiddenPartName(name) && !staging) return;
    const std::string folder = dirName(listed);
    RootedPath where = rootedUnder(root, folder);
    if (where.root != cleanPath(root)) return;  // not beneath the root
    // The type check and the deletion both go through this descriptor, so they act in the same
    // folder even if its path changes in between.
    auto dir = openBeneath(where, O_PATH | O_DIRECTORY);
    if (!dir) return;
    struct stat st {};
    // The type is that of the name itself: a link counts as neither folder nor regular file and is
    // left alone.
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (staging) {
        if (S_ISDIR(st.st_mode) && !removeTreeAt(dir->fd(), name))
            logf("清理中断的解压任务: {}", joinPath(folder, name));
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (::unlinkat(dir->fd(), name.c_str(), 0) == 0)
        logf("清理中断的解压文件: {}", joinPath(folder, name));
}

}  // namespace

bool isHiddenPartName(std::string_view name) {
    if (!name.starts_with(".") || !name.ends_with(".part")) return false;
    name.remove_prefix(1);
    name.remove_suffix(5);
    // For ".a.txt.42.part" the text left here is "a.txt.42": the last dot splits off "42", and the
    // part before it may hold dots but may not be empty.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view number = name.substr(dot + 1);
    if (number.empty() || number.size() > 10) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isStagingFolderName(std::string_view name) {
    constexpr std::string_view kPrefix = ".cratelens-staging-";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    if (name.size() < 16 || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void startPlacementJournal(const std::string& folder, const std::string& archivesRoot) {
    // Runs before any request: no extraction of this run has a record yet.
    if (DIR* d = ::opendir(folder.c_str())) {
        const int dirFd = ::dirfd(d);
        while (struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (!isRecordName(name)) continue;
            int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                File record(fd, joinPath(folder, name));
                char buf[8192];
                auto n = record.read({buf, sizeof buf});
                // A read that fills the buffer may have cut the path short, so such a record
                // deletes nothing. The record itself is unlinked either way.
                if (n && *n > 0 && *n < sizeof buf) removeListedName(archivesRoot, std::string(buf, *n));
            }
            ::unlinkat(dirFd, name.c_str(), 0);
        }
        ::closedir(d);
    }
    std::lock_guard lock(journalMu);
    journalFolder = folder;
}

PendingHiddenName& PendingHiddenName::operator=(PendingHiddenName&& other) noexcept {
    if (this != &other) {
        // The record held so far must be unlinked before its File is replaced, or it would stay in
        // the folder with no owner.
        clear();
        record_ = std::move(other.record_);
    }
    return *this;
}

void PendingHiddenName::note(const std::string& folder, const std::string& name) {
    const std::string path = joinPath(folder, name);
    if (!record_.isOpen()) {
        const std::string dir = folderOfJournal();
        if (dir.empty()) return;
        thread_local std::mt19937_64 rng{std::random_device{}()};
        // O_EXCL keeps this from taking over another extraction's record: a number already in use
        // gives EEXIST and a new one is drawn, while another error ends the attempts.
        for (int attempt = 0; attempt < 100 && !record_.isOpen(); ++attempt) {
            auto opened = File::open(joinPath(dir, fmt::format("placing-{}.note", rng())),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (opened) {
                record_ = std::move(*opened);
            } else if (opened.error().errnum() != EEXIST) {
                logf("记录解压临时文件失败: {}", opened.error().message());
                return;
            }
        }
        if (!record_.isOpen()) return;
    }
    // Written in place: a record is read whole, and its length says where the name ends.
    if (::ftruncate(record_.fd(), 0) != 0 || ::pwrite(record_.fd(), path.data(), path.size(), 0) !=
                                                   static_cast<ssize_t>(path.size()))
        logf("记录解压临时文件失败: {}", Error::fromErrno("write", record_.path(), errno).message());
}

void PendingHiddenName::clear() {
    if (!record_.isOpen()) return;
    ::unlink(record_.path().c_str());
    (void)record_.close();  // the record is unlinked: how its close went no longer matters
}

// Closing without unlinking leaves nothing open for the destructor's clear, so the record outlives
// the object.
void PendingHiddenName::keep() {
    if (record_.isOpen()) (void)record_.close();  // written when noted: its close adds nothing
}

}  // namespace cratelens
