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
//
// In a program without Python a reservation of dropout numbers also reads
// the CPU default generator's seed under that generator's mutex
// (random.cpp), so there the handler takes that mutex as well, first, and
// releases it after the others.  This cannot deadlock: nothing of ours is
// taken while that mutex is held (the reservation releases it before taking
// the generators'), and PyTorch's CPU samplers and at::manual_seed hold it
// over their own work without calling into the bridge, so its holder always
// lets it go.  With Python, reservations never read the CPU generator and
// the handler leaves its mutex to PyTorch (what a child's own CPU sampling
// finds there is PyTorch's matter, as in a GPU build).
#include <Python.h>
#include <pthread.h>

#include <ATen/CPUGeneratorImpl.h>

#include "bridge/blas_handles.h"
#include "bridge/host/host_locks.h"

namespace torch_hip {
namespace {

// Whether the prepare handler took the CPU generator's mutex, so that the
// parent and child handlers release exactly what it took.
bool cpu_generator_taken = false;

std::mutex& cpu_generator_mutex() {
  return at::detail::getDefaultCPUGenerator().unsafeGetGeneratorImpl()->mutex_;
}

void lock_for_fork() {
  if (!Py_IsInitialized()) {
    cpu_generator_mutex().lock();
    cpu_generator_taken = true;
  }
  host_locks::placements_mutex().lock();
  host_locks::generators_mutex().lock();
  blas_handles::Pool::get().mu.lock();
}

void unlock_after_fork() {
  blas_handles::Pool::get().mu.unlock();
  host_locks::generators_mutex().unlock();
  host_locks::placements_mutex().unlock();
  if (cpu_generator_taken) {
    cpu_generator_taken = false;
    cpu_generator_mutex().unlock();
  }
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
