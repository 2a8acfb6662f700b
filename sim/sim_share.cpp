/*
 * Shares one adapter between processes through two files. An exclusive lock on the .open file
 * marks the process that has the adapter: on Windows a handle opened without sharing, elsewhere a
 * non-blocking fcntl write lock. The .flash file carries the chip's contents. Acquire and Release
 * take and drop the lock, and HeldElsewhere only looks. SaveFlash (holder only) and CreateFlash
 * (first contents only) write a temporary file and rename it into place.
 */
#include "sim_share.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvel::sim {

namespace {

#if defined(_WIN32)
// Opened without sharing: a second open fails while one process holds it.
void* OpenLock(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}
void CloseLock(void* lock) {
    CloseHandle(lock);
}
#else
// A write lock on the whole file, dropped by the kernel with the process.
int OpenLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // A zero-initialised start and length make the lock cover the whole file.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // F_SETLK fails at once, without waiting, when another process holds the lock.
    if (fcntl(fd, F_SETLK, &whole) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
void CloseLock(int fd) {
    close(fd);
}

// True when another process holds the lock; looks without taking it, so that it never makes
// another process's open fail.
bool LockedByOther(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No lock file means no process has opened the adapter.
    if (fd < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // F_GETLK reports F_UNLCK when the write lock could be taken, so any other type means some
    // process holds it.
    const bool locked = fcntl(fd, F_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
    close(fd);
    return locked;
}
#endif

}  // namespace

SharedAdapter::SharedAdapter(const std::string& folder, int index) {
    if (folder.empty()) return;
    // A folder of /tmp/q and index 2 give /tmp/q/adapter-2.open and /tmp/q/adapter-2.flash.
    const std::string stem = folder + "/adapter-" + std::to_string(index);
    lockPath_ = stem + ".open";
    flashPath_ = stem + ".flash";
}

SharedAdapter::~SharedAdapter() {
    Release();
}

bool SharedAdapter::Held() const {
#if defined(_WIN32)
    return lock_ != nullptr;
#else
    return lock_ >= 0;
#endif
}

bool SharedAdapter::Acquire() {
    if (!Shared() || Held()) return true;
    lock_ = OpenLock(lockPath_);
    return Held();
}

void SharedAdapter::Release() {
    if (!Held()) return;
    CloseLock(lock_);
#if defined(_WIN32)
    lock_ = nullptr;
#else
    lock_ = -1;
#endif
}

bool SharedAdapter::HeldElsewhere() const {
    if (!Shared() || Held()) return false;
#if defined(_WIN32)
    void* probe = OpenLock(lockPath_);
    // Any open failure counts as another holder; a successful probe is closed at once, so it
    // blocks no one.
    if (probe == nullptr) return true;
    CloseLock(probe);
    return false;
#else
    return LockedByOther(lockPath_);
#endif
}

bool SharedAdapter::LoadFlash(ChipFlash& flash) const {
    if (!Shared()) return false;
    std::ifstream in(flashPath_, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of any other length is ignored, and flash is left untouched.
    if (bytes.size() != flash.size()) return false;
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return true;
}

void SharedAdapter::SaveFlash(const ChipFlash& flash) const {
    if (!Shared() || !Held()) return;
    // Written beside and renamed: a process opening the adapter never reads half a file.
    const std::string temporary = flashPath_ + ".new";
    if (quorvel::sim::SaveFlash(flash, temporary)) {
        std::error_code ignored;
        std::filesystem::rename(temporary, flashPath_, ignored);
    }
}

void SharedAdapter::CreateFlash(const ChipFlash& flash) const {
    if (!Shared()) return;
    std::error_code ignored;
    // Existing contents are never replaced here, so later calls leave the first written image in
    // place.
    if (std::filesystem::exists(flashPath_, ignored)) return;
    // The process id keeps concurrent creators from writing the same temporary file.
    const std::string temporary = flashPath_ + ".first." +
                                  std::to_string(
#if defined(_WIN32)
                                      GetCurrentProcessId()
#else
                                      getpid()
#endif
                                  );
    if (quorvel::sim::SaveFlash(flash, temporary))
        std::filesystem::rename(temporary, flashPath_, ignored);
}

}  // namespace quorvel::sim
