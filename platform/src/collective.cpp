// The collective library's unique ids, communicators, groups and
// point-to-point transfers (rccl/rccl.h), carried over Gloo.
//
// Unique id: a fresh private directory (made with mkdtemp under the store
// directory) serves as a Gloo file store; the id holds its path, a random
// nonce that the directory's marker file repeats, a magic, a version and a
// checksum.  An id whose bytes do not check out, or whose directory is gone
// or holds another nonce (a stale id), is refused before anything is read
// from the store.
//
// Rendezvous (ncclCommInitRank): every rank claims its rank with a file
// made exclusively (a rank claimed twice fails there), announces (nranks,
// rank, a token) in the store and reads every other rank's announcement,
// so that disagreeing sizes fail; then Gloo connects the
// full mesh of TCP pairs through the same store, and a barrier makes sure
// every rank is done with the store, after which rank 0 removes the
// directory: an id serves one communicator.  A rank that fails removes the
// directory too, so that the ranks still waiting fail at once instead of at
// the timeout.  Everything waits at most the timeout (hiphost/collective.h).
//
// Groups: sends and receives are queued per thread between ncclGroupStart
// and ncclGroupEnd (a call outside a group is a group of its own).  A group
// in which a call failed moves nothing; while it stays open, every further
// send, receive and group start of the thread is refused.  At the
// end every transfer of the group is posted as one of Gloo's unbound-buffer
// sends or receives, the n-th send of a rank to a peer on the slot the n-th
// receive of that peer from the rank uses, and all of them are waited for
// before ncclGroupEnd returns; a length sent ahead of each transfer's bytes
// turns a send and a receive of different sizes into an error on the
// receiving side.  Transfers go through staging copies: a group
// that fails (timeout, peer gone) leaves the caller's buffers untouched and
// Gloo never touches them afterwards; the staging memory of a failed group
// stays with the communicator until it is destroyed.  A transfer to the
// rank itself is a copy, matched in the same order.
//
// ncclCommDestroy is local: it closes this rank's connections and never
// waits for a peer.
//
// A forked child may not use its parent's communicators: their connections
// and Gloo's threads stayed in the parent, which may still use them.  A
// transfer on one is refused (ncclInvalidUsage) and destroying one only
// forgets it; the child makes communicators of its own.
#include <gloo/barrier.h>
#include <gloo/common/error.h>
#include <gloo/rendezvous/context.h>
#include <gloo/rendezvous/file_store.h>
#include <gloo/rendezvous/prefix_store.h>
#include <gloo/transport/tcp/device.h>
#include <gloo/transport/unbound_buffer.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hiphost/collective.h"
#include "internal.h"
#include "rccl/rccl.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// ---- settings -------------------------------------------------------------------

constexpr double kDefaultTimeoutSeconds = 60.0;
// Longer timeouts wait as long as this (over three years): deadlines on the
// steady clock's nanoseconds stay far from overflowing.
constexpr double kMaxTimeoutSeconds = 1e8;

// A timeout as given, clamped; 0 when it is not a finite positive number.
double usable_timeout(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return 0;
  return std::min(seconds, kMaxTimeoutSeconds);
}

double timeout_from_environment() {
  const char* text = std::getenv("HIPHOST_COLLECTIVE_TIMEOUT_SECONDS");
  if (text == nullptr) return kDefaultTimeoutSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  const bool whole = end != text && end[std::strspn(end, " \t\n")] == '\0';
  if (const double usable = whole ? usable_timeout(seconds) : 0) return usable;
  std::fprintf(stderr,
               "hiphost collective: HIPHOST_COLLECTIVE_TIMEOUT_SECONDS=%s is not a finite positive "
               "number of seconds; the timeout stays %g s\n",
               text, kDefaultTimeoutSeconds);
  return kDefaultTimeoutSeconds;
}

// Ids carry absolute paths: a relative store directory is taken from the
// working directory of the process that makes the id.
std::string store_directory_from_environment() {
  for (const char* name : {"HIPHOST_COLLECTIVE_STORE_DIR", "TMPDIR"}) {
    const char* text = std::getenv(name);
    if (text != nullptr && text[0] != '\0') return text;
  }
  return "/tmp";
}

std::string host_from_environment() {
  const char* text = std::getenv("HIPHOST_COLLECTIVE_HOST");
  return (text != nullptr && text[0] != '\0') ? text : "127.0.0.1";
}

