// Frontends of the NHWC batch norm fused with a residual add and a ReLU:
// training forward (saving the ReLU bitmask), inference forward, backward
// (with the residual gradient dz) and the occupancy queries.  Same road as
// batch_norm.hip, with NhwcBatchNormAddRelu.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <hip/hip_runtime.h>

#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/groupbn/batch_norm_add_relu_hip.h"
#include "contrib/csrc/groupbn/batch_norm_frontend.h"
#include "contrib/csrc/groupbn/groupbn.h"

using namespace groupbn;

namespace {

constexpr const char* kNotInitialized = "batchnormaddrelu not initialized";

}  // namespace

at::Tensor nhwc_bn_addrelu_fwd_train(
    const at::Tensor& x, const at::Tensor& z, const at::Tensor& scale, const at::Tensor& bias,
    const at::Tensor& running_mean, const at::Tensor& running_var, const at::Tensor& batch_mean,
    const at::Tensor& batch_inv_var, const at::Tensor& relu_mask, const at::Tensor& ret_cta,
    float momentum, float epsilon, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
    void* peer_buffer_3, int group_size, const at::Tensor& generation, int occupancy,
    int max_grid_x, bool cooperative) {
  const NhwcLayout l = check_activation(x, kNotInitialized);
  activation_operand(z, "z", l, kNotInitialized);
  per_channel(scale, "scale", l.c, false, kNotInitialized);
  per_channel(bias, "bias", l.c, false, kNotInitialized);
  per_channel(running_mean, "running_mean", l.c, true, kNotInitialized);
  per_channel(running_var, "running_var", l.c, true, kNotInitialized);
  per_channel(batch_mean, "batch_mean", l.c, true, kNotInitialized);
  per_channel(batch_inv_var, "batch_inv_var", l.c, true, kNotInitialized);
  check_relu_mask(relu_mask, l, kNotInitialized);
  check_ret_cta(ret_cta, kNotInitialized);
  check_group_size(group_size);
  check_sizes(l, group_size);
  check_exchange_buffers(group_size, l, own_buffer, peer_buffer_1, peer_buffer_2, peer_buffer_3);
  check_generation(generation);
  torch_hip::check_same_device(
      "bn_addrelu_fwd_nhwc",
      {{"x", x}, {"z", z}, {"scale", scale}, {"bias", bias}, {"running_mean", running_mean},
       {"running_var", running_var}, {"batch_mean", batch_mean}, {"batch_inv_var", batch_inv_var},
       {"relu_mask", relu_mask}, {"ret_cta", ret_cta}});
  torch_hip::check_on_current_device("bn_addrelu_fwd_nhwc", {{"x", x}});
  const at::Tensor scale_c = aligned_per_channel(scale);
  const at::Tensor bias_c = aligned_per_channel(bias);
  const at::Tensor x_c = dense_aligned(x, l);
  const at::Tensor z_c = dense_aligned(z, l);

  NhwcBatchNormAddRelu bn;
  bn.setSize(l.m, int(l.c));
  bn.setCounts(inv_count_of(l.m, group_size), inv_count_unbiased_of(l.m, group_size));
  bn.setConstants(momentum, epsilon);
  bn.checkLaunch(false, occupancy, max_grid_x, cooperative);

  at::Tensor y = l.empty_like_layout(x.options());
  bn.setInputOutputPointers(x_c.data_ptr(), nullptr, y.data_ptr(), nullptr, z_c.data_ptr(), nullptr);
  bn.setWeightPointers(scale_c.data_ptr(), bias_c.data_ptr(), nullptr, nullptr);
  bn.setParameterPointers(running_mean.data_ptr(), running_var.data_ptr());
  Workspace ws = make_workspace(bn, {batch_mean.data_ptr(), batch_inv_var.data_ptr(),
                                     relu_mask.data_ptr(), ret_cta.data_ptr()});

  const int new_generation = advance_generation(generation);
  bn.fwd(torch_hip::current_stream(), own_buffer, peer_buffer_1, peer_buffer_2, peer_buffer_3,
         group_size, new_generation, occupancy, max_grid_x, cooperative);
  return y;
}

at::Tensor nhwc_bn_addrelu_fwd_eval(const at::Tensor& x, const at::Tensor& z,
                                    const at::Tensor& scale, const at::Tensor& bias,
                                    const at::Tensor& running_mean, const at::Tensor& running_var,
                                    const at::Tensor& ret_cta, int group_size, float momentum,
                                    float epsilon) {
  const NhwcLayout l = check_activation(x, kNotInitialized);
  activation_operand(z, "z", l, kNotInitialized);
  per_channel(scale, "scale", l.c, false, kNotInitialized);
  per_channel(bias, "bias", l.c, false, kNotInitialized);
  per_channel(running_mean, "running_mean", l.c, false, kNotInitialized);
  per_channel(running_var, "running_var", l.c, false, kNotInitialized);
  check_ret_cta(ret_cta, kNotInitialized);
  check_group_size(group_size);
  check_sizes(l, group_size);
  torch_hip::check_same_device(
      "bn_addrelu_fwd_eval_nhwc",
      {{"x", x}, {"z", z}, {"scale", scale}, {"bias", bias}, {"running_mean", running_mean},
       {"running_var", running_var}, {"ret_cta", ret_cta}});
  // No exchange: the call runs on its tensors' device.
  const torch_hip::OptionalDeviceGuard device_guard(x);
  const at::Tensor scale_c = aligned_per_channel(scale);
  const at::Tensor bias_c = aligned_per_channel(bias);
  const at::Tensor mean_c = aligned_per_channel(running_mean);
  const at::Tensor var_c = aligned_per_channel(running_var);
  const at::Tensor x_c = dense_aligned(x, l);
  const at::Tensor z_c = dense_aligned(z, l);

  NhwcBatchNormAddRelu bn;
  bn.setSize(l.m, int(l.c));
  bn.setCounts(inv_count_of(l.m, group_size), inv_count_unbiased_of(l.m, group_size));
  bn.setConstants(momentum, epsilon);
  at::Tensor y = l.empty_like_layout(x.options());
  bn.setInputOutputPointers(x_c.data_ptr(), nullptr, y.data_ptr(), nullptr, z_c.data_ptr(), nullptr);
  bn.setWeightPointers(scale_c.data_ptr(), bias_c.data_ptr(), nullptr, nullptr);
  bn.setParameterPointers(mean_c.data_ptr(), var_c.data_ptr());
  Workspace ws = make_workspace(bn, {nullptr, nullptr, nullptr, ret_cta.data_ptr()});
  bn.fwdInference(torch_hip::current_stream());
  return y;
}

