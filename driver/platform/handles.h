// The table of open ports that both real back-ends (POSIX and Win32) share.
//
// The work area keeps a port handle in 32 bits. A Windows HANDLE on a 64-bit host, or a file
// descriptor, must never be cut into that field or taken back from it unchecked: a work area the
// host did not zero would otherwise name an unrelated handle of the host process, and the next
// open that replaces the "old" port would close it. So a back-end registers every port it opens
// here and gives the driver an id instead:
//
//   id = generation << 8 | slot number      slot number 1..255, generation 1..0xFFFFFE
//
// so an id is never 0 (no port) and never kInvalidHandle (a failed open). An id that this table
// did not hand out, or one whose port was closed already (its slot's generation has moved on),
// finds no port: every operation on it fails as it does for an invalid handle, and the back-end's
// OS close is never reached.
//
// Leases: every call on a port holds a lease on its slot for as long as it uses the descriptor or
// HANDLE. Closing is three steps:
//   Retire     no new lease from now on; the back-end's wake function ends a read or write that
//              waits on the port, and is called again every 10 ms until every lease has ended
//              (a wake that comes between a call's lease and its wait would end nothing)
//   (the back-end closes the OS object)
//   Free       the slot may hold another port
// so an OS object is never closed (and its number never reused) under another thread's call.
//
// Opening is two steps, so that the back-end can set up its own state for the slot before any
// call can reach it: Reserve a slot, then Publish it with the OS object, which yields the id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "driver/platform/platform.h"

namespace qel::platform {

class PortTable {
  struct Slot;

 public:
  static constexpr uint32_t kSlots = 255;  // ports open at once
  static constexpr uint32_t kNoSlot = kSlots;
  using Native = intptr_t;  // a descriptor or a HANDLE
  using WakeFn = void (*)(uint32_t slot, Native native);

  // A slot for a port being opened, or kNoSlot when every slot is taken. No call reaches the slot
  // until Publish; Free gives it back when the open fails after all.
  uint32_t Reserve();
  // Makes a reserved slot's port reachable; returns its id.
  Handle Publish(uint32_t slot, Native native);

  // Begins closing the port with this id and waits until no call uses it, calling wake (when not
  // nullptr) until then, at once and every 10 ms. Returns false, having done nothing, for an id
  // that names no open port. On true, *native and *slot name what the back-end must close and
  // then Free.
  bool Retire(Handle id, WakeFn wake, Native* native, uint32_t* slot);
  void Free(uint32_t slot);

  // A call's hold on an open port: while it lasts, the port stays open.
  class Lease {
   public:
    Lease(PortTable& table, Handle id);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    Native native() const { return native_; }
    uint32_t slot() const { return index_; }

   private:
    Slot* slot_ = nullptr;
    Native native_ = 0;
    uint32_t index_ = kNoSlot;
  };

 private:
  struct Slot {
    std::mutex m;
    std::condition_variable idle;
    enum class State : uint8_t { kFree, kReserved, kOpen, kClosing } state = State::kFree;
    uint32_t generation = 0;
    int users = 0;
    Native native = 0;
  };

  Slot slots_[kSlots];
};

}  // namespace qel::platform
