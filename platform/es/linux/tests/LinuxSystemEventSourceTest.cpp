/*
 * Checks when an event source gives out its client and which descriptors it accepts as session
 * listeners. The first test asks for a client without root and expects a refusal that leaves the
 * source unstarted. The second needs root: it holds one client, is refused another, then offers a
 * descriptor of the wrong kind. Both offer /dev/null, so the differing error texts show that the
 * missing client is reported ahead of the wrong descriptor.
 */
#include "es/linux/LinuxSystemEventSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace tarn::platform {
namespace {

using namespace es;

// The creation result as a process without root gets it. Root drops its effective uid on one
// thread only (the raw system call, not glibc's process-wide one) and takes it back after.
es_new_client_result_t newClientWithoutRoot(LinuxSystemEventSource& source,
                                            std::unique_ptr<es_client_t>& client) {
  // Stays at success when the uid cannot be dropped, so the caller's expectation of a refusal
  // fails instead of passing untested.
  es_new_client_result_t result = ES_NEW_CLIENT_RESULT_SUCCESS;
  std::thread([&] {
    // Read before the drop, since geteuid would no longer return 0 after it.
    const bool root = ::geteuid() == 0;
    // An argument of -1 leaves that id as it is: the real and saved uids stay 0, which lets the
    // thread take root back below.
    if (root && ::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    result = source.newClient([](es_client_t*, const es_message_t*) {}, client);
    if (root) ::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return result;
}

TEST(LinuxSystemEventSourceTest, WithoutRootTheResultIsNotPrivileged) {
  LinuxSystemEventSource source;
  std::unique_ptr<es_client_t> client;
  EXPECT_EQ(newClientWithoutRoot(source, client), ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
  EXPECT_FALSE(client);
  EXPECT_EQ(source.source(), nullptr);
  auto refused = source.addSessionListener(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                           SessionListenerOrigin{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the event source has no client");
}

TEST(LinuxSystemEventSourceRootTest, StartsWithTheFirstClientAndTakesOnlySeccompListeners) {
  if (::geteuid() != 0) GTEST_SKIP() << "the event source needs root";
  LinuxSystemEventSource source;
  std::unique_ptr<es_client_t> client;
  const es_new_client_result_t result =
      source.newClient([](es_client_t*, const es_message_t*) {}, client);
  if (result != ES_NEW_CLIENT_RESULT_SUCCESS) {
    GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  }
  ASSERT_TRUE(client);
  EXPECT_NE(source.source(), nullptr);
  // The first client is still held here, which is what makes this request one too many.
  std::unique_ptr<es_client_t> second;
  EXPECT_EQ(source.newClient([](es_client_t*, const es_message_t*) {}, second),
            ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS);
  auto refused = source.addSessionListener(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                           SessionListenerOrigin{0, ::getpid(), ::getpid()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a seccomp listener");
}

}  // namespace
}  // namespace tarn::platform
