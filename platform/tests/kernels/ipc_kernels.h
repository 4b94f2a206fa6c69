// Kernels that work on memory shared between processes: scoped atomics,
// 16-byte signal slots and spin waits.  Plain HIP, like test_kernels.hip.
#pragma once

#include <hip/hip_runtime.h>

namespace ipc_kernels {

// Every thread adds 1 to *counter and 2 to *wide `rounds` times with
// system-scope atomics.
__global__ void count_kernel(int* counter, unsigned long long* wide, int rounds);

// Thread 0 stores the slot patterns A and B in turn, each with one 16-byte
// store, until *stop is non-zero; *started becomes 1 after the first store,
// *stores counts the stores.
__global__ void slot_writer_kernel(int* slot, const int* stop, int* started, int* stores);

// Thread 0 waits for *started, then loads the slot `reads` times with one
// 16-byte load each, counting loads that are neither pattern A nor pattern B
// in torn[0] and loads of A and of B in torn[1] and torn[2]; then sets *stop.
__global__ void slot_reader_kernel(const int* slot, const int* started, int* stop, int reads,
                                   int* torn);

// Thread 0 of the block spins on *flag until it is non-zero; the block's
// last thread, in another wavefront (launch more than 64 threads), sets it.
// Completes only if the spinning thread lets the rest of its block run.
__global__ void spin_until_set_kernel(int* flag, int* seen);

// Thread 0 reads *word `polls` times with system-scope atomic loads (a
// waiting loop's reads) and stores the last value in *last.
__global__ void poll_kernel(const int* word, int polls, int* last);

// Every thread adds 1 to `rounds` words of words[0, n): in round i the word
// (global thread index + i * stride) % n, so one word of its own with
// stride 0, words scattered over the buffer otherwise.
__global__ void add_over_kernel(int* words, int n, int stride, int rounds);

// Thread 0 stores `value` into *word with a system-scope atomic store.
__global__ void signal_kernel(int* word, int value);

// The pattern words (same in every process).
constexpr int kPatternA[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
constexpr int kPatternB[4] = {0x55555555, 0x66666666, 0x77777777, 0x08080808};

}  // namespace ipc_kernels
