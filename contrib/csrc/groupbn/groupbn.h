// The native functions of module `tuvo`, bound in interface.cpp.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

// batch_norm.hip
at::Tensor nhwc_bn_fwd_train(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& bias,
                             const at::Tensor& running_mean, const at::Tensor& running_var,
                             const at::Tensor& batch_mean, const at::Tensor& batch_inv_var,
                             const at::Tensor& ret_cta, float momentum, float epsilon,
                             bool with_relu, void* own_buffer, void* peer_buffer_1,
                             void* peer_buffer_2, void* peer_buffer_3, int group_size,
                             const at::Tensor& generation, int occupancy, int max_grid_x,
                             bool cooperative);
// Bound as bn_fwd_eval_nhwc. Unlike the training call, it takes no exchange buffers, generation,
// occupancy or grid limit.
at::Tensor nhwc_bn_fwd_eval(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& bias,
                            const at::Tensor& running_mean, const at::Tensor& running_var,
                            const at::Tensor& ret_cta, int group_size, float momentum,
                            float epsilon, bool with_relu);
// Bound as bn_bwd_nhwc, with the notes on fine-grained exchange buffers and cooperative launches
// in its docstring; it returns several tensors.
std::vector<at::Tensor> nhwc_bn_bwd(const at::Tensor& x, const at::Tensor& dy,
                                    const at::Tensor& scale, const at::Tensor& bias,
                                    const at::Tensor& running_mean, const at::Tensor& running_var,
                                    const at::Tensor& batch_mean, const at::Tensor& batch_inv_var,
                                    const at::Tensor& ret_cta, float momentum, float epsilon,
                                    bool with_relu, void* own_buffer, void* peer_buffer_1,
                                    void* peer_buffer_2, void* peer_buffer_3, int group_size,
                                    const at::Tensor& generation, int occupancy, int max_grid_x,
                                    bool cooperative);
// Bound as bn_fwd_nhwc_occupancy and takes no arguments.
int nhwc_bn_fwd_occupancy();
int nhwc_bn_bwd_occupancy();

// batch_norm_add_relu.hip
at::Tensor nhwc_bn_addrelu_fwd_train(
    const at::Tensor& x, const at::Tensor& z, const at::Tensor& scale, const at::Tensor& bias,
    const at::Tensor& running_mean, const at::Tensor& running_var, const at::Tensor& batch_mean,
    const at::Tensor& batch_inv_var, const at::Tensor& relu_mask, const at::Tensor& ret_cta,
    float momentum, float epsilon, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
    void* peer_buffer_3, int group_size, const at::Tensor& generation, int occupancy,
    int max_grid_x, bool cooperative);
// Takes the added input z and has no with_relu flag, unlike nhwc_bn_fwd_eval.
at::Tensor nhwc_bn_addrelu_fwd_eval(const at::Tensor& x, const at::Tensor& z,
                                    const at::Tensor& scale, const at::Tensor& bias,
                                    const at::Tensor& running_mean, const at::Tensor& running_var,
                                    const at::Tensor& ret_cta, int group_size, float momentum,
                                    float epsilon);
// Takes relu_mask as well as x and dy, and is bound as bn_addrelu_bwd_nhwc with the group notes.
std::vector<at::Tensor> nhwc_bn_addrelu_bwd(
    const at::Tensor& x, const at::Tensor& dy, const at::Tensor& scale, const at::Tensor& bias,
    const at::Tensor& running_mean, const at::Tensor& running_var, const at::Tensor& batch_mean,
    const at::Tensor& batch_inv_var, const at::Tensor& relu_mask, const at::Tensor& ret_cta,
    float momentum, float epsilon, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
    void* peer_buffer_3, int group_size, const at::Tensor& generation, int occupancy,
    int max_grid_x, bool cooperative);
int nhwc_bn_addrelu_fwd_occupancy();
int nhwc_bn_addrelu_bwd_occupancy();

// ipc.cpp
int64_t get_buffer_size(int steps);
// Returns the tensor's data address as given by data_ptr<uint8_t>; no mapping or counting is
// involved.
void* get_data_ptr(const at::Tensor& data);
// The handle must be a contiguous CPU uint8 tensor of at least 64 bytes, and only its first 64
// bytes are used. It is opened once per process and current device, and each call adds one to that
// opening's count; offset is added to the mapped address. A failed open ends the process.
void* get_remote_data_ptr(const at::Tensor& handle, int64_t offset);
// Gives back one opening under the current device and closes the mapping when its count reaches
// zero. A handle that is not open on the current device raises an error that names the devices
// where it is open.
void close_remote_data(const at::Tensor& handle);
