// Layer norm over rows of compiled widths: the launch and kernel argument
// records, the element type ids, the launcher registries and their keys.
//
// Every (hidden size, element types) configuration has one launcher, which
// registers itself in FWD_FUNCS() or BWD_FUNCS() while the module loads.  The
// entry points (ln_api_hip.cpp) look a launcher up by key and call it twice on
// one LaunchParams: once to configure (grid, workspace and barrier sizes),
// once to launch.
//
// This header is included by the kernel sources: it must stay free of ATen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <hip/hip_bfloat16.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime_api.h>

namespace layer_norm {

// Element types, as the launcher names spell them.
using fp32 = float;
using fp16 = __half;

template <typename T>
struct TypeId {};

template <>
struct TypeId<fp16> {
  static constexpr uint32_t Value = 0;
};

template <>
struct TypeId<hip_bfloat16> {
  static constexpr uint32_t Value = 1;
};

template <>
struct TypeId<fp32> {
  static constexpr uint32_t Value = 2;
};

// launcher_key: hidden size in bits 0-31, then the ids of the weight, input,
// output and compute types, two bits each, in bits 32-39.
constexpr uint64_t make_type_key(uint32_t wtype, uint32_t itype, uint32_t otype, uint32_t ctype) {
  return uint64_t(wtype) | uint64_t(itype) << 2 | uint64_t(otype) << 4 | uint64_t(ctype) << 6;
}

constexpr uint64_t make_launcher_key(uint64_t type_key, uint32_t hidden_size) {
  return type_key << 32 | uint64_t(hidden_size);
}

template <typename W, typename I, typename O, typename C>
struct Types2Key {
  static constexpr uint64_t Value =
      make_type_key(TypeId<W>::Value, TypeId<I>::Value, TypeId<O>::Value, TypeId<C>::Value);

  static constexpr uint64_t get(uint32_t hidden_size) {
    return make_launcher_key(Value, hidden_size);
  }
};

struct ParamsBase {
  // Row groups of CTAs that walk the rows; set by the configure call.
  int ctas_per_col = 0;
  int rows = 0;
  int cols = 0;

  void* x = nullptr;   // rows x cols, itype
  void* mu = nullptr;  // rows, fp32
  void* rs = nullptr;  // rows, fp32: 1 / sqrt(variance + epsilon)
  void* gamma = nullptr;

  // Cross-CTA scratch and int32 counters of rows shared by several CTAs; null
  // when the configuration has one CTA per row.
  void* workspace = nullptr;
  int* barrier = nullptr;
};

struct FwdParams : public ParamsBase {
  void* z = nullptr;  // rows x cols, otype
  void* beta = nullptr;
  float epsilon = 0.f;
};

struct BwdParams : public ParamsBase {
  void* dz = nullptr;           // rows x cols, otype
  void* dbeta_part = nullptr;   // ctas_per_col x cols, fp32
  void* dgamma_part = nullptr;  // ctas_per_col x cols, fp32
  void* dx = nullptr;           // rows x cols, itype
  void* dbeta = nullptr;        // cols, wtype
  void* dgamma = nullptr;       // cols, wtype
};

template <typename Params>
struct LaunchParams {
  size_t workspace_bytes;
  size_t barrier_size;  // int32 counters; 0: no cross-CTA synchronisation
  // Bytes of the vectors the kernels move of the input and output types (x,
  // dx; z, dz) and of the weight type (gamma, beta): the alignment each of
  // those tensors needs.  Set by the configure call.
  size_t input_vector_bytes;
  size_t output_vector_bytes;
  size_t weight_vector_bytes;
  hipDeviceProp_t* props;
  hipStream_t stream;
  Params params;
};

using FwdFunction = std::function<void(LaunchParams<FwdParams>&, const bool)>;
using BwdFunction = std::function<void(LaunchParams<BwdParams>&, const bool)>;
using FwdRegistry = std::unordered_map<uint64_t, FwdFunction>;
using BwdRegistry = std::unordered_map<uint64_t, BwdFunction>;

// The registries are function-local statics (ln_api_hip.cpp): each is built on
// first use, so registrars in any source, initialised in any order, find it.
FwdRegistry& FWD_FUNCS();
BwdRegistry& BWD_FUNCS();

template <typename W, typename I, typename O, typename C, uint32_t HIDDEN_SIZE>
struct FwdRegistrar {
  explicit FwdRegistrar(FwdFunction f) {
    FWD_FUNCS().insert({Types2Key<W, I, O, C>::get(HIDDEN_SIZE), f});
  }
};

template <typename W, typename I, typename O, typename C, uint32_t HIDDEN_SIZE>
struct BwdRegistrar {
  explicit BwdRegistrar(BwdFunction f) {
    BWD_FUNCS().insert({Types2Key<W, I, O, C>::get(HIDDEN_SIZE), f});
  }
};

}  // namespace layer_norm
