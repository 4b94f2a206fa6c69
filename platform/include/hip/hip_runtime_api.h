// Host platform layer: the HIP runtime API, executed on the CPU.
//
// This header stands where the HIP runtime's own header would, so that the
// same sources build against either.  It is on the include path of the host
// build only.
#pragma once

#include <cstddef>
#include <cstdint>

// Several names share a value: hipErrorOutOfMemory and hipErrorMemoryAllocation are both 2, and
// hipErrorInvalidHandle and hipErrorInvalidResourceHandle are both 400. A switch can therefore
// list only one of each pair, and the values are not contiguous.
enum hipError_t {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorMemoryAllocation = 2,
  hipErrorNotInitialized = 3,
  hipErrorDeinitialized = 4,
  hipErrorInvalidConfiguration = 9,
  hipErrorInvalidPitchValue = 12,
  hipErrorInvalidSymbol = 13,
  hipErrorInvalidDevicePointer = 17,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorInvalidDeviceFunction = 98,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorInvalidImage = 200,
  hipErrorInvalidContext = 201,
  hipErrorMapFailed = 205,
  hipErrorInvalidHandle = 400,
  hipErrorInvalidResourceHandle = 400,
  hipErrorNotFound = 500,
  hipErrorNotReady = 600,
  hipErrorIllegalAddress = 700,
  hipErrorLaunchOutOfResources = 701,
  hipErrorLaunchTimeOut = 702,
  hipErrorPeerAccessAlreadyEnabled = 704,
  hipErrorPeerAccessNotEnabled = 705,
  hipErrorLaunchFailure = 719,
  hipErrorCooperativeLaunchTooLarge = 720,
  hipErrorNotSupported = 801,
  hipErrorUnknown = 999,
};

// Each extent defaults to 1, so dim3(256) is 256 x 1 x 1 and dim3() is a single element; the
// constructor is constexpr, so launch shapes can be constants.
struct dim3 {
  uint32_t x, y, z;
  constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
};

typedef void* hipDeviceptr_t;

// Opaque handles: callers hold only the pointers, and the runtime defines what they point to.
struct ihipStream_t;
typedef ihipStream_t* hipStream_t;
struct ihipEvent_t;
typedef ihipEvent_t* hipEvent_t;

enum hipMemcpyKind {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  hipMemcpyDefault = 4,
};

#define HIP_IPC_HANDLE_SIZE 64
// A fixed 64-byte value that callers carry between processes by their own means;
// hipIpcOpenMemHandle takes it by value.
struct hipIpcMemHandle_t {
  char reserved[HIP_IPC_HANDLE_SIZE];
};
// HIP 6's value (HIP 5 defined it as 0).  Opening a memory handle takes
// exactly this flag.
#define hipIpcMemLazyEnablePeerAccess 0x01

// Kinds of device memory (hipExtMallocWithFlags).  Coarse-grained memory
// (the default, and what hipMalloc gives) is coherent with other devices only
// at kernel boundaries and synchronisation points; fine-grained memory also
// while kernels run.
#define hipDeviceMallocDefault 0x0
#define hipDeviceMallocFinegrained 0x1
#define hipMallocSignalMemory 0x2  // not modelled: refused

enum hipMemoryType {
  hipMemoryTypeHost,
  hipMemoryTypeDevice,
  hipMemoryTypeArray,
  hipMemoryTypeUnified,
};

// Filled by hipPointerGetAttributes. memoryType tells host memory from device memory, and
// allocationFlags can be tested against hipDeviceMallocFinegrained to tell fine-grained from
// coarse-grained memory.
struct hipPointerAttribute_t {
  hipMemoryType memoryType;
  int device;
  void* devicePointer;
  void* hostPointer;
  int isManaged;
  unsigned allocationFlags;  // the flags the allocation was made with
};

