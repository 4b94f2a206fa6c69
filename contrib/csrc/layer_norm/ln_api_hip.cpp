// Module pallucor: layer norm forward and backward over 2-D inputs whose row
// width is one of the compiled widths, with the launcher taken per call from
// the registries that the kernel sources fill while the module loads.
#include <torch/extension.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/layer_norm/ln_hip.h"

namespace layer_norm {

// A function-local static is built on its first call, so a registrar that inserts a launcher
// during another source file's static initialization still finds a constructed map, whatever order
// those files initialize in.
FwdRegistry& FWD_FUNCS() {
  static FwdRegistry registry;
  return registry;
}

BwdRegistry& BWD_FUNCS() {
  static BwdRegistry registry;
  return registry;
}

// Only fp16, bf16 and fp32 have ids; any other dtype raises here, before a registry is searched.
uint32_t get_type_id(torch::Dtype dtype) {
  if (dtype == torch::kFloat16) return TypeId<fp16>::Value;
  if (dtype == torch::kBFloat16) return TypeId<hip_bfloat16>::Value;
  if (dtype == torch::kFloat32) return TypeId<fp32>::Value;
  TORCH_CHECK(false, "Type not supported: ", dtype);
}

uint64_t get_key(torch::Dtype wtype, torch::Dtype itype, torch::Dtype otype, torch::Dtype ctype,
                 uint64_t hidden_size) {
  // In this order, so that the first unsupported type is the one reported.
  const uint32_t wtype_id = get_type_id(wtype);
  const uint32_t itype_id = get_type_id(itype);
  const uint32_t otype_id = get_type_id(otype);
  const uint32_t ctype_id = get_type_id(ctype);
  // The width sits in the low 32 bits, under the combined type key shifted up by 32; callers pass
  // a uint32_t width.
  return make_type_key(wtype_id, itype_id, otype_id, ctype_id) << 32 | hidden_size;
}

}  // namespace layer_norm

layer_norm::FwdFunction& get_fwd_launcher(torch::Dtype wtype, torch::Dtype itype,
                                          torch::Dtype otype, torch::Dtype ctype,
                                          uint32_t hidden_size) {
  auto& registry = layer_norm::FWD_FUNCS();
  auto it = registry.find(layer_norm::get_key(wtype, itype, otype, ctype, hidden_size));
  // An unregistered combination, such as a width with no compiled configuration, raises here
  // rather than returning.
  TORCH_CHECK(it != registry.end(), "FWD: Unsupported hidden_size or types: ", hidden_size, wtype,
              itype, otype, ctype);
  return it->second;
}

layer_norm::BwdFunction& get_bwd_launcher(torch::Dtype wtype, torch::Dtype itype,
                                          torch::Dtype otype, torch::Dtype ctype,
                                          uint32_t hidden_size) {
  auto& registry = layer_norm::BWD_FUNCS();
  auto it = registry.find(layer_norm::get_key(wtype, itype, otype, ctype, hidden_size));
  TORCH_CHECK(it != registry.end(), "BWD: Unsupported hidden_size or types: ", hidden_size, wtype,
              itype, otype, ctype);
  return it->second;
}

