// PlacementGate: admits the placements of addresses into the agent's temporary sets only while
// the firewall is on, and lets the wipe wait for the placements already under way. A placement
// holds a Pass from its last look at the gate through its tool runs. Close refuses every new
// pass and then waits until each pass handed out before has been given back, so nothing the
// wipe removes afterwards can be re-created by a placement that was already running (a tool run
// that finds its set gone rebuilds the set, and with it the table).
//
// The gate starts open; Close is called once the firewall has been marked disabled, Open once
// it has been enabled again.
//
// Blocking: Enter and Open never wait for a placement; Close waits for the passes out, each of
// which is held for at most one placement's tool runs.
// Thread safety: every method may be called from any thread; a Pass may be released on any
// thread, but must not outlive its gate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv::firewall {

class PlacementGate {
 public:
  // Held for the duration of one placement. A refused pass (the gate was closed) admits nothing.
  class [[nodiscard]] Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { Release(); }

    bool admitted() const { return gate_ != nullptr; }
    void Release();

   private:
    friend class PlacementGate;
    explicit Pass(PlacementGate* gate) : gate_(gate) {}
    PlacementGate* gate_ = nullptr;
  };

  PlacementGate() = default;
  PlacementGate(const PlacementGate&) = delete;
  PlacementGate& operator=(const PlacementGate&) = delete;

  // An admitting pass while the gate is open, a refused one once it is closed.
  Pass Enter();
  // Refuses new passes at once, then waits until every pass handed out has been released. Fails
  // with the context's error when `ctx` ends first; the gate stays closed either way.
  Status Close(const Context& ctx);
  void Open();
  bool IsOpen() const;

 private:
  void Leave();

  mutable Mutex mu_;
  std::condition_variable_any drained_;
  bool open_ GUARDED_BY(mu_) = true;
  size_t passes_ GUARDED_BY(mu_) = 0;
};

}  // namespace sv::firewall