std::vector<at::Tensor> nhwc_bn_addrelu_bwd(
    const at::Tensor& x, const at::Tensor& dy, const at::Tensor& scale, const at::Tensor& bias,
    const at::Tensor& running_mean, const at::Tensor& running_var, const at::Tensor& batch_mean,
    const at::Tensor& batch_inv_var, const at::Tensor& relu_mask, const at::Tensor& ret_cta,
    float momentum, float epsilon, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
    void* peer_buffer_3, int group_size, const at::Tensor& generation, int occupancy,
    int max_grid_x, bool cooperative) {
  const NhwcLayout l = check_activation(x, kNotInitialized);
  activation_operand(dy, "dy", l, kNotInitialized);
  per_channel(scale, "scale", l.c, false, kNotInitialized);
  per_channel(bias, "bias", l.c, false, kNotInitialized);
  per_channel(running_mean, "running_mean", l.c, false, kNotInitialized);
  per_channel(running_var, "running_var", l.c, false, kNotInitialized);
  per_channel(batch_mean, "batch_mean", l.c, false, kNotInitialized);
  per_channel(batch_inv_var, "batch_inv_var", l.c, false, kNotInitialized);
  check_relu_mask(relu_mask, l, kNotInitialized);
  check_ret_cta(ret_cta, kNotInitialized);
  check_group_size(group_size);
  check_sizes(l, group_size);
  check_exchange_buffers(group_size, l, own_buffer, peer_buffer_1, peer_buffer_2, peer_buffer_3);
  check_generation(generation);
  torch_hip::check_same_device(
      "bn_addrelu_bwd_nhwc",
      {{"x", x}, {"dy", dy}, {"scale", scale}, {"bias", bias}, {"running_mean", running_mean},
       {"running_var", running_var}, {"batch_mean", batch_mean}, {"batch_inv_var", batch_inv_var},
       {"relu_mask", relu_mask}, {"ret_cta", ret_cta}});
  torch_hip::check_on_current_device("bn_addrelu_bwd_nhwc", {{"x", x}});
  const at::Tensor scale_c = aligned_per_channel(scale);
  const at::Tensor bias_c = aligned_per_channel(bias);
  const at::Tensor mean_c = aligned_per_channel(batch_mean);
  const at::Tensor inv_var_c = aligned_per_channel(batch_inv_var);
  const at::Tensor x_c = dense_aligned(x, l);
  const at::Tensor dy_c = dense_aligned(dy, l);

  NhwcBatchNormAddRelu bn;
  bn.setSize(l.m, int(l.c));
  bn.setCounts(inv_count_of(l.m, group_size), inv_count_unbiased_of(l.m, group_size));
  bn.setConstants(momentum, epsilon);
  bn.checkLaunch(true, occupancy, max_grid_x, cooperative);

  at::Tensor dx = l.empty_like_layout(dy.options());
  at::Tensor dz = l.empty_like_layout(dy.options());
  at::Tensor dscale = at::empty({l.c}, scale.options().memory_format(at::MemoryFormat::Contiguous));
  at::Tensor dbias = at::empty({l.c}, bias.options().memory_format(at::MemoryFormat::Contiguous));
  bn.setInputOutputPointers(x_c.data_ptr(), dx.data_ptr(), nullptr, dy_c.data_ptr(), nullptr,
                            dz.data_ptr());
  bn.setWeightPointers(scale_c.data_ptr(), bias_c.data_ptr(), dscale.data_ptr(), dbias.data_ptr());
  bn.setParameterPointers(running_mean.data_ptr(), running_var.data_ptr());
  Workspace ws = make_workspace(bn, {mean_c.data_ptr(), inv_var_c.data_ptr(), relu_mask.data_ptr(),
                                     ret_cta.data_ptr()});

  const int new_generation = advance_generation(generation);
  bn.dgrad(torch_hip::current_stream(), own_buffer, peer_buffer_1, peer_buffer_2, peer_buffer_3,
           group_size, new_generation, occupancy, max_grid_x, cooperative);
  return {dx, dz, dscale, dbias};
}

// min(shared memory per compute unit / 4096, 2) of the current device, and
// no more than the registers of the occupancy-2 instances allow.
int nhwc_bn_addrelu_fwd_occupancy() {
  int device = 0;
  (void)hipGetDevice(&device);
  return statistics_occupancy(&nhwc_batch_norm_fwd<true, false, true, 2>,
                              &nhwc_batch_norm_fwd<false, false, true, 2>);
}

int nhwc_bn_addrelu_bwd_occupancy() {
  int device = 0;
  (void)hipGetDevice(&device);
  return statistics_occupancy(&nhwc_batch_norm_bwd_add_relu<true, 2>,
                              &nhwc_batch_norm_bwd_add_relu<false, 2>);
}