namespace {

// rows and cols are narrowed to int for the kernel parameters, so both must stay at or below 2^31
// - 1.
constexpr int64_t kMaxRowsOrCols = std::numeric_limits<int32_t>::max();

// Zero-filled int32 counters and the exchange workspace of rows shared by
// several CTAs; both live until the entry point returns.
template <typename Params>
void allocate_row_group_scratch(layer_norm::LaunchParams<Params>& launch_params,
                                const at::Tensor& x, at::Tensor& barrier, at::Tensor& workspace) {
  // A zero barrier_size, left by the configure pass, means no row is shared by several CTAs; then
  // no scratch is made and the pointers keep their values from the value-initialized
  // launch_params.
  if (launch_params.barrier_size == 0) return;
  // Being freshly allocated, the counters start at zero on every call; the workspace bytes are
  // left uninitialized.
  barrier = torch::zeros({int64_t(launch_params.barrier_size)}, x.options().dtype(torch::kInt32));
  workspace =
      torch::empty({int64_t(launch_params.workspace_bytes)}, x.options().dtype(torch::kChar));
  launch_params.params.workspace = workspace.data_ptr();
  launch_params.params.barrier = barrier.data_ptr<int>();
}

bool starts_on_multiple_of(const at::Tensor& t, size_t bytes) {
  // bytes must be nonzero; an address 8 bytes past a 16-byte boundary leaves remainder 8 and
  // fails.
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % bytes == 0;
}

// The kernels move whole vectors of `vector_bytes` from every row, so each
// tensor they read must start on a multiple of that.  A contiguous view that
// starts elsewhere in its storage (a slice, an entry of a flat buffer) is
// read from a copy in fresh storage, which the allocator aligns; the caller's
// tensor is never written.
at::Tensor vector_aligned_input(const at::Tensor& t, size_t vector_bytes) {
  // An already aligned tensor is returned as it is, with no copy.
  if (starts_on_multiple_of(t, vector_bytes)) return t;
  // Example: with 16-byte vectors and a view starting 8 bytes into its storage, 8 % 16 != 0, so
  // the rows are copied into a new contiguous tensor.
  at::Tensor copy = torch::empty_like(t, at::MemoryFormat::Contiguous);
  copy.copy_(t);
  TORCH_INTERNAL_ASSERT(starts_on_multiple_of(copy, vector_bytes));
  return copy;
}

// Outputs come from the allocator, whose blocks are aligned far beyond any
// vector of the kernels.
void assert_vector_aligned_output(const at::Tensor& t, size_t vector_bytes) {
  TORCH_INTERNAL_ASSERT(starts_on_multiple_of(t, vector_bytes),
                        "an output of the allocator is not aligned to ", vector_bytes, " bytes");
}

}  // namespace

std::vector<at::Tensor> ln_fwd(const at::Tensor& x, const at::Tensor& gamma,
                               const at::Tensor& beta, const float epsilon) {
  // The output takes gamma's dtype and the statistics are always fp32; these four types together
  // with the width select the launcher.
  const auto itype = x.scalar_type();
  const auto wtype = gamma.scalar_type();
  const auto otype = wtype;
  const auto ctype = torch::kFloat32;

  // The same launcher reads beta with gamma's weight type, so its dtype must match.
  TORCH_CHECK(beta.scalar_type() == wtype);

  TORCH_HIP_CHECK_AS("x.is_cuda()", torch_hip::is_device_tensor(x));
  TORCH_HIP_CHECK_AS("gamma.is_cuda()", torch_hip::is_device_tensor(gamma));
  TORCH_HIP_CHECK_AS("beta.is_cuda()", torch_hip::is_device_tensor(beta));
  torch_hip::check_same_device("ln_fwd", {{"x", x}, {"gamma", gamma}, {"beta", beta}});

  TORCH_CHECK(x.is_contiguous());
  TORCH_CHECK(gamma.is_contiguous());
  TORCH_CHECK(beta.is_contiguous());

  const auto sizes = x.sizes();
  TORCH_CHECK(sizes.size() == 2);
  TORCH_CHECK(sizes[0] <= kMaxRowsOrCols && sizes[1] <= kMaxRowsOrCols, "ln_fwd: x of ",
              sizes[0], " rows and ", sizes[1], " columns; both must be below 2^31");

  const int rows = int(sizes[0]);
  const int cols = int(sizes[1]);
  const int64_t hidden_size = gamma.numel();

  TORCH_CHECK(gamma.sizes() == beta.sizes());
  TORCH_CHECK(hidden_size == cols);
  // A NaN epsilon also fails this comparison and is refused.
  TORCH_CHECK(epsilon >= 0.f);

  // Makes x's device current, so the properties, the stream and the launcher configuration below
  // all describe the device that holds the tensors.
  torch_hip::OptionalDeviceGuard device_guard(x);

  auto z = torch::empty(sizes, x.options().dtype(wtype));
  auto mu = torch::empty({rows}, x.options().dtype(ctype));
  auto rsigma = torch::empty({rows}, x.options().dtype(ctype));

  // A local copy whose address launch_params keeps; it outlives both launcher calls.
  hipDeviceProp_t props = *torch_hip::current_device_properties();
  layer_norm::LaunchParams<layer_norm::FwdParams> launch_params{};
  launch_params.props = &props;
  launch_params.stream = torch_hip::current_stream();

  auto launcher = get_fwd_launcher(wtype, itype, otype, ctype, uint32_t(hidden_size));
  // The configure pass only fills in the grid and vector sizes in launch_params; a ctas_per_col of
  // zero means this width cannot run on this device.
  launcher(launch_params, true);
  TORCH_CHECK(launch_params.params.ctas_per_col > 0, "ln_fwd: rows of ", hidden_size,
              " elements do not fit on this device (", props.multiProcessorCount,
              " multiprocessors)");

  // Empty input returns the outputs without a launch, but only after the configure pass, so an
  // unsupported width or device still raises.
  if (rows == 0) return {z, mu, rsigma};

  // Alignment is checked only after configuring because the vector sizes come from that pass.
  const at::Tensor x_rows = vector_aligned_input(x, launch_params.input_vector_bytes);
  const at::Tensor gamma_vectors = vector_aligned_input(gamma, launch_params.weight_vector_bytes);
  const at::Tensor beta_vectors = vector_aligned_input(beta, launch_params.weight_vector_bytes);
  assert_vector_aligned_output(z, launch_params.output_vector_bytes);

  layer_norm::FwdParams& params = launch_params.params;
  params.rows = rows;
  params.cols = cols;
  params.x = x_rows.data_ptr();
  params.mu = mu.data_ptr();
  params.rs = rsigma.data_ptr();
  params.gamma = gamma_vectors.data_ptr();
  params.beta = beta_vectors.data_ptr();
  params.z = z.data_ptr();
  params.epsilon = epsilon;

  // As locals of this function, the scratch tensors keep their storage until it returns.
  at::Tensor barrier, workspace;
  allocate_row_group_scratch(launch_params, x, barrier, workspace);

  // The launch pass runs with the filled params and scratch pointers.
  launcher(launch_params, false);

  return {z, mu, rsigma};
}

