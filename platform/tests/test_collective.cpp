// The collective library (rccl/rccl.h) over Gloo: unique ids and their
// checks, rendezvous with its timeout and its agreement checks, grouped
// sends and receives between forked ranks, failures of peers, destruction
// and the result texts.
//
// Ranks are forked children of the test (the parent only makes ids and
// waits, so no transport thread is ever forked); each child reports what it
// found through a pipe and ends with _exit.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "hiphost/collective.h"
#include "rccl/rccl.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using Clock = std::chrono::steady_clock;
namespace collective = hiphost::collective;

class CollectiveTest : public PlatformTest {
 protected:
  void TearDown() override {
    collective::set_timeout_seconds(0);
    collective::set_store_directory("");
    collective::set_trace(false);
    collective::set_host("");
    PlatformTest::TearDown();
  }
};

std::string result_text(ncclResult_t r) {
  return std::to_string(static_cast<int>(r)) + " (" + ncclGetErrorString(r) + ")";
}

// What a rank reports: "" when everything it checked held.
using RankBody = std::function<std::string(int rank)>;

struct RankOutcome {
  bool exited = false;  // false: killed by the test's deadline or a signal
  std::string report;
};

// Forks one child per rank and collects their reports; a child still running
// after `limit` is killed.
std::vector<RankOutcome> run_ranks(int nranks, const RankBody& body,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<pid_t> pids;
  std::vector<int> pipes;
  for (int rank = 0; rank < nranks; ++rank) {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string report;
      try {
        report = body(rank);
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      }
      if (report.empty()) report = "ok";
      (void)!write(fds[1], report.data(), report.size());
      close(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    pids.push_back(pid);
    pipes.push_back(fds[0]);
  }
  std::vector<RankOutcome> outcomes(nranks);
  const auto deadline = Clock::now() + limit;
  for (int rank = 0; rank < nranks; ++rank) {
    int status = 0;
    while (waitpid(pids[rank], &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pids[rank], SIGKILL);
        waitpid(pids[rank], &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcomes[rank].exited = WIFEXITED(status);
    char chunk[512];
    ssize_t got;
    while ((got = read(pipes[rank], chunk, sizeof chunk)) > 0) outcomes[rank].report.append(chunk, got);
    close(pipes[rank]);
  }
  return outcomes;
}

void expect_all_ok(const std::vector<RankOutcome>& outcomes) {
  for (size_t rank = 0; rank < outcomes.size(); ++rank) {
    EXPECT_TRUE(outcomes[rank].exited) << "rank " << rank << " hung or crashed";
    EXPECT_EQ(outcomes[rank].report, "ok") << "rank " << rank;
  }
}

ncclUniqueId fresh_id() {
  ncclUniqueId id;
  EXPECT_EQ(ncclGetUniqueId(&id), ncclSuccess);
  return id;
}

std::string store_path(const ncclUniqueId& id) { return std::string(id.internal + 32); }

// Whether process `pid` has ended (gone, or a zombie its parent has not yet
// reaped).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// A group of one send to the rank itself and its receive, which must move
// the data.
void expect_exchange_with_self(ncclComm_t comm, const std::vector<int32_t>& data,
                               std::vector<int32_t>& out) {
  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclSend(data.data(), data.size(), ncclInt32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(out.data(), out.size(), ncclInt32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclGroupEnd(), ncclSuccess);
  EXPECT_EQ(out, data);
}

#define RANK_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) return std::string("rank ") + std::to_string(rank) + ": " #cond " (line " + \
                        std::to_string(__LINE__) + ")";                                  \
  } while (0)
#define RANK_CALL(expr, expected)                                                          \
  do {                                                                                     \
    const ncclResult_t got_ = (expr);                                                      \
    if (got_ != (expected))                                                                \
      return std::string("rank ") + std::to_string(rank) + ": " #expr " returned " +       \
             result_text(got_);                                                            \
  } while (0)

// Rank `rank` of two meets the other on `id` and swaps a number with it
// (base + rank) in one group; "" when everything held.
std::string swap_with_peer(const ncclUniqueId& id, int rank, int32_t base) {
  ncclComm_t comm = nullptr;
  RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
  int32_t mine = base + rank, theirs = 0;
  RANK_CALL(ncclGroupStart(), ncclSuccess);
  RANK_CALL(ncclSend(&mine, 1, ncclInt32, 1 - rank, comm, nullptr), ncclSuccess);
  RANK_CALL(ncclRecv(&theirs, 1, ncclInt32, 1 - rank, comm, nullptr), ncclSuccess);
  RANK_CALL(ncclGroupEnd(), ncclSuccess);
  RANK_CHECK(theirs == base + 1 - rank);
  RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
  return "";
}

// ---- unique ids ----------------------------------------------------------------------

TEST_F(CollectiveTest, UniqueIdsAreFreshAndNameAPrivateStore) {
  const ncclUniqueId a = fresh_id(), b = fresh_id();
  EXPECT_NE(std::memcmp(a.internal, b.internal, sizeof a.internal), 0);
  EXPECT_NE(store_path(a), store_path(b));
  for (const ncclUniqueId* id : {&a, &b}) {
    const auto status = std::filesystem::status(store_path(*id));
    EXPECT_TRUE(std::filesystem::is_directory(status)) << store_path(*id);
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(ncclGetUniqueId(nullptr), ncclInvalidArgument);
}

// Garbage and damaged ids are refused at once, before any store is read.
TEST_F(CollectiveTest, GarbageAndDamagedIdsAreRefused) {
  const ncclUniqueId good = fresh_id();
  std::vector<std::pair<std::string, ncclUniqueId>> bad;
  ncclUniqueId zeros;
  std::memset(zeros.internal, 0, sizeof zeros.internal);
  bad.emplace_back("all zeros", zeros);
  ncclUniqueId random_bytes;
  for (size_t i = 0; i < sizeof random_bytes.internal; ++i)
    random_bytes.internal[i] = static_cast<char>(mix(i));
  bad.emplace_back("random bytes", random_bytes);
  for (size_t byte : {0, 8, 10, 12, 16, 33, 100, 127}) {
    ncclUniqueId flipped = good;
    flipped.internal[byte] ^= 0x20;
    bad.emplace_back("byte " + std::to_string(byte) + " flipped", flipped);
  }
  for (const auto& [what, id] : bad) {
    ncclComm_t comm = reinterpret_cast<ncclComm_t>(0x1);
    const auto started = Clock::now();
    EXPECT_EQ(ncclCommInitRank(&comm, 1, id, 0), ncclInvalidArgument) << what;
    EXPECT_EQ(comm, nullptr) << what;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << what;
  }
  // The good one still works, once.
  ncclComm_t comm = nullptr;
  ASSERT_EQ(ncclCommInitRank(&comm, 1, good, 0), ncclSuccess);
  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
}

// An id serves one communicator; a removed store makes it stale.
TEST_F(CollectiveTest, StaleIdsAreRefused) {
  const ncclUniqueId used = fresh_id();
  ncclComm_t comm = nullptr;
  ASSERT_EQ(ncclCommInitRank(&comm, 1, used, 0), ncclSuccess);
  EXPECT_FALSE(std::filesystem::exists(store_path(used))) << "the store outlived the rendezvous";
  ncclComm_t again = nullptr;
  EXPECT_EQ(ncclCommInitRank(&again, 1, used, 0), ncclInvalidArgument);
  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);

  const ncclUniqueId removed = fresh_id();
  std::filesystem::remove_all(store_path(removed));
  EXPECT_EQ(ncclCommInitRank(&again, 1, removed, 0), ncclInvalidArgument);

  // A store directory of the same name made afresh is not the id's.
  const ncclUniqueId remade = fresh_id();
  std::filesystem::remove_all(store_path(remade));
  std::filesystem::create_directory(store_path(remade));
  EXPECT_EQ(ncclCommInitRank(&again, 1, remade, 0), ncclInvalidArgument);
  std::filesystem::remove_all(store_path(remade));
}

// The maker removes the stores of its unused ids when it exits.
TEST_F(CollectiveTest, MakerRemovesUnusedStoresAtExit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ncclUniqueId id;
    const ncclResult_t r = ncclGetUniqueId(&id);
    (void)!write(fds[1], &id, sizeof id);
    std::exit(r == ncclSuccess ? 0 : 1);  // runs the static destructors
  }
  close(fds[1]);
  ncclUniqueId id;
  ASSERT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(store_path(id)));
  ncclComm_t comm = nullptr;
  EXPECT_EQ(ncclCommInitRank(&comm, 1, id, 0), ncclInvalidArgument);
}

TEST_F(CollectiveTest, StoreDirectoryMustFitInAnId) {
  EXPECT_EQ(collective::store_directory(), std::getenv("HIPHOST_COLLECTIVE_STORE_DIR")
                                               ? std::getenv("HIPHOST_COLLECTIVE_STORE_DIR")
                                           : std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                                   : "/tmp");
  collective::set_store_directory("/" + std::string(80, 'd'));
  ncclUniqueId id;
  EXPECT_EQ(ncclGetUniqueId(&id), ncclInvalidArgument);
  collective::set_store_directory("/nonexistent-directory-of-the-collective-test");
  EXPECT_EQ(ncclGetUniqueId(&id), ncclSystemError);
}

// An id carries an absolute path, whatever the working directory of the
// ranks that use it: a relative store directory is taken from the working
// directory of the process that makes the id.
TEST_F(CollectiveTest, RelativeStoreDirectoryGivesAnAbsoluteId) {
  char directory[] = "/tmp/collective-test-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(std::string(directory) + "/store");
  std::filesystem::current_path(directory);
  collective::set_store_directory("./store/");
  const ncclUniqueId id = fresh_id();
  std::filesystem::current_path("/");
  EXPECT_EQ(store_path(id).rfind(std::string(directory) + "/store/hiphost-collective-", 0), 0u)
      << store_path(id);
  ncclComm_t comm = nullptr;
  EXPECT_EQ(ncclCommInitRank(&comm, 1, id, 0), ncclSuccess);
  if (comm) EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
  std::filesystem::current_path(before);
  std::filesystem::remove_all(directory);
}

// ---- one rank ------------------------------------------------------------------------

// A communicator of one rank: transfers to itself are copies, matched in
// issue order.
TEST_F(CollectiveTest, SingleRankSendsToItselfInIssueOrder) {
  ncclComm_t comm = nullptr;
  ASSERT_EQ(ncclCommInitRank(&comm, 1, fresh_id(), 0), ncclSuccess);
  ASSERT_NE(comm, nullptr);
  std::vector<float> first = {1, 2, 3}, second = {4, 5, 6}, a(3, 0), b(3, 0);
  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclSend(first.data(), 3, ncclFloat32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(a.data(), 3, ncclFloat32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclSend(second.data(), 3, ncclFloat32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(b.data(), 3, ncclFloat32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(a, std::vector<float>(3, 0)) << "moved before the group ended";
  ASSERT_EQ(ncclGroupEnd(), ncclSuccess);
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  // A send to itself without its receive in the same group cannot complete.
  EXPECT_EQ(ncclSend(first.data(), 3, ncclFloat32, 0, comm, nullptr), ncclInvalidUsage);
  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
}

// Bad arguments: refused, and a group with a refused call moves nothing.
TEST_F(CollectiveTest, BadArgumentsAreRefused) {
  ncclComm_t comm = nullptr;
  EXPECT_EQ(ncclCommInitRank(nullptr, 1, fresh_id(), 0), ncclInvalidArgument);
  EXPECT_EQ(ncclCommInitRank(&comm, 0, fresh_id(), 0), ncclInvalidArgument);
  EXPECT_EQ(ncclCommInitRank(&comm, 2, fresh_id(), 2), ncclInvalidArgument);
  EXPECT_EQ(ncclCommInitRank(&comm, 2, fresh_id(), -1), ncclInvalidArgument);
  ASSERT_EQ(ncclCommInitRank(&comm, 1, fresh_id(), 0), ncclSuccess);

  std::vector<int32_t> data = {7, 8}, out = {0, 0};
  EXPECT_EQ(ncclSend(data.data(), 2, static_cast<ncclDataType_t>(10), 0, comm, nullptr),
            ncclInvalidArgument);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 1, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclRecv(out.data(), 2, ncclInt32, -1, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclSend(nullptr, 2, ncclInt32, 0, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclRecv(out.data(), SIZE_MAX / 2, ncclInt32, 0, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, nullptr, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, reinterpret_cast<ncclComm_t>(&data), nullptr),
            ncclInvalidArgument);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidUsage);

  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(out.data(), 2, ncclInt32, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(out.data(), 2, ncclInt32, 5, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidArgument);
  EXPECT_EQ(out, std::vector<int32_t>(2, 0));
  // The failed group is gone: the next one starts clean.
  expect_exchange_with_self(comm, data, out);

  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
  EXPECT_EQ(ncclCommDestroy(comm), ncclInvalidArgument);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclCommDestroy(nullptr), ncclSuccess);
}

// A group in which a call failed, left open by its caller: every later
// transfer and group start of the thread is refused (none is queued into a
// group that will never run), inner ends report the failure too, and once
// the caller ends the group the next one runs.
TEST_F(CollectiveTest, AFailedGroupLeftOpenRefusesLaterWork) {
  ncclComm_t comm = nullptr;
  ASSERT_EQ(ncclCommInitRank(&comm, 1, fresh_id(), 0), ncclSuccess);
  std::vector<int32_t> data = {7, 8}, out = {0, 0};

  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclRecv(out.data(), 2, ncclInt32, 5, comm, nullptr), ncclInvalidArgument);
  // The caller goes on as if nothing had happened.
  EXPECT_EQ(ncclGroupStart(), ncclInvalidUsage);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, comm, nullptr), ncclInvalidUsage);
  EXPECT_EQ(ncclRecv(out.data(), 2, ncclInt32, 0, comm, nullptr), ncclInvalidUsage);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidArgument);  // closes the failed group
  EXPECT_EQ(out, std::vector<int32_t>(2, 0));

  // A failure inside a nested group: the inner end reports it as well.
  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclSend(nullptr, 2, ncclInt32, 0, comm, nullptr), ncclInvalidArgument);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidArgument);
  EXPECT_EQ(ncclSend(data.data(), 2, ncclInt32, 0, comm, nullptr), ncclInvalidUsage);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidArgument);
  EXPECT_EQ(ncclGroupEnd(), ncclInvalidUsage);  // nothing open any more

  expect_exchange_with_self(comm, data, out);
  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
}