struct hipDeviceArch_t {
  unsigned hasGlobalInt32Atomics : 1;
  unsigned hasGlobalFloatAtomicExch : 1;
  unsigned hasSharedInt32Atomics : 1;
  unsigned hasSharedFloatAtomicExch : 1;
  unsigned hasFloatAtomicAdd : 1;
  unsigned hasGlobalInt64Atomics : 1;
  unsigned hasSharedInt64Atomics : 1;
  unsigned hasDoubles : 1;
  unsigned hasWarpVote : 1;
  unsigned hasWarpBallot : 1;
  unsigned hasWarpShuffle : 1;
  unsigned hasFunnelShift : 1;
  unsigned hasThreadFenceSystem : 1;
  unsigned hasSyncThreadsExt : 1;
  unsigned hasSurfaceFuncs : 1;
  unsigned has3dGrid : 1;
  unsigned hasDynamicParallelism : 1;
};

// Filled by hipGetDeviceProperties; the field names match those that sources written for HIP read.
struct hipDeviceProp_t {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  int memoryClockRate;
  int memoryBusWidth;
  size_t totalConstMem;
  int major;
  int minor;
  int multiProcessorCount;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
  int computeMode;
  int clockInstructionRate;
  hipDeviceArch_t arch;
  int concurrentKernels;
  int pciDomainID;
  int pciBusID;
  int pciDeviceID;
  size_t maxSharedMemoryPerMultiProcessor;
  int isMultiGpuBoard;
  int canMapHostMemory;
  int gcnArch;
  char gcnArchName[256];
  int integrated;
  int cooperativeLaunch;
  int cooperativeMultiDeviceLaunch;
  int maxTexture1D;
  int maxTexture2D[2];
  int maxTexture3D[3];
  size_t memPitch;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int kernelExecTimeoutEnabled;
  int ECCEnabled;
  int tccDriver;
  int managedMemory;
  int directManagedMemAccessFromHost;
  int concurrentManagedAccess;
  int pageableMemoryAccess;
  int pageableMemoryAccessUsesHostPageTables;
};

// Enumerators take consecutive values from 0 in declaration order, so inserting one in the middle
// changes the value of every one after it.
enum hipDeviceAttribute_t {
  hipDeviceAttributeMaxThreadsPerBlock,
  hipDeviceAttributeMaxBlockDimX,
  hipDeviceAttributeMaxBlockDimY,
  hipDeviceAttributeMaxBlockDimZ,
  hipDeviceAttributeMaxGridDimX,
  hipDeviceAttributeMaxGridDimY,
  hipDeviceAttributeMaxGridDimZ,
  hipDeviceAttributeMaxSharedMemoryPerBlock,
  hipDeviceAttributeTotalConstantMemory,
  hipDeviceAttributeWarpSize,
  hipDeviceAttributeMaxRegistersPerBlock,
  hipDeviceAttributeClockRate,
  hipDeviceAttributeMemoryClockRate,
  hipDeviceAttributeMemoryBusWidth,
  hipDeviceAttributeMultiprocessorCount,
  hipDeviceAttributeComputeMode,
  hipDeviceAttributeL2CacheSize,
  hipDeviceAttributeMaxThreadsPerMultiProcessor,
  hipDeviceAttributeComputeCapabilityMajor,
  hipDeviceAttributeComputeCapabilityMinor,
  hipDeviceAttributeConcurrentKernels,
  hipDeviceAttributePciBusId,
  hipDeviceAttributePciDeviceId,
  hipDeviceAttributeMaxSharedMemoryPerMultiprocessor,
  hipDeviceAttributeIsMultiGpuBoard,
  hipDeviceAttributeIntegrated,
  hipDeviceAttributeCooperativeLaunch,
  hipDeviceAttributeCooperativeMultiDeviceLaunch,
  hipDeviceAttributeWallClockRate,  // kHz of wall_clock64()
};

// Values start explicitly at 8, so hipFuncAttributeMax is 10.
enum hipFuncAttribute {
  hipFuncAttributeMaxDynamicSharedMemorySize = 8,
  hipFuncAttributePreferredSharedMemoryCarveout = 9,
  hipFuncAttributeMax
};