std::vector<at::Tensor> ln_bwd(const at::Tensor& dz, const at::Tensor& x, const at::Tensor& mu,
                               const at::Tensor& rsigma, const at::Tensor& gamma) {
  const auto itype = x.scalar_type();
  const auto wtype = gamma.scalar_type();
  const auto otype = wtype;
  const auto ctype = torch::kFloat32;

  // dz has gamma's dtype, the output type of the forward pass, and mu and rsigma are the fp32
  // statistics that pass returned.
  TORCH_CHECK(dz.dtype() == otype);
  TORCH_CHECK(mu.dtype() == ctype);
  TORCH_CHECK(rsigma.dtype() == ctype);

  TORCH_HIP_CHECK_AS("x.is_cuda()", torch_hip::is_device_tensor(x));
  TORCH_HIP_CHECK_AS("dz.is_cuda()", torch_hip::is_device_tensor(dz));
  TORCH_HIP_CHECK_AS("mu.is_cuda()", torch_hip::is_device_tensor(mu));
  TORCH_HIP_CHECK_AS("rsigma.is_cuda()", torch_hip::is_device_tensor(rsigma));
  TORCH_HIP_CHECK_AS("gamma.is_cuda()", torch_hip::is_device_tensor(gamma));
  torch_hip::check_same_device(
      "ln_bwd", {{"x", x}, {"dz", dz}, {"mu", mu}, {"rsigma", rsigma}, {"gamma", gamma}});

  TORCH_CHECK(x.is_contiguous());
  TORCH_CHECK(dz.is_contiguous());
  TORCH_CHECK(mu.is_contiguous());
  TORCH_CHECK(rsigma.is_contiguous());
  TORCH_CHECK(gamma.is_contiguous());

  const auto sizes = x.sizes();
  TORCH_CHECK(sizes.size() == 2);
  TORCH_CHECK(dz.sizes() == sizes);
  const auto rows = sizes[0];
  const auto cols = sizes[1];
  TORCH_CHECK(rows <= kMaxRowsOrCols && cols <= kMaxRowsOrCols, "ln_bwd: x of ", rows,
              " rows and ", cols, " columns; both must be below 2^31");
  const int64_t hidden_size = gamma.numel();

  // One mean and one inverse deviation per row, in any shape holding rows elements, provided both
  // shapes agree.
  TORCH_CHECK(mu.numel() == rows);
  TORCH_CHECK(mu.sizes() == rsigma.sizes());

  TORCH_CHECK(gamma.numel() == cols);

  torch_hip::OptionalDeviceGuard device_guard(x);

  // dx takes x's dtype and the weight gradients take gamma's.
  auto dx = torch::empty_like(x);
  auto dgamma = torch::empty_like(gamma);
  auto dbeta = torch::empty_like(gamma);

  layer_norm::LaunchParams<layer_norm::BwdParams> launch_params{};
  launch_params.stream = torch_hip::current_stream();
  hipDeviceProp_t props = *torch_hip::current_device_properties();
  launch_params.props = &props;

  auto launcher = get_bwd_launcher(wtype, itype, otype, ctype, uint32_t(hidden_size));
  // As in ln_fwd, the configure pass sets ctas_per_col before any buffer size depends on it.
  launcher(launch_params, true);
  TORCH_CHECK(launch_params.params.ctas_per_col > 0, "ln_bwd: rows of ", hidden_size,
              " elements do not fit on this device (", props.multiProcessorCount,
              " multiprocessors)");

  const auto part_options = x.options().dtype(ctype);
  // One row of fp32 partials per ctas_per_col, each hidden_size wide; the finalize kernel sums
  // these rows column by column into dgamma and dbeta.
  const int64_t part_rows = launch_params.params.ctas_per_col;
  // This test follows the configure pass so that part_rows is known; dx comes back empty, as x has
  // no rows.
  if (rows == 0) {
    // No row to work on: the weight gradients and their partials are zero.
    dgamma.zero_();
    dbeta.zero_();
    return {dx, dgamma, dbeta, torch::zeros({part_rows, hidden_size}, part_options),
            torch::zeros({part_rows, hidden_size}, part_options)};
  }
  auto dgamma_part = torch::empty({part_rows, hidden_size}, part_options);
  auto dbeta_part = torch::empty({part_rows, hidden_size}, part_options);

  const at::Tensor x_rows = vector_aligned_input(x, launch_params.input_vector_bytes);
  const at::Tensor dz_rows = vector_aligned_input(dz, launch_params.output_vector_bytes);
  const at::Tensor gamma_vectors = vector_aligned_input(gamma, launch_params.weight_vector_bytes);
  assert_vector_aligned_output(dx, launch_params.input_vector_bytes);
  // The partials take vectors of as many fp32 values as an input vector
  // holds elements, the finalize pairs of weights.
  const size_t partial_vector_bytes =
      launch_params.input_vector_bytes / x.element_size() * sizeof(float);
  // Example: fp16 input with 16-byte vectors holds 8 elements, so the partials need 8 * 4 =
  // 32-byte alignment.
  assert_vector_aligned_output(dgamma_part, partial_vector_bytes);
  assert_vector_aligned_output(dbeta_part, partial_vector_bytes);
  // The finalize kernel stores two adjacent weights at once: 4 bytes for bf16, 8 for fp32.
  assert_vector_aligned_output(dgamma, 2 * dgamma.element_size());
  assert_vector_aligned_output(dbeta, 2 * dbeta.element_size());

  layer_norm::BwdParams& params = launch_params.params;
  params.rows = int(rows);
  params.cols = int(cols);
  params.x = x_rows.data_ptr();
  params.mu = mu.data_ptr();
  params.rs = rsigma.data_ptr();
  params.gamma = gamma_vectors.data_ptr();
  params.dz = dz_rows.data_ptr();
  params.dx = dx.data_ptr();
  params.dbeta_part = dbeta_part.data_ptr();
  params.dgamma_part = dgamma_part.data_ptr();
  params.dbeta = dbeta.data_ptr();
  params.dgamma = dgamma.data_ptr();

  at::Tensor barrier, workspace;
  allocate_row_group_scratch(launch_params, x, barrier, workspace);

  // Queues the row kernel and then the finalize kernel on the current stream.
  launcher(launch_params, false);

  return {dx, dgamma, dbeta, dgamma_part, dbeta_part};
}

// Both entry points return Python lists: ln_fwd gives z, mu and rsigma, and ln_bwd gives dx,
// dgamma, dbeta and the two partial tensors.
PYBIND11_MODULE(pallucor, m) {
  m.doc() = "CUDA LayerNorm";
  m.def("ln_fwd", &ln_fwd, "Run LayerNorm forward kernel");
  m.def("ln_bwd", &ln_bwd, "Run LayerNorm backward kernel");
}