bool trace_from_environment() {
  const char* text = std::getenv("HIPHOST_COLLECTIVE_TRACE");
  return text != nullptr && text[0] != '\0' && std::strcmp(text, "0") != 0;
}

// Never destroyed: communicators may be destroyed from other libraries'
// static destructors at exit, after this library's own would have run.
struct Settings {
  std::mutex mutex;
  std::atomic<double> timeout_seconds{timeout_from_environment()};
  std::string store_directory = store_directory_from_environment();
  std::string host = host_from_environment();
  std::atomic<bool> trace{trace_from_environment()};
};
Settings* const settings = new Settings;

milliseconds timeout() {
  return milliseconds(static_cast<long long>(settings->timeout_seconds.load() * 1000.0));
}

void warn(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "hiphost collective: %s\n", line);
  std::fflush(stderr);
}

// A failure with the result code it maps to.
struct Failure : std::runtime_error {
  Failure(ncclResult_t code, const std::string& what) : std::runtime_error(what), code(code) {}
  ncclResult_t code;
};

// ---- unique ids -----------------------------------------------------------------
//
// Layout (128 bytes): magic (8) | version (2, little-endian) | path length
// (2) | zero (4) | nonce (16) | path (88, zero-padded, at most 87 bytes) |
// checksum (8): FNV-1a 64 of the first 120 bytes.

constexpr char kIdMagic[8] = {'h', 'i', 'p', 'h', 'c', 'o', 'l', 'l'};
constexpr uint16_t kIdVersion = 1;
constexpr size_t kNonceBytes = 16;
constexpr size_t kVersionOffset = 8, kPathLengthOffset = 10, kZeroOffset = 12, kNonceOffset = 16,
                 kPathOffset = 32, kChecksumOffset = 120;
constexpr size_t kMaxPathBytes = kChecksumOffset - kPathOffset - 1;
static_assert(kChecksumOffset + 8 == NCCL_UNIQUE_ID_BYTES, "unique id layout");
const char* const kMarkerName = "unique-id";

uint64_t fnv1a(const unsigned char* bytes, size_t n) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