// The same across two ranks: rank 0's failed group, left open, takes none of
// the exchange it then tries; ended, the next exchange meets rank 1's.
TEST_F(CollectiveTest, AFailedGroupLeftOpenTakesNoTransferOfAPeerExchange) {
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
    const int peer = 1 - rank;
    std::vector<int32_t> mine = {rank + 10, rank + 20}, theirs = {0, 0};
    if (rank == 0) {
      RANK_CALL(ncclGroupStart(), ncclSuccess);
      RANK_CALL(ncclSend(mine.data(), 2, ncclNumTypes, peer, comm, nullptr),
                ncclInvalidArgument);
      RANK_CALL(ncclGroupStart(), ncclInvalidUsage);
      RANK_CALL(ncclSend(mine.data(), 2, ncclInt32, peer, comm, nullptr), ncclInvalidUsage);
      RANK_CALL(ncclGroupEnd(), ncclInvalidArgument);
    }
    RANK_CALL(ncclGroupStart(), ncclSuccess);
    RANK_CALL(ncclSend(mine.data(), 2, ncclInt32, peer, comm, nullptr), ncclSuccess);
    RANK_CALL(ncclRecv(theirs.data(), 2, ncclInt32, peer, comm, nullptr), ncclSuccess);
    RANK_CALL(ncclGroupEnd(), ncclSuccess);
    RANK_CHECK(theirs == std::vector<int32_t>({peer + 10, peer + 20}));
    RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
    return "";
  });
  expect_all_ok(outcomes);
}

