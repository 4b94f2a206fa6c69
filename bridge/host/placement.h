// The PyTorch bridge, host face: which device a tensor's memory is on.
//
// CPU tensors play the device tensors and carry no GPU index.  A test that
// drives several devices from one process places a tensor's storage on a
// device; from then on the tensor and every view of its storage are on that
// device for `torch_hip::tensor_device` and the device guard.  A storage
// never placed is on device 0.  The record lives as long as the storage: a
// later storage at the same address starts on device 0 again.
#pragma once

#include <ATen/core/Tensor.h>

namespace torch_hip {
namespace testing {

// Places `t`'s storage on `device` (0 <= device < the runtime's device count);
// raises for an undefined tensor, one that is not a device tensor or has no
// storage, or a device the runtime does not have.
void place_on_device(const at::Tensor& t, int device);

}  // namespace testing
}  // namespace torch_hip
