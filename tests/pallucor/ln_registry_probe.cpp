// Test-only module ln_registry_probe: looks into the launcher registries of an
// already imported module pallucor (found through its file path, so the
// registries read are the ones that module's load filled).
//
//   keys(path, "fwd" | "bwd")            -> the registry's keys
//   configure(path, "fwd" | "bwd", key)  -> (ctas_per_col, workspace_bytes,
//                                           barrier_size) of the configure call
//                                           on the current device
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "contrib/csrc/layer_norm/ln_hip.h"

namespace py = pybind11;

namespace {

template <typename Registry>
Registry& registry_of(const std::string& path, const char* symbol) {
  // The module is loaded already; this only finds it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("module not loaded: " + path);
  void* accessor = dlsym(handle, symbol);
  dlclose(handle);
  if (!accessor) throw std::runtime_error(std::string("no symbol ") + symbol);
  return reinterpret_cast<Registry& (*)()>(accessor)();
}

layer_norm::FwdRegistry& fwd_registry(const std::string& path) {
  return registry_of<layer_norm::FwdRegistry>(path, "_ZN10layer_norm9FWD_FUNCSEv");
}

layer_norm::BwdRegistry& bwd_registry(const std::string& path) {
  return registry_of<layer_norm::BwdRegistry>(path, "_ZN10layer_norm9BWD_FUNCSEv");
}

template <typename Registry>
std::vector<uint64_t> keys_of(const Registry& registry) {
  std::vector<uint64_t> keys;
  for (const auto& entry : registry) keys.push_back(entry.first);
  return keys;
}

template <typename Registry, typename Params>
std::tuple<int, size_t, size_t> configure_of(const Registry& registry, uint64_t key) {
  auto it = registry.find(key);
  if (it == registry.end()) throw std::runtime_error("no launcher for key " + std::to_string(key));
  hipDeviceProp_t props;
  int device = 0;
  hipGetDevice(&device);
  hipGetDeviceProperties(&props, device);
  layer_norm::LaunchParams<Params> launch_params{};
  launch_params.props = &props;
  launch_params.stream = nullptr;
  it->second(launch_params, true);
  return {launch_params.params.ctas_per_col, launch_params.workspace_bytes,
          launch_params.barrier_size};
}

}  // namespace

PYBIND11_MODULE(ln_registry_probe, m) {
  m.def("keys", [](const std::string& path, const std::string& direction) {
    if (direction == "fwd") return keys_of(fwd_registry(path));
    if (direction == "bwd") return keys_of(bwd_registry(path));
    throw std::invalid_argument("direction is fwd or bwd");
  });
  m.def("configure", [](const std::string& path, const std::string& direction, uint64_t key) {
    if (direction == "fwd") {
      return configure_of<layer_norm::FwdRegistry, layer_norm::FwdParams>(fwd_registry(path), key);
    }
    if (direction == "bwd") {
      return configure_of<layer_norm::BwdRegistry, layer_norm::BwdParams>(bwd_registry(path), key);
    }
    throw std::invalid_argument("direction is fwd or bwd");
  });
}