TEST_F(CollectiveTest, ResultTexts) {
  const std::vector<std::pair<ncclResult_t, std::string>> texts = {
      {ncclSuccess, "no error"},
      {ncclUnhandledCudaError, "unhandled HIP runtime error"},
      {ncclSystemError, "system error (details on standard error)"},
      {ncclInternalError, "internal error"},
      {ncclInvalidArgument, "invalid argument (details on standard error)"},
      {ncclInvalidUsage, "invalid usage (details on standard error)"},
      {ncclRemoteError, "remote process exited, timed out or there was a network error"},
      {ncclInProgress, "operation in progress"},
      {ncclNumResults, "unknown result code"},
      {static_cast<ncclResult_t>(15), "unknown result code"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(ncclGetErrorString(code), text);
}

TEST_F(CollectiveTest, TraceNamesEveryTransfer) {
  ncclComm_t comm = nullptr;
  ASSERT_EQ(ncclCommInitRank(&comm, 1, fresh_id(), 0), ncclSuccess);
  std::vector<uint16_t> out = {1, 2}, in(2);
  collective::set_trace(true);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(ncclGroupStart(), ncclSuccess);
  EXPECT_EQ(ncclSend(out.data(), 2, ncclBfloat16, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclRecv(in.data(), 2, ncclBfloat16, 0, comm, nullptr), ncclSuccess);
  EXPECT_EQ(ncclGroupEnd(), ncclSuccess);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  collective::set_trace(false);
  EXPECT_EQ(trace,
            "hiphost collective: rank 0: ncclSend of 2 elements of data type 9 to peer 0\n"
            "hiphost collective: rank 0: ncclRecv of 2 elements of data type 9 from peer 0\n");
  EXPECT_EQ(in, out);
  EXPECT_EQ(ncclCommDestroy(comm), ncclSuccess);
}

// Timeouts that are not finite and positive are refused (the start-up value
// stays), large ones clamped, from the environment as from the setter.
TEST_F(CollectiveTest, TimeoutSetting) {
  EXPECT_EQ(collective::timeout_seconds(), 60.0);
  collective::set_timeout_seconds(2.5);
  EXPECT_EQ(collective::timeout_seconds(), 2.5);
  collective::set_timeout_seconds(-1);
  EXPECT_EQ(collective::timeout_seconds(), 60.0);
  const double inf = std::numeric_limits<double>::infinity();
  for (double given : {inf, -inf, std::nan(""), 1e10, 1e300}) {
    collective::set_timeout_seconds(given);
    EXPECT_EQ(collective::timeout_seconds(), std::isfinite(given) && given > 0 ? 1e8 : 60.0) << given;
  }

  const char* const name = "HIPHOST_COLLECTIVE_TIMEOUT_SECONDS";
  const char* const saved = std::getenv(name);
  const std::string kept = saved ? saved : "";
  const struct {
    const char* text;
    double seconds;
  } cases[] = {{"2.5", 2.5}, {"1e10", 1e8}, {"inf", 60}, {"nan", 60},
               {"-3", 60},   {"0", 60},     {"5s", 60},  {"", 60}};
  for (const auto& c : cases) {
    setenv(name, c.text, 1);
    ::testing::internal::CaptureStderr();
    collective::set_timeout_seconds(0);  // back to the environment's
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(collective::timeout_seconds(), c.seconds) << c.text;
    EXPECT_EQ(warning.find("is not a finite positive number of seconds") != std::string::npos,
              c.seconds == 60)
        << c.text << ": " << warning;
  }
  if (saved) setenv(name, kept.c_str(), 1);
  else unsetenv(name);
}

// A clamped timeout still waits: two ranks meet and exchange.
TEST_F(CollectiveTest, HugeTimeoutStillWaits) {
  collective::set_timeout_seconds(1e10);
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    if (rank == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return swap_with_peer(id, rank, 7);
  });
  expect_all_ok(outcomes);
}

// ---- several ranks -------------------------------------------------------------------

// One ring exchange per data type: every rank sends a block to each
// neighbour and receives one from each, as one group (so two ranks send to
// each other first and receive after).
TEST_F(CollectiveTest, RingExchangeOfEveryDataTypeWithTwoToFourRanks) {
  const std::vector<std::pair<ncclDataType_t, size_t>> types = {
      {ncclInt8, 1},    {ncclUint8, 1},   {ncclInt32, 4},   {ncclUint32, 4}, {ncclInt64, 8},
      {ncclUint64, 8},  {ncclFloat16, 2}, {ncclFloat32, 4}, {ncclFloat64, 8}, {ncclBfloat16, 2}};
  for (int nranks : {2, 3, 4}) {
    const ncclUniqueId id = fresh_id();
    auto outcomes = run_ranks(nranks, [&](int rank) -> std::string {
      ncclComm_t comm = nullptr;
      RANK_CALL(ncclCommInitRank(&comm, nranks, id, rank), ncclSuccess);
      const int left = (rank + nranks - 1) % nranks, right = (rank + 1) % nranks;
      auto pattern = [](int from, int to, int round, size_t i) {
        return static_cast<unsigned char>(mix(from * 1000003 + to * 101 + round * 7 + i));
      };
      for (size_t round = 0; round < types.size(); ++round) {
        const auto [type, size] = types[round];
        const size_t count = 5 + round;  // odd sizes, several rounds
        std::vector<unsigned char> to_left(count * size), to_right(count * size),
            from_left(count * size, 0), from_right(count * size, 0);
        for (size_t i = 0; i < to_left.size(); ++i) {
          to_left[i] = pattern(rank, left, round, i);
          to_right[i] = pattern(rank, right, round, i);
        }
        RANK_CALL(ncclGroupStart(), ncclSuccess);
        RANK_CALL(ncclSend(to_left.data(), count, type, left, comm, nullptr), ncclSuccess);
        RANK_CALL(ncclRecv(from_left.data(), count, type, left, comm, nullptr), ncclSuccess);
        RANK_CALL(ncclSend(to_right.data(), count, type, right, comm, nullptr), ncclSuccess);
        RANK_CALL(ncclRecv(from_right.data(), count, type, right, comm, nullptr), ncclSuccess);
        RANK_CALL(ncclGroupEnd(), ncclSuccess);
        for (size_t i = 0; i < from_left.size(); ++i) {
          RANK_CHECK(from_left[i] == pattern(left, rank, round, i));
          RANK_CHECK(from_right[i] == pattern(right, rank, round, i));
        }
      }
      RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
      return "";
    });
    SCOPED_TRACE(std::to_string(nranks) + " ranks");
    expect_all_ok(outcomes);
  }
}

// Sends to one peer meet that peer's receives in issue order, across groups
// and inside one; sends outside a group complete once the peer receives.
TEST_F(CollectiveTest, TransfersMeetInIssueOrder) {
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
    const int peer = 1 - rank;
    std::vector<int64_t> a = {10, 11, 12}, b = {20, 21}, c = {30};
    if (rank == 0) {
      RANK_CALL(ncclGroupStart(), ncclSuccess);
      RANK_CALL(ncclSend(a.data(), 3, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclSend(b.data(), 2, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclGroupEnd(), ncclSuccess);
      RANK_CALL(ncclSend(c.data(), 1, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclSend(c.data(), 0, ncclInt64, peer, comm, nullptr), ncclSuccess);
    } else {
      std::vector<int64_t> ra(3), rb(2), rc(1);
      RANK_CALL(ncclRecv(ra.data(), 3, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclGroupStart(), ncclSuccess);
      RANK_CALL(ncclRecv(rb.data(), 2, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclRecv(rc.data(), 1, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CALL(ncclGroupEnd(), ncclSuccess);
      RANK_CALL(ncclRecv(nullptr, 0, ncclInt64, peer, comm, nullptr), ncclSuccess);
      RANK_CHECK(ra == a);
      RANK_CHECK(rb == b);
      RANK_CHECK(rc == c);
    }
    RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
    return "";
  });
  expect_all_ok(outcomes);
}

// A send and a receive of different sizes: the receiving rank refuses the
// transfer (its buffer untouched, no overrun), the sending one fails once
// the receiver is gone.
TEST_F(CollectiveTest, SizeMismatchFailsInsteadOfOverrunning) {
  collective::set_timeout_seconds(5.0);
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
    std::vector<int32_t> buffer(8, 5);
    if (rank == 0) {
      RANK_CALL(ncclSend(buffer.data(), 8, ncclInt32, 1, comm, nullptr), ncclRemoteError);
    } else {
      std::vector<int32_t> guarded(12, -1);  // receives 4, the rest guards
      RANK_CALL(ncclRecv(guarded.data(), 4, ncclInt32, 0, comm, nullptr), ncclInvalidUsage);
      RANK_CHECK(guarded == std::vector<int32_t>(12, -1));
    }
    RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
    return "";
  });
  expect_all_ok(outcomes);
}

// A peer that is there but never sends: the receive gives up at the timeout.
TEST_F(CollectiveTest, TransfersTimeOut) {
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
    if (rank == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    } else {
      collective::set_timeout_seconds(0.5);
      int32_t value = -1;
      const auto started = Clock::now();
      RANK_CALL(ncclRecv(&value, 1, ncclInt32, 1, comm, nullptr), ncclRemoteError);
      RANK_CHECK(Clock::now() - started < std::chrono::milliseconds(2500));
      RANK_CHECK(value == -1);
    }
    RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
    return "";
  });
  expect_all_ok(outcomes);
}

// The settings for ranks on several machines: another store directory and
// another listening address (here a second loopback address).
TEST_F(CollectiveTest, StoreDirectoryAndHostSettings) {
  char directory[] = "/tmp/collective-test-store-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  collective::set_store_directory(directory);
  collective::set_host("127.0.0.2");
  const ncclUniqueId id = fresh_id();
  EXPECT_EQ(store_path(id).rfind(std::string(directory) + "/", 0), 0u) << store_path(id);
  auto outcomes = run_ranks(2, [&](int rank) { return swap_with_peer(id, rank, 40); });
  expect_all_ok(outcomes);
  EXPECT_EQ(collective::host(), "127.0.0.2");

  collective::set_host("");
  EXPECT_EQ(collective::host(), "127.0.0.1");
  std::filesystem::remove_all(directory);
}

// A rank that never arrives: the others fail with a remote error within
// the timeout and leave no communicator behind.
TEST_F(CollectiveTest, RendezvousTimesOutWhenARankNeverArrives) {
  collective::set_timeout_seconds(1.0);
  const ncclUniqueId id = fresh_id();
  const auto started = Clock::now();
  auto outcomes = run_ranks(3, [&](int rank) -> std::string {
    if (rank == 2) return "";  // never joins
    ncclComm_t comm = reinterpret_cast<ncclComm_t>(0x1);
    RANK_CALL(ncclCommInitRank(&comm, 3, id, rank), ncclRemoteError);
    RANK_CHECK(comm == nullptr);
    return "";
  });
  expect_all_ok(outcomes);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

// A rank that dies during its rendezvous (after announcing itself, before
// the mesh is up): the others fail cleanly within the timeout, no hang.
TEST_F(CollectiveTest, RankDyingDuringRendezvousFailsTheOthers) {
  collective::set_timeout_seconds(2.0);
  const ncclUniqueId id = fresh_id();
  const auto started = Clock::now();
  // Rank 1 dies while it waits for rank 2's announcement: rank 2 comes only
  // once rank 1 has ended, however slowly a busy machine runs them.
  auto* dying_pid = static_cast<std::atomic<pid_t>*>(mmap(
      nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(dying_pid, MAP_FAILED);
  new (dying_pid) std::atomic<pid_t>(0);
  auto outcomes = run_ranks(3, [&](int rank) -> std::string {
    if (rank == 1) {
      dying_pid->store(getpid());
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(0);
      }).detach();
    }
    if (rank == 2) {
      const auto limit = Clock::now() + std::chrono::seconds(10);
      while ((dying_pid->load() == 0 || !has_ended(dying_pid->load())) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      RANK_CHECK(dying_pid->load() != 0 && has_ended(dying_pid->load()));
    }
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 3, id, rank), ncclRemoteError);
    RANK_CHECK(comm == nullptr);
    return "";
  });
  EXPECT_EQ(outcomes[0].report, "ok");
  EXPECT_EQ(outcomes[2].report, "ok");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
  munmap(dying_pid, sizeof(std::atomic<pid_t>));
}

// Ranks that disagree on the group fail, and fail together.
TEST_F(CollectiveTest, RanksMustAgreeOnTheGroup) {
  const ncclUniqueId sizes = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    const ncclResult_t r = ncclCommInitRank(&comm, rank == 0 ? 2 : 3, sizes, rank);
    RANK_CHECK(r == ncclInvalidUsage || r == ncclRemoteError);
    RANK_CHECK(comm == nullptr);
    return "";
  }, std::chrono::seconds(30));
  expect_all_ok(outcomes);

  const ncclUniqueId twice = fresh_id();
  outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    const ncclResult_t r = ncclCommInitRank(&comm, 2, twice, 0);  // both claim rank 0
    RANK_CHECK(r == ncclInvalidUsage || r == ncclRemoteError);
    RANK_CHECK(comm == nullptr);
    return "";
  }, std::chrono::seconds(30));
  expect_all_ok(outcomes);
}

