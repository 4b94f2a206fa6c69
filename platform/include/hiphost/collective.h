// Host platform layer: settings of the collective library (rccl/rccl.h).
//
// The host build carries the collective calls over Gloo's TCP transport.  A
// unique id names a rendezvous directory (a Gloo file store) that every rank
// must reach; each rank listens on an address that every other rank must
// reach.  Read at start-up from the environment, settable here:
//
//   HIPHOST_COLLECTIVE_TIMEOUT_SECONDS  how long a rendezvous or a group of
//                                       transfers may wait (default 60; a
//                                       value that is not a finite positive
//                                       number is refused with a warning,
//                                       one over 1e8 waits 1e8)
//   HIPHOST_COLLECTIVE_STORE_DIR        where ncclGetUniqueId makes the
//                                       rendezvous directories (default
//                                       $TMPDIR, else /tmp; a relative path
//                                       is taken from the working directory
//                                       when an id is made); on several
//                                       machines, a shared file system
//   HIPHOST_COLLECTIVE_HOST             the address (or host name) this rank
//                                       listens on (default 127.0.0.1); on
//                                       several machines, one the others reach
//   HIPHOST_COLLECTIVE_TRACE=1          one line on standard error per send
//                                       and receive: rank, call, element
//                                       count, data type, peer
#pragma once

#include <string>

namespace hiphost {
namespace collective {

// Rendezvous and transfer timeout in seconds, at most 1e8; a value that is
// not finite and positive restores the start-up value.  Empty strings below
// restore theirs too.
void set_timeout_seconds(double seconds);
double timeout_seconds();

// The trace of sends and receives on standard error.
void set_trace(bool on);
bool trace();

// Directory in which new rendezvous directories are made.  The path of a
// rendezvous directory must fit in a unique id (at most 87 bytes).
void set_store_directory(const std::string& path);
std::string store_directory();

// Address this process listens on for its communicators.
void set_host(const std::string& host);
std::string host();

}  // namespace collective
}  // namespace hiphost
