// The collective library's interface, as far as this system uses it: unique
// ids, communicators, groups and point-to-point send and receive.
//
// The declarations follow the NCCL interface (RCCL on a ROCm system).  In the
// host build libhiphost implements them on Gloo's TCP transport
// (platform/src/collective.cpp, settings in hiphost/collective.h); the device
// build compiles against this header only where the real one is absent.
#pragma once

#include <hip/hip_runtime_api.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A communicator: one rank's end of a group of processes.
typedef struct ncclComm* ncclComm_t;

// The bytes that name one rendezvous: made by ncclGetUniqueId in one process
// and carried to every rank of the group by the caller's own means.
#define NCCL_UNIQUE_ID_BYTES 128
typedef struct {
  char internal[NCCL_UNIQUE_ID_BYTES];
} ncclUniqueId;

typedef enum {
  ncclSuccess = 0,
  ncclUnhandledCudaError = 1,
  ncclSystemError = 2,
  ncclInternalError = 3,
  ncclInvalidArgument = 4,
  ncclInvalidUsage = 5,
  ncclRemoteError = 6,
  ncclInProgress = 7,
  ncclNumResults = 8
} ncclResult_t;

typedef enum {
  ncclInt8 = 0,
  ncclChar = 0,
  ncclUint8 = 1,
  ncclInt32 = 2,
  ncclInt = 2,
  ncclUint32 = 3,
  ncclInt64 = 4,
  ncclUint64 = 5,
  ncclFloat16 = 6,
  ncclHalf = 6,
  ncclFloat32 = 7,
  ncclFloat = 7,
  ncclFloat64 = 8,
  ncclDouble = 8,
  ncclBfloat16 = 9,
  ncclNumTypes = 10
} ncclDataType_t;

// A fresh id, usable for one communicator.
ncclResult_t ncclGetUniqueId(ncclUniqueId* uniqueId);

// Joins the group named by `commId` as `rank` of `nranks`; returns when every
// rank has joined (or fails for all once the rendezvous times out).
ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId commId, int rank);

// Releases this rank's end of the communicator; local, does not wait for peers.
ncclResult_t ncclCommDestroy(ncclComm_t comm);

// The sends and receives issued between ncclGroupStart and the matching
// ncclGroupEnd form one group: they progress together, so two ranks may send
// to each other within one group.
ncclResult_t ncclGroupStart(void);
ncclResult_t ncclGroupEnd(void);

// `count` elements of `datatype` to / from rank `peer`.  The n-th send of a
// rank to a peer meets the n-th receive of that peer from the rank.
ncclResult_t ncclSend(const void* sendbuff, size_t count, ncclDataType_t datatype, int peer,
                      ncclComm_t comm, hipStream_t stream);
ncclResult_t ncclRecv(void* recvbuff, size_t count, ncclDataType_t datatype, int peer,
                      ncclComm_t comm, hipStream_t stream);

// A short text for a result code.
const char* ncclGetErrorString(ncclResult_t result);

#ifdef __cplusplus
}  // extern "C"
#endif