void put_le(unsigned char* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint64_t get_le(const unsigned char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t(at[i]) << (8 * i);
  return value;
}

void random_bytes(unsigned char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Failure(ncclSystemError, std::string("getrandom: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file whole, so that a reader never sees it half-written.
void write_file_atomically(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw Failure(ncclSystemError, "cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

// Rendezvous directories this process made, removed at its exit unless a
// rendezvous used them up first (a forked child leaves its parent's alone).
struct MadeDirectories {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::string>> paths;  // maker, path
  ~MadeDirectories() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [maker, path] : paths) {
      if (maker != getpid()) continue;
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
};
MadeDirectories made_directories;

struct ParsedId {
  std::string directory;
  std::string nonce;
};

ParsedId parse_id(const ncclUniqueId& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(id.internal);
  if (std::memcmp(bytes, kIdMagic, sizeof kIdMagic) != 0)
    throw Failure(ncclInvalidArgument, "not a unique id (bad magic)");
  if (get_le(bytes + kVersionOffset, 2) != kIdVersion)
    throw Failure(ncclInvalidArgument, "unique id of an unsupported version");
  if (get_le(bytes + kChecksumOffset, 8) != fnv1a(bytes, kChecksumOffset))
    throw Failure(ncclInvalidArgument, "corrupt unique id (checksum mismatch)");
  const size_t length = get_le(bytes + kPathLengthOffset, 2);
  bool zero_padded = get_le(bytes + kZeroOffset, 4) == 0 && length >= 1 && length <= kMaxPathBytes;
  for (size_t i = 0; zero_padded && i < kChecksumOffset - kPathOffset; ++i)
    zero_padded = (bytes[kPathOffset + i] == 0) == (i >= length);
  if (!zero_padded || bytes[kPathOffset] != '/')
    throw Failure(ncclInvalidArgument, "corrupt unique id (bad store path)");
  ParsedId parsed;
  parsed.directory.assign(reinterpret_cast<const char*>(bytes + kPathOffset), length);
  parsed.nonce.assign(reinterpret_cast<const char*>(bytes + kNonceOffset), kNonceBytes);
  return parsed;
}

// Whether the directory of `id` still belongs to it: a removed directory
// (rendezvous done or abandoned, maker gone) makes the id stale.
bool id_is_live(const ParsedId& id) {
  return read_file(fs::path(id.directory) / kMarkerName) == id.nonce;
}

void make_unique_id(ncclUniqueId* id) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(settings->mutex);
    root = settings->store_directory;
  }
  if (root.empty() || root[0] != '/') {
    std::error_code error;
    const fs::path absolute = fs::absolute(root, error);
    if (error)
      throw Failure(ncclSystemError, "cannot make the store directory " + root + " absolute: " +
                                         error.message());
    root = absolute.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  std::string path = root + "/hiphost-collective-XXXXXX";
  if (path.size() > kMaxPathBytes)
    throw Failure(ncclInvalidArgument, "store directory path too long for a unique id: " + root);
  if (mkdtemp(path.data()) == nullptr)
    throw Failure(ncclSystemError, "cannot make a rendezvous directory in " + root + ": " +
                                       std::strerror(errno));
  unsigned char nonce[kNonceBytes];
  try {
    random_bytes(nonce, sizeof nonce);
    write_file_atomically(fs::path(path) / kMarkerName,
                          std::string(reinterpret_cast<char*>(nonce), sizeof nonce));
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(made_directories.mutex);
    made_directories.paths.emplace_back(getpid(), path);
  }
  auto* bytes = reinterpret_cast<unsigned char*>(id->internal);
  std::memset(bytes, 0, NCCL_UNIQUE_ID_BYTES);
  std::memcpy(bytes, kIdMagic, sizeof kIdMagic);
  put_le(bytes + kVersionOffset, kIdVersion, 2);
  put_le(bytes + kPathLengthOffset, path.size(), 2);
  std::memcpy(bytes + kNonceOffset, nonce, sizeof nonce);
  std::memcpy(bytes + kPathOffset, path.data(), path.size());
  put_le(bytes + kChecksumOffset, fnv1a(bytes, kChecksumOffset), 8);
}

// ---- the rendezvous store -------------------------------------------------------

// Gloo's file store, polled finely and given up as soon as the rendezvous
// directory loses its marker (another rank failed, or the id went stale).
class RendezvousStore : public gloo::rendezvous::FileStore {
 public:
  explicit RendezvousStore(const ParsedId& id) : FileStore(id.directory), id_(id) {}

  void wait(const std::vector<std::string>& keys) override { wait(keys, timeout()); }
  void wait(const std::vector<std::string>& keys, const milliseconds& limit) override {
    const auto deadline = Clock::now() + limit;
    for (int polls = 0;; ++polls) {
      if (check(keys)) return;
      if (polls % 8 == 0 && !id_is_live(id_))
        GLOO_THROW_IO_EXCEPTION("the rendezvous was abandoned (another rank failed)");
      if (Clock::now() >= deadline) {
        std::string names;
        for (const std::string& key : keys) names += (names.empty() ? "" : ", ") + key;
        GLOO_THROW_IO_EXCEPTION("timed out waiting for ", names);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

 private:
  ParsedId id_;
};

// What each rank announces: nranks, rank and a token of its own.
struct Announcement {
  int32_t nranks = 0;
  int32_t rank = 0;
  unsigned char token[16] = {};
  int32_t pid = 0;
};

std::vector<char> encode(const Announcement& a) {
  std::vector<char> bytes(sizeof a);
  std::memcpy(bytes.data(), &a, sizeof a);
  return bytes;
}

}  // namespace

// ---- communicators ----------------------------------------------------------------

struct ncclComm {
  int rank = 0;
  int nranks = 0;
  // The process that made it.  Its transport (connections, Gloo's threads)
  // is that process's: a forked child may not use it.
  pid_t maker = getpid();
  std::shared_ptr<gloo::transport::Device> device;
  std::shared_ptr<gloo::rendezvous::Context> context;
  std::vector<uint64_t> sends_issued;     // per peer
  std::vector<uint64_t> receives_issued;  // per peer
  // After a failed group the transport is in an unknown state: later
  // transfers are refused.
  bool broken = false;
  // Staging memory of failed groups, which Gloo may still touch.
  std::vector<std::unique_ptr<gloo::transport::UnboundBuffer>> parked_buffers;
  std::vector<std::unique_ptr<char[]>> parked_memory;
};

namespace {

// Live communicators: a handle that is not here is refused.  Never destroyed
// (see Settings).
struct Registry {
  std::mutex mutex;
  std::set<ncclComm*> live;
};
Registry* const registry = new Registry;

bool is_live(ncclComm* comm) {
  std::lock_guard<std::mutex> lock(registry->mutex);
  return registry->live.count(comm) != 0;
}

// A communicator of the parent of this forked process: its connections and
// Gloo's threads stayed in the parent (which may still use them), so a
// child refuses it; it makes communicators of its own.
bool made_by_parent(const ncclComm* comm) { return comm->maker != getpid(); }

ncclResult_t refuse_parents(const ncclComm* comm, const char* call) {
  warn("%s: the communicator (rank %d of %d) was made by process %d, of which this process is a "
       "forked child; a child makes communicators of its own",
       call, comm->rank, comm->nranks, static_cast<int>(comm->maker));
  return ncclInvalidUsage;
}

void remove_directory(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::unique_ptr<ncclComm> rendezvous(const ParsedId& id, int nranks, int rank) {
  const auto deadline = Clock::now() + timeout();
  auto remaining = [&] {
    return std::max(milliseconds(1),
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  RendezvousStore store(id);

  // Every rank's announcement, checked against this rank's view.
  gloo::rendezvous::PrefixStore members("members", store);
  Announcement mine;
  mine.nranks = nranks;
  mine.rank = rank;
  mine.pid = static_cast<int32_t>(getpid());
  random_bytes(mine.token, sizeof mine.token);
  const std::string my_key = std::to_string(rank);
  // The rank is claimed with a file made exclusively: two processes naming
  // the same rank cannot both pass (the store's own set may let both write).
  const fs::path claim = fs::path(id.directory) / ("claim-" + my_key);
  const int claimed = open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (claimed < 0) {
    if (errno == EEXIST)
      throw Failure(ncclInvalidUsage, "rank " + my_key + " was claimed by another process");
    if (errno == ENOENT)
      throw Failure(ncclRemoteError, "rank " + my_key + ": the rendezvous was abandoned");
    throw Failure(ncclSystemError, "cannot claim rank " + my_key + " in " + id.directory + ": " +
                                       std::strerror(errno));
  }
  close(claimed);
  try {
    members.set(my_key, encode(mine));
  } catch (const std::exception&) {
    if (!id_is_live(id))
      throw Failure(ncclRemoteError, "rank " + my_key + ": the rendezvous was abandoned");
    throw;
  }
  for (int r = 0; r < nranks; ++r) {
    const std::string key = std::to_string(r);
    try {
      members.wait({key}, remaining());
    } catch (const gloo::IoException& e) {
      throw Failure(ncclRemoteError, "rank " + my_key + " of " + std::to_string(nranks) +
                                         ": no announcement of rank " + key + ": " + e.what());
    }
    std::vector<char> bytes;
    try {
      bytes = members.get(key);
    } catch (const std::exception&) {
      // The directory went between the wait and the read: another rank failed.
      if (!id_is_live(id))
        throw Failure(ncclRemoteError, "rank " + my_key + " of " + std::to_string(nranks) +
                                           ": the rendezvous was abandoned reading rank " + key);
      throw;
    }
    Announcement theirs;
    if (bytes.size() != sizeof theirs)
      throw Failure(ncclInvalidUsage, "rank " + key + " announced garbage");
    std::memcpy(&theirs, bytes.data(), sizeof theirs);
    if (theirs.nranks != nranks || theirs.rank != r)
      throw Failure(ncclInvalidUsage, "rank " + key + " joined a group of " +
                                          std::to_string(theirs.nranks) + " ranks, rank " +
                                          my_key + " one of " + std::to_string(nranks));
    if (r == rank && std::memcmp(theirs.token, mine.token, sizeof mine.token) != 0)
      throw Failure(ncclInvalidUsage, "rank " + my_key + " was claimed by another process");
  }

  // The mesh of TCP pairs, then a barrier: afterwards nobody reads the store.
  auto comm = std::make_unique<ncclComm>();
  comm->rank = rank;
  comm->nranks = nranks;
  comm->sends_issued.assign(nranks, 0);
  comm->receives_issued.assign(nranks, 0);
  gloo::transport::tcp::attr attr;
  {
    std::lock_guard<std::mutex> lock(settings->mutex);
    attr.hostname = settings->host;
  }
  comm->device = gloo::transport::tcp::CreateDevice(attr);
  comm->context = std::make_shared<gloo::rendezvous::Context>(rank, nranks);
  comm->context->setTimeout(remaining());
  gloo::rendezvous::PrefixStore mesh("mesh", store);
  comm->context->connectFullMesh(mesh, comm->device);
  gloo::BarrierOptions barrier(comm->context);
  barrier.setTimeout(remaining());
  gloo::barrier(barrier);
  comm->context->setTimeout(timeout());
  return comm;
}

// ---- groups ---------------------------------------------------------------------

size_t element_bytes(ncclDataType_t type) {
  switch (type) {
    case ncclInt8:
    case ncclUint8:
      return 1;
    case ncclFloat16:
    case ncclBfloat16:
      return 2;
    case ncclInt32:
    case ncclUint32:
    case ncclFloat32:
      return 4;
    case ncclInt64:
    case ncclUint64:
    case ncclFloat64:
      return 8;
    default:
      return 0;
  }
}

struct Transfer {
  bool send = false;
  const void* source = nullptr;  // send
  void* destination = nullptr;   // receive
  size_t bytes = 0;
  int peer = 0;
  ncclComm* comm = nullptr;
};

// The group of the calling thread.
struct GroupState {
  int depth = 0;
  std::vector<Transfer> transfers;
  ncclResult_t error = ncclSuccess;
};
thread_local GroupState group;

// Every transfer to another rank is two messages: its length (a header on a
// slot of its own), then its bytes.  The receiver posts the receive of the
// bytes only once the length matches its own, so that a peer sending more
// or fewer bytes fails the group instead of overrunning the buffer (Gloo's
// sender holds the bytes until the receiver has posted their receive).
constexpr uint64_t kPayloadSlot = uint64_t(0x50) << 56;
constexpr uint64_t kHeaderSlot = uint64_t(0x51) << 56;
constexpr uint64_t kSequenceMask = (uint64_t(1) << 56) - 1;

struct Posted {
  Transfer transfer;
  uint64_t sequence = 0;
  std::unique_ptr<char[]> staging;
  std::unique_ptr<gloo::transport::UnboundBuffer> payload;
  std::unique_ptr<char[]> header_bytes;
  std::unique_ptr<gloo::transport::UnboundBuffer> header;
};

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(1),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

void wait_for(gloo::transport::UnboundBuffer& buffer, bool send, Clock::time_point deadline) {
  if (!(send ? buffer.waitSend(left_until(deadline)) : buffer.waitRecv(left_until(deadline))))
    throw Failure(ncclInternalError, "a transfer was aborted");
}

// Posts every transfer of a group, waits for all of them, then writes the
// received bytes into the callers' buffers.
ncclResult_t run_group(std::vector<Transfer> transfers) {
  if (transfers.empty()) return ncclSuccess;
  std::vector<Posted> posted(transfers.size());
  // Check everything before anything moves.
  for (const Transfer& t : transfers) {
    if (!is_live(t.comm)) {
      warn("a group names a communicator that was destroyed");
      return ncclInvalidArgument;
    }
    if (made_by_parent(t.comm)) return refuse_parents(t.comm, "ncclGroupEnd");
    if (t.comm->broken) {
      warn("rank %d: the communicator failed earlier; its transfers are refused", t.comm->rank);
      return ncclInvalidUsage;
    }
  }
  // Sequence numbers, and the pairs of transfers of a rank to itself.
  std::map<ncclComm*, std::vector<size_t>> self_sends, self_receives;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    posted[i].transfer = t;
    if (t.peer == t.comm->rank) (t.send ? self_sends : self_receives)[t.comm].push_back(i);
  }
  for (auto& [comm, sends] : self_sends) {
    const auto& receives = self_receives[comm];
    bool matched = sends.size() == receives.size();
    for (size_t k = 0; matched && k < sends.size(); ++k)
      matched = transfers[sends[k]].bytes == transfers[receives[k]].bytes;
    if (!matched) {
      warn("rank %d: the sends to itself in a group do not match its receives from itself",
           comm->rank);
      return ncclInvalidUsage;
    }
  }
  for (auto& [comm, receives] : self_receives) {
    if (self_sends[comm].size() != receives.size()) {
      warn("rank %d: the sends to itself in a group do not match its receives from itself",
           comm->rank);
      return ncclInvalidUsage;
    }
  }
  for (Posted& p : posted) {
    Transfer& t = p.transfer;
    p.sequence = (t.send ? t.comm->sends_issued : t.comm->receives_issued)[t.peer]++;
    p.staging.reset(new char[std::max<size_t>(t.bytes, 1)]);
    if (t.send && t.bytes > 0) std::memcpy(p.staging.get(), t.source, t.bytes);
  }

  const auto deadline = Clock::now() + timeout();
  ncclResult_t result = ncclSuccess;
  std::string what;
  try {
    // Lengths both ways, and the bytes of the sends.
    for (Posted& p : posted) {
      const Transfer& t = p.transfer;
      if (t.peer == t.comm->rank) continue;
      const uint64_t sequence = p.sequence & kSequenceMask;
      p.header_bytes.reset(new char[8]);
      put_le(reinterpret_cast<unsigned char*>(p.header_bytes.get()), t.bytes, 8);
      p.header = t.comm->context->createUnboundBuffer(p.header_bytes.get(), 8);
      if (t.send) {
        p.header->send(t.peer, kHeaderSlot | sequence, 0, 8);
        if (t.bytes > 0) {
          p.payload = t.comm->context->createUnboundBuffer(p.staging.get(), t.bytes);
          p.payload->send(t.peer, kPayloadSlot | sequence, 0, t.bytes);
        }
      } else {
        p.header->recv(t.peer, kHeaderSlot | sequence, 0, 8);
      }
    }
    // Each receive's length, then the receive of its bytes.
    for (Posted& p : posted) {
      const Transfer& t = p.transfer;
      if (t.send || !p.header) continue;
      wait_for(*p.header, false, deadline);
      const uint64_t sent =
          get_le(reinterpret_cast<const unsigned char*>(p.header_bytes.get()), 8);
      if (sent != t.bytes)
        throw Failure(ncclInvalidUsage, "a receive of " + std::to_string(t.bytes) +
                                            " bytes from peer " + std::to_string(t.peer) +
                                            " met a send of " + std::to_string(sent) + " bytes");
      if (t.bytes > 0) {
        p.payload = t.comm->context->createUnboundBuffer(p.staging.get(), t.bytes);
        p.payload->recv(t.peer, kPayloadSlot | (p.sequence & kSequenceMask), 0, t.bytes);
      }
    }
    for (Posted& p : posted) {
      if (p.header && p.transfer.send) wait_for(*p.header, true, deadline);
      if (p.payload) wait_for(*p.payload, p.transfer.send, deadline);
    }
  } catch (const Failure& e) {
    result = e.code;
    what = e.what();
  } catch (const gloo::IoException& e) {
    result = ncclRemoteError;
    what = e.what();
  } catch (const std::exception& e) {
    result = ncclSystemError;
    what = e.what();
  }
  if (result != ncclSuccess) {
    for (Posted& p : posted) {
      ncclComm* comm = p.transfer.comm;
      comm->broken = true;
      if (p.payload) comm->parked_buffers.push_back(std::move(p.payload));
      if (p.header) comm->parked_buffers.push_back(std::move(p.header));
      comm->parked_memory.push_back(std::move(p.staging));
      comm->parked_memory.push_back(std::move(p.header_bytes));
    }
    warn("rank %d: a group of transfers failed: %s", posted.front().transfer.comm->rank,
         what.c_str());
    return result;
  }

  // Transfers to the rank itself: the k-th send meets the k-th receive.
  for (auto& [comm, sends] : self_sends) {
    const auto& receives = self_receives[comm];
    for (size_t k = 0; k < sends.size(); ++k)
      std::memcpy(posted[receives[k]].staging.get(), posted[sends[k]].staging.get(),
                  posted[sends[k]].transfer.bytes);
  }
  for (Posted& p : posted)
    if (!p.transfer.send && p.transfer.bytes > 0)
      std::memcpy(p.transfer.destination, p.staging.get(), p.transfer.bytes);
  return ncclSuccess;
}

// A group in which a call failed runs nothing: until its caller ends it,
// every further transfer and group start of the thread is refused, so that
// a group left open after a failure cannot swallow later work silently.
ncclResult_t refuse_in_failed_group(const char* call) {
  warn("%s: refused, a group in which a call failed is still open on this thread "
       "(end it with ncclGroupEnd first)",
       call);
  return ncclInvalidUsage;
}

ncclResult_t enqueue(Transfer t, size_t count, ncclDataType_t type, const char* call) {
  if (group.depth > 0 && group.error != ncclSuccess) return refuse_in_failed_group(call);
  ncclResult_t result = ncclSuccess;
  const size_t size = element_bytes(type);
  if (t.comm == nullptr || !is_live(t.comm)) {
    warn("%s: not a live communicator", call);
    result = ncclInvalidArgument;
  } else if (made_by_parent(t.comm)) {
    result = refuse_parents(t.comm, call);
  } else if (size == 0) {
    warn("%s: unknown data type %d", call, static_cast<int>(type));
    result = ncclInvalidArgument;
  } else if (t.peer < 0 || t.peer >= t.comm->nranks) {
    warn("%s: peer %d is not a rank of the communicator (%d ranks)", call, t.peer,
         t.comm->nranks);
    result = ncclInvalidArgument;
  } else if (count > SIZE_MAX / size) {
    warn("%s: %zu elements overflow", call, count);
    result = ncclInvalidArgument;
  } else if (count > 0 && (t.send ? t.source == nullptr : t.destination == nullptr)) {
    warn("%s: null buffer", call);
    result = ncclInvalidArgument;
  }
  if (result != ncclSuccess) {
    // A group with a failed call moves nothing and reports the failure at its end.
    if (group.depth > 0 && group.error == ncclSuccess) group.error = result;
    return result;
  }
  t.bytes = count * size;
  if (settings->trace)
    warn("rank %d: %s of %zu elements of data type %d %s peer %d", t.comm->rank, call, count,
         static_cast<int>(type), t.send ? "to" : "from", t.peer);
  if (group.depth > 0) {
    group.transfers.push_back(t);
    return ncclSuccess;
  }
  return run_group({t});
}

template <class Body>
ncclResult_t guarded(const char* call, Body body) {
  try {
    return body();
  } catch (const Failure& e) {
    warn("%s: %s", call, e.what());
    return e.code;
  } catch (const gloo::IoException& e) {
    warn("%s: %s", call, e.what());
    return ncclRemoteError;
  } catch (const std::bad_alloc&) {
    warn("%s: out of memory", call);
    return ncclSystemError;
  } catch (const std::exception& e) {
    warn("%s: %s", call, e.what());
    return ncclSystemError;
  }
}

}  // namespace

// ---- the interface ---------------------------------------------------------------

extern "C" {

ncclResult_t ncclGetUniqueId(ncclUniqueId* uniqueId) {
  if (uniqueId == nullptr) return ncclInvalidArgument;
  return guarded("ncclGetUniqueId", [&] {
    make_unique_id(uniqueId);
    return ncclSuccess;
  });
}

// A write to the socket of a peer that is gone raises SIGPIPE, whose default
// action ends the process: a lost peer must fail the transfer instead (the
// interpreter ignores SIGPIPE already; a C++ program may not).
static void ignore_broken_pipes() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId commId, int rank) {
  if (comm == nullptr) return ncclInvalidArgument;
  *comm = nullptr;
  ignore_broken_pipes();
  if (nranks < 1 || rank < 0 || rank >= nranks) {
    warn("ncclCommInitRank: rank %d of %d ranks", rank, nranks);
    return ncclInvalidArgument;
  }
  ParsedId id;
  const ncclResult_t checked = guarded("ncclCommInitRank", [&] {
    id = parse_id(commId);
    if (!id_is_live(id))
      throw Failure(ncclInvalidArgument,
                    "stale unique id: its rendezvous is over or was abandoned (" +
                        id.directory + ")");
    return ncclSuccess;
  });
  if (checked != ncclSuccess) return checked;
  std::unique_ptr<ncclComm> made;
  const ncclResult_t result = guarded("ncclCommInitRank", [&] {
    made = rendezvous(id, nranks, rank);
    return ncclSuccess;
  });
  // Done (rank 0, after the barrier) or failed (any rank, so that the others
  // stop waiting): the id is used up either way.
  if (result != ncclSuccess || rank == 0) remove_directory(id.directory);
  if (result != ncclSuccess) return result;
  std::lock_guard<std::mutex> lock(registry->mutex);
  registry->live.insert(made.get());
  *comm = made.release();
  return ncclSuccess;
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  if (comm == nullptr) return ncclSuccess;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    if (registry->live.erase(comm) == 0) return ncclInvalidArgument;
  }
  // The parent's, in a forked child: forgotten, its transport untouched.
  if (made_by_parent(comm)) return ncclSuccess;
  return guarded("ncclCommDestroy", [&] {
    std::unique_ptr<ncclComm> owned(comm);
    // Close this rank's connections first: nothing waits for a peer.
    owned->context->closeConnections();
    owned->parked_buffers.clear();
    owned->context.reset();
    owned->device.reset();
    return ncclSuccess;
  });
}

ncclResult_t ncclGroupStart(void) {
  if (group.depth > 0 && group.error != ncclSuccess) return refuse_in_failed_group("ncclGroupStart");
  if (group.depth == INT32_MAX) return ncclInvalidUsage;
  ++group.depth;
  return ncclSuccess;
}

ncclResult_t ncclGroupEnd(void) {
  if (group.depth == 0) {
    warn("ncclGroupEnd without ncclGroupStart");
    return ncclInvalidUsage;
  }
  // An inner end reports a failure of the group too; the outermost end clears it.
  if (--group.depth > 0) return group.error;
  std::vector<Transfer> transfers = std::move(group.transfers);
  group.transfers.clear();
  const ncclResult_t error = group.error;
  group.error = ncclSuccess;
  if (error != ncclSuccess) return error;
  return guarded("ncclGroupEnd", [&] { return run_group(std::move(transfers)); });
}

ncclResult_t ncclSend(const void* sendbuff, size_t count, ncclDataType_t datatype, int peer,
                      ncclComm_t comm, hipStream_t /*stream: streams run in order on the host*/) {
  Transfer t;
  t.send = true;
  t.source = sendbuff;
  t.peer = peer;
  t.comm = comm;
  return guarded("ncclSend", [&] { return enqueue(t, count, datatype, "ncclSend"); });
}

ncclResult_t ncclRecv(void* recvbuff, size_t count, ncclDataType_t datatype, int peer,
                      ncclComm_t comm, hipStream_t /*stream*/) {
  Transfer t;
  t.destination = recvbuff;
  t.peer = peer;
  t.comm = comm;
  return guarded("ncclRecv", [&] { return enqueue(t, count, datatype, "ncclRecv"); });
}

const char* ncclGetErrorString(ncclResult_t result) {
  switch (result) {
    case ncclSuccess:
      return "no error";
    case ncclUnhandledCudaError:
      return "unhandled HIP runtime error";
    case ncclSystemError:
      return "system error (details on standard error)";
    case ncclInternalError:
      return "internal error";
    case ncclInvalidArgument:
      return "invalid argument (details on standard error)";
    case ncclInvalidUsage:
      return "invalid usage (details on standard error)";
    case ncclRemoteError:
      return "remote process exited, timed out or there was a network error";
    case ncclInProgress:
      return "operation in progress";
    default:
      return "unknown result code";
  }
}

}  // extern "C"

// ---- settings ------------------------------------------------------------------

namespace hiphost {

// The rendezvous directories, the settings and the live communicators
// (`registry`, made last as the library loads: none is there before it).
void collective_at_fork(ForkStep step) {
  static bool taken = false;  // by this fork's Take, for its Release
  if (step == ForkStep::Take && registry != nullptr) {
    made_directories.mutex.lock();
    settings->mutex.lock();
    registry->mutex.lock();
    taken = true;
  } else if (step == ForkStep::Release && taken) {
    taken = false;
    registry->mutex.unlock();
    settings->mutex.unlock();
    made_directories.mutex.unlock();
  }
}

namespace collective {

void set_timeout_seconds(double seconds) {
  const double usable = usable_timeout(seconds);
  settings->timeout_seconds = usable > 0 ? usable : timeout_from_environment();
}
double timeout_seconds() { return settings->timeout_seconds; }

void set_trace(bool on) { settings->trace = on; }
bool trace() { return settings->trace; }

void set_store_directory(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings->mutex);
  settings->store_directory = path.empty() ? store_directory_from_environment() : path;
}
std::string store_directory() {
  std::lock_guard<std::mutex> lock(settings->mutex);
  return settings->store_directory;
}

void set_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(settings->mutex);
  settings->host = host.empty() ? host_from_environment() : host;
}
std::string host() {
  std::lock_guard<std::mutex> lock(settings->mutex);
  return settings->host;
}

}  // namespace collective
}  // namespace hiphost
