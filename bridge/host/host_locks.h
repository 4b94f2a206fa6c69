// The bridge's host face: its short-held locks, which a fork takes so that
// the child finds them free (fork.cpp).  None is held across a launch, a
// runtime call or a Python call, nor while another is taken.
#pragma once

#include <mutex>

namespace torch_hip {
namespace host_locks {

std::mutex& placements_mutex();  // placement.cpp
std::mutex& generators_mutex();  // random.cpp
// The BLAS handle pool's is blas_handles::Pool::get().mu (bridge/blas_handles.h).

}  // namespace host_locks
}  // namespace torch_hip
