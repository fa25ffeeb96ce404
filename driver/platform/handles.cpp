#include "driver/platform/handles.h"

#include <chrono>

namespace qel::platform {

namespace {

constexpr uint32_t kMaxGeneration = 0xFFFFFE;  // so that no id is kInvalidHandle
constexpr std::chrono::milliseconds kWakeInterval{10};

uint32_t IndexOf(Handle id) {
  const uint32_t number = id & 0xFFu;
  return number == 0 ? PortTable::kNoSlot : number - 1;
}

}  // namespace

uint32_t PortTable::Reserve() {
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    std::lock_guard<std::mutex> lock(s.m);
    if (s.state != Slot::State::kFree) continue;
    s.state = Slot::State::kReserved;
    s.generation = s.generation >= kMaxGeneration ? 1 : s.generation + 1;
    s.users = 0;
    s.native = 0;
    return i;
  }
  return kNoSlot;
}

Handle PortTable::Publish(uint32_t slot, Native native) {
  Slot& s = slots_[slot];
  std::lock_guard<std::mutex> lock(s.m);
  s.native = native;
  s.state = Slot::State::kOpen;
  return (s.generation << 8) | (slot + 1);
}

bool PortTable::Retire(Handle id, WakeFn wake, Native* native, uint32_t* slot) {
  const uint32_t index = IndexOf(id);
  if (index == kNoSlot) return false;
  Slot& s = slots_[index];
  std::unique_lock<std::mutex> lock(s.m);
  if (s.state != Slot::State::kOpen || s.generation != (id >> 8)) return false;
  s.state = Slot::State::kClosing;  // no new lease from now on
  const auto idle = [&s] { return s.users == 0; };
  if (wake == nullptr) {
    s.idle.wait(lock, idle);
  } else {
    // A wake that comes before a call has begun to wait ends nothing (a cancel then finds no
    // I/O to end), and the call would go on for its whole timeout: so wake again, at short
    // intervals, until no call holds the port.
    while (!idle()) {
      lock.unlock();
      wake(index, s.native);  // the native value does not change while the slot is closing
      lock.lock();
      s.idle.wait_for(lock, kWakeInterval, idle);
    }
  }
  *native = s.native;
  *slot = index;
  return true;
}

void PortTable::Free(uint32_t slot) {
  Slot& s = slots_[slot];
  std::lock_guard<std::mutex> lock(s.m);
  s.native = 0;
  s.state = Slot::State::kFree;
}

PortTable::Lease::Lease(PortTable& table, Handle id) {
  const uint32_t index = IndexOf(id);
  if (index == kNoSlot) return;
  Slot& s = table.slots_[index];
  std::lock_guard<std::mutex> lock(s.m);
  if (s.state != Slot::State::kOpen || s.generation != (id >> 8)) return;
  ++s.users;
  slot_ = &s;
  native_ = s.native;
  index_ = index;
}

PortTable::Lease::~Lease() {
  if (slot_ == nullptr) return;
  std::lock_guard<std::mutex> lock(slot_->m);
  if (--slot_->users == 0 && slot_->state == Slot::State::kClosing) slot_->idle.notify_all();
}

}  // namespace qel::platform
