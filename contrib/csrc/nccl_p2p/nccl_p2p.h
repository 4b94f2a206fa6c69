// Module `ruvatte`: halo exchange between the processes of a job through the
// collective library's point-to-point transfers.  The functions bound to
// Python; their definitions are in nccl_p2p_hip.hip.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

namespace vorn {
namespace contrib {
namespace nccl_p2p {

// n fresh unique ids, one per row of a CPU uint8 tensor of shape {n, 128}.
at::Tensor get_unique_nccl_id(int n);

// Joins the group named by a unique-id row as `rank` of `rank_count`; returns
// the communicator's handle in this process (0, 1, 2, ... in creation order).
// The communicator belongs to the current device.
int init_nccl_comm(at::Tensor unique_id, int rank, int rank_count);

// Sends left_out_halo to left_peer and right_out_halo to right_peer, and
// receives into left_inp_halo from left_peer and into right_inp_halo from
// right_peer; a negative peer zero-fills that side's input halo.  The halos
// must all be on the communicator's device, which is current for the call.
void left_right_halo_exchange_inplace(int handle, int left_peer, int right_peer,
                                      at::Tensor left_out_halo, at::Tensor right_out_halo,
                                      at::Tensor left_inp_halo, at::Tensor right_inp_halo);

// The same into new tensors: returns [left_inp_halo, right_inp_halo], shaped
// like [right_out_halo, left_out_halo].
std::vector<at::Tensor> left_right_halo_exchange(int handle, int left_peer, int right_peer,
                                                 at::Tensor left_out_halo,
                                                 at::Tensor right_out_halo);

// Keeps the current stream busy until its clock has advanced by at least
// delay / 1000 ticks.
void add_delay(int delay);

}  // namespace nccl_p2p
}  // namespace contrib
}  // namespace vorn
