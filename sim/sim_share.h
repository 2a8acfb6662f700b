// One adapter shared by several processes that load the simulated driver: a lock file held by
// the process that has the adapter open (the kernel drops it when that process ends) and a file
// with the chip's flash contents, read at each open and written by the holder only.
#pragma once

#include <string>

#include "sim_flash.h"

namespace quorvel::sim {

class SharedAdapter {
  public:
    // `folder` empty: the adapter belongs to this process alone and nothing is shared.
    SharedAdapter(const std::string& folder, int index);
    ~SharedAdapter();
    SharedAdapter(const SharedAdapter&) = delete;
    SharedAdapter& operator=(const SharedAdapter&) = delete;

    bool Shared() const { return !lockPath_.empty(); }
    // Takes the adapter for this process; false when another process holds it. Always true
    // when not shared.
    bool Acquire();
    // Gives the adapter back (no effect when not held).
    void Release();
    bool Held() const;
    // True when another process holds the adapter now.
    bool HeldElsewhere() const;
    // The flash contents the processes share; false when there are none yet or unreadable.
    bool LoadFlash(ChipFlash& flash) const;
    // Writes the shared flash contents (the holder only; no effect when not shared).
    void SaveFlash(const ChipFlash& flash) const;
    // Writes `flash` as the shared contents when no process has written any yet.
    void CreateFlash(const ChipFlash& flash) const;

  private:
    std::string lockPath_;
    std::string flashPath_;
#if defined(_WIN32)
    void* lock_ = nullptr;
#else
    int lock_ = -1;
#endif
};

}  // namespace quorvel::sim