// A peer that dies after the rendezvous: a group waiting for it fails with a
// remote error (its receive buffer untouched), later transfers are refused,
// and destruction returns at once.
TEST_F(CollectiveTest, PeerGoneFailsTheGroupAndDestroyStaysLocal) {
  collective::set_timeout_seconds(3.0);
  const ncclUniqueId id = fresh_id();
  auto outcomes = run_ranks(2, [&](int rank) -> std::string {
    ncclComm_t comm = nullptr;
    RANK_CALL(ncclCommInitRank(&comm, 2, id, rank), ncclSuccess);
    if (rank == 1) _exit(0);  // gone without a word
    std::vector<float> out(4, -1.0f), in = {1, 2, 3, 4};
    const auto started = Clock::now();
    RANK_CALL(ncclGroupStart(), ncclSuccess);
    RANK_CALL(ncclSend(in.data(), 4, ncclFloat32, 1, comm, nullptr), ncclSuccess);
    RANK_CALL(ncclRecv(out.data(), 4, ncclFloat32, 1, comm, nullptr), ncclSuccess);
    const ncclResult_t r = ncclGroupEnd();
    RANK_CHECK(r == ncclRemoteError);
    RANK_CHECK(Clock::now() - started < std::chrono::seconds(8));
    RANK_CHECK(out == std::vector<float>(4, -1.0f));
    RANK_CALL(ncclSend(in.data(), 4, ncclFloat32, 1, comm, nullptr), ncclInvalidUsage);
    const auto destroying = Clock::now();
    RANK_CALL(ncclCommDestroy(comm), ncclSuccess);
    RANK_CHECK(Clock::now() - destroying < std::chrono::seconds(2));
    return "";
  });
  EXPECT_EQ(outcomes[0].report, "ok");
  EXPECT_TRUE(outcomes[0].exited);
}

}  // namespace
}  // namespace platform_tests
