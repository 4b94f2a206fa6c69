// The PyTorch bridge, host face: its locks across fork.  A child forked
// while another thread is inside a module call finds every lock of the
// bridge free, with the state it guards whole: a prepare handler takes them
// in one fixed order (the placements', the generators', the BLAS handle
// pool's) and the parent and child handlers release them.  None of them is
// held across a launch, a runtime call or a Python call, nor while another
// is taken, so the handler waits only for short sections and cannot wait
// for the forking thread itself (a Python fork holds the GIL, which the
// generators' holder never waits for).  The platform's own locks are the
// platform's handler's.
#include <pthread.h>

#include "bridge/blas_handles.h"
#include "bridge/host/host_locks.h"

namespace torch_hip {
namespace {

void lock_for_fork() {
  host_locks::placements_mutex().lock();
  host_locks::generators_mutex().lock();
  blas_handles::Pool::get().mu.lock();
}

void unlock_after_fork() {
  blas_handles::Pool::get().mu.unlock();
  host_locks::generators_mutex().unlock();
  host_locks::placements_mutex().unlock();
}

// At load, before any thread can be inside the bridge: the locks' owners
// are made here, so that no fork finds one's first use under way, and the
// handlers registered.
const int fork_handlers_registered = [] {
  lock_for_fork();
  unlock_after_fork();
  return pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}();

}  // namespace
}  // namespace torch_hip
