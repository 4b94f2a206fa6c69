// Peer memory: raw device buffers, their memory-handle blobs, the opening of
// other ranks' buffers, tensor views of raw memory, and the one-dimensional
// halo exchange through peer memory.
//
// Device addresses cross the Python boundary as int64.  The module keeps no
// table of its own: the platform's runtime knows which addresses are device
// memory of this process (allocations and opened peer buffers), and the
// functions that take an address ask it before they use one.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace contrib {
namespace peer_memory {

// A zero-filled device allocation of `size` bytes; 0 when it cannot be made.
int64_t allocate_raw(int64_t size);
// Releases an allocation of allocate_raw; raises for any other address.
void free_raw(int64_t address);
// Fills `size` bytes at `address` with zeros; raises unless they lie in
// device memory of this process.
void zero(int64_t address, int64_t size);
// The 64-byte memory-handle blob (CPU uint8 {64}) of the allocation holding
// `address`; 64 zero bytes after a printed failure.
at::Tensor get_raw_ipc_address(int64_t address);
// Opens every row of `handle_table` (CPU uint8 {n, 64}, row i rank i) but
// `own_rank`'s, whose entry is `own_address`; 0 for a row that fails to open.
std::vector<int64_t> get_raw_peers(at::Tensor handle_table, int own_rank, int64_t own_address);

// Non-owning views of raw device memory.
at::Tensor blob_view_half(int64_t address, std::vector<int64_t> shape, bool channels_last_view);
at::Tensor blob_view_float(int64_t address, std::vector<int64_t> shape, bool channels_last_view);
at::Tensor blob_view_int(int64_t address, std::vector<int64_t> shape, bool channels_last_view);

// One halo exchange with the top and bottom neighbours (all ranks call it),
// on the current device: its eleven tensors must all be on it.
void push_pull_halos_1d(bool print_diagnostics, bool shape_is_nhwc, int numSM, bool top_zero,
                        at::Tensor top_out_halo, at::Tensor top_out_tx, at::Tensor top_inp_tx,
                        at::Tensor top_inp_halo, bool btm_zero, at::Tensor btm_out_halo,
                        at::Tensor btm_out_tx, at::Tensor btm_inp_tx, at::Tensor btm_inp_halo,
                        at::Tensor top_signal, at::Tensor btm_signal, at::Tensor waits);

// Seconds a rank waits for a neighbour in the halo exchange before it gives
// up, printing which signal did not come, and aborts the process (so that a
// missing neighbour ends the job with a report, not a hang).
constexpr int kHaloWaitSeconds = 60;

}  // namespace peer_memory
}  // namespace contrib
}  // namespace vorn