struct hipFuncAttributes {
  int binaryVersion;
  int cacheModeCA;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxDynamicSharedSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int preferredShmemCarveout;
  int ptxVersion;
  size_t sharedSizeBytes;
};

extern "C" {
// Both report the last error; as HIP defines them, hipGetLastError also resets it to hipSuccess,
// while hipPeekAtLastError leaves it.
hipError_t hipGetLastError(void);
hipError_t hipPeekAtLastError(void);
const char* hipGetErrorString(hipError_t error);
const char* hipGetErrorName(hipError_t error);

hipError_t hipGetDevice(int* device);
hipError_t hipSetDevice(int device);
hipError_t hipGetDeviceCount(int* count);
hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device);
hipError_t hipDeviceGetAttribute(int* value, hipDeviceAttribute_t attr, int device);
hipError_t hipDeviceSynchronize(void);
hipError_t hipDeviceReset(void);

hipError_t hipMalloc(void** ptr, size_t size);
// flags takes the hipDeviceMalloc* values defined above; hipMallocSignalMemory is refused.
hipError_t hipExtMallocWithFlags(void** ptr, size_t size, unsigned int flags);
hipError_t hipFree(void* ptr);
hipError_t hipPointerGetAttributes(hipPointerAttribute_t* attributes, const void* ptr);
hipError_t hipMemset(void* dst, int value, size_t bytes);
// Gives the base and size of the allocation that contains ptr.
hipError_t hipMemGetAddressRange(hipDeviceptr_t* base, size_t* size, hipDeviceptr_t ptr);
hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream);
// count is in 32-bit words rather than bytes, unlike hipMemset, and each word receives the whole
// int value.
hipError_t hipMemsetD32(void* dst, int value, size_t count);
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream);

hipError_t hipStreamCreate(hipStream_t* stream);
hipError_t hipStreamDestroy(hipStream_t stream);
hipError_t hipStreamSynchronize(hipStream_t stream);

// Exports an allocation as a handle that another process opens with hipIpcOpenMemHandle, passing
// hipIpcMemLazyEnablePeerAccess as flags, and later releases with hipIpcCloseMemHandle.
hipError_t hipIpcGetMemHandle(hipIpcMemHandle_t* handle, void* dev_ptr);
hipError_t hipIpcOpenMemHandle(void** dev_ptr, hipIpcMemHandle_t handle, unsigned int flags);
hipError_t hipIpcCloseMemHandle(void* dev_ptr);

// Untyped forms: the kernel must have been launched (or registered) through a
// typed form before, which records how to unpack its arguments.
hipError_t hipLaunchKernel(const void* function, dim3 grid, dim3 block, void** args,
                           size_t shared_bytes, hipStream_t stream);
// Like hipLaunchKernel but a cooperative launch, the only context in which grid_group::sync works;
// shared_bytes is unsigned int here but size_t there.
hipError_t hipLaunchCooperativeKernel(const void* function, dim3 grid, dim3 block, void** args,
                                      unsigned int shared_bytes, hipStream_t stream);
// function is the kernel's address, as in the launch calls.
hipError_t hipFuncSetAttribute(const void* function, hipFuncAttribute attr, int value);
hipError_t hipFuncGetAttributes(hipFuncAttributes* attr, const void* function);
// Writes to num_blocks how many blocks of block_size threads, each using dyn_shared_bytes of
// dynamic shared memory, fit on one multiprocessor.
hipError_t hipOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* function,
                                                        int block_size, size_t dyn_shared_bytes);
}  // extern "C"

// Typed allocation, as in HIP's C++ API.
template <class T>
inline hipError_t hipMalloc(T** ptr, size_t size) {
  // Lets a typed T** be passed without a cast; size stays in bytes, not elements of T. A void**
  // argument picks the extern "C" overload, which overload resolution prefers as a non-template.
  return hipMalloc(reinterpret_cast<void**>(ptr), size);
}

#include "hiphost/launch.h"
