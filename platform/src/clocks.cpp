// Host platform layer: the device's two clocks.
//
// On gfx906/gfx908 `clock64()` is s_memtime, a count of core-clock cycles.
// The core clock changes at run time (power and thermal management), so the
// counter's rate is not the device's reported clockInstructionRate and is
// not constant.  `wall_clock64()` is s_memrealtime, which counts at a
// constant rate that the runtime reports as hipDeviceAttributeWallClockRate
// (kHz).  Here:
//
//   wall_clock64  kWallClockKhz ticks a millisecond of device time
//   clock64       a core clock that wanders between 1.0 and 1.8 GHz, once
//                 round every kCoreClockPeriodSeconds of device time, so it
//                 runs at neither the reported rate nor any constant one
//
// Device time is the host's steady clock, or that clock sped up for tests
// (hiphost::testing::set_device_time_scale) so that a wait of a minute on
// the device takes seconds here.  Both counters are monotonic, process-wide
// and agree between processes (they are functions of CLOCK_MONOTONIC).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>

#include "internal.h"

namespace hiphost {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCoreClockPeriodSeconds = 10.0;

// Device time as a linear function of host time; replaced (never changed in
// place) when a test changes the speed-up, so that readers need no lock.
struct Timeline {
  double host_origin_ns;    // host time at which the line starts
  double device_origin_ns;  // device time there
  double scale;             // device nanoseconds per host nanosecond
};

double host_ns() {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

// Every line ever used stays (a reader may still hold an old one); a deque
// keeps their addresses.  Never destroyed: kernels may read the clocks
// from other libraries' static destructors.
struct Timelines {
  std::mutex mutex;
  std::deque<Timeline> all{Timeline{0.0, 0.0, 1.0}};
  std::atomic<const Timeline*> current{&all.front()};
};
MadeAtFirstUse<Timelines> g_timelines;
Timelines& timelines() { return g_timelines.get(); }

double device_ns() {
  const Timeline* t = timelines().current.load(std::memory_order_acquire);
  return t->device_origin_ns + (host_ns() - t->host_origin_ns) * t->scale;
}

}  // namespace

void clocks_at_fork(ForkStep step) { g_timelines.at_fork(step, &Timelines::mutex); }

namespace testing {

void set_device_time_scale(double scale) {
  if (!(scale > 0)) scale = 1.0;
  Timelines& lines = timelines();
  std::lock_guard<std::mutex> lock(lines.mutex);
  const double now_host = host_ns();
  const double now_device = device_ns();
  lines.all.push_back(Timeline{now_host, now_device, scale});
  lines.current.store(&lines.all.back(), std::memory_order_release);
}

double device_time_scale() { return timelines().current.load(std::memory_order_acquire)->scale; }

}  // namespace testing
}  // namespace hiphost

long long clock64() {
  using namespace hiphost;
  // Cycles = integral of the core clock f(t) = 1.4 + 0.4 sin(2 pi t / P) GHz
  // over device time t; positive everywhere, so the count only grows.
  const double t = device_ns();
  const double period_ns = kCoreClockPeriodSeconds * 1e9;
  const double cycles = 1.4 * t - 0.4 * period_ns / (2 * kPi) * std::cos(2 * kPi * std::fmod(t, period_ns) / period_ns);
  return static_cast<long long>(cycles);
}

namespace hiphost {
namespace {

// Whether the caller runs on its OS thread's own stack: host code.  GPU
// threads run on fiber stacks of their own, outside it.
bool on_thread_stack() {
  struct Bounds {
    uintptr_t low = 0, high = 0;
    Bounds() {
      pthread_attr_t attributes;
      if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
      void* base = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
        low = reinterpret_cast<uintptr_t>(base);
        high = low + size;
      }
      pthread_attr_destroy(&attributes);
    }
  };
  static thread_local const Bounds bounds;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return bounds.high == 0 || (sp >= bounds.low && sp < bounds.high);
}

}  // namespace

long long clock_in_caller() {
  return on_thread_stack() ? static_cast<long long>((::clock)()) : clock64();
}

}  // namespace hiphost

long long wall_clock64() {
  return static_cast<long long>(hiphost::device_ns() * (hiphost::kWallClockKhz / 1e6));
}
