/*
 * One mutex guards the open flag and the count of passes out: Enter counts a pass only while open,
 * a Pass's Release reaches Leave, which wakes Close when the count hits zero, and Close clears the
 * flag before it waits.
 */
#include "firewall/placement_gate.h"

namespace sv::firewall {

PlacementGate::Pass& PlacementGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The pass this one held is returned first, so its count is not lost.
    Release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void PlacementGate::Pass::Release() {
  if (gate_ == nullptr) return;
  gate_->Leave();
  gate_ = nullptr;
}

PlacementGate::Pass PlacementGate::Enter() {
  MutexLock lock(mu_);
  if (!open_) return Pass();
  ++passes_;
  return Pass(this);
}

void PlacementGate::Leave() {
  MutexLock lock(mu_);
  if (--passes_ == 0) drained_.notify_all();
}

Status PlacementGate::Close(const Context& ctx) {
  UniqueMutexLock lock(mu_);
  open_ = false;
  if (ctx.WaitUntil(lock.native(), drained_, MonoTime::max(),
                    [this]() REQUIRES(mu_) { return passes_ == 0; })) {
    return Status::Ok();
  }
  return ctx.Err();
}

void PlacementGate::Open() {
  MutexLock lock(mu_);
  open_ = true;
}

bool PlacementGate::IsOpen() const {
  MutexLock lock(mu_);
  return open_;
}

}  // namespace sv::firewall
