/*
 * Checks the secret store back ends against one shared contract. exerciseStore runs the same
 * sequence of removals, stores and finds on whichever store it is given, and the tests differ in
 * how they obtain that store. A back end that the machine does not offer yields a null store and
 * skips its test instead of failing it.
 */
#include "secrets/MemorySecretStore.h"
#include "secrets/SecretStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tarn::platform {
namespace {

// Each back end keeps one secret per service and account, replaces it on a second store, and
// reports a removal only when there was something to remove.
void exerciseStore(SecretStore& store) {
  // The process id keeps runs that share one keyring from touching each other's entries.
  const std::string service = "xyz.quorlin.tarn.test." + std::to_string(::getpid());
  // Only the call's success is checked here, not whether an entry was removed, so a leftover entry
  // is as acceptable as none.
  ASSERT_TRUE(store.remove(service, "credentials"));
  auto none = store.find(service, "credentials");
  ASSERT_TRUE(none) << none.error();
  // The outer value tells whether the lookup worked and the inner one whether a secret exists; an
  // absent secret is no error.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store.store(service, "credentials", R"({"email":"a@b"})"));
  ASSERT_TRUE(store.store(service, "other", "second"));
  EXPECT_EQ(**store.find(service, "credentials"), R"({"email":"a@b"})");
  ASSERT_TRUE(store.store(service, "credentials", R"({"email":"c@d"})"));
  EXPECT_EQ(**store.find(service, "credentials"), R"({"email":"c@d"})");
  EXPECT_EQ(**store.find(service, "other"), "second");
  EXPECT_TRUE(*store.remove(service, "credentials"));
  EXPECT_FALSE(*store.remove(service, "credentials"));
  EXPECT_FALSE(*store.find(service, "credentials"));
  // Removing the second entry leaves nothing of this run in a persistent back end.
  EXPECT_TRUE(*store.remove(service, "other"));
}

TEST(SecretStore, Memory) {
  auto store = makeMemoryStore();
  EXPECT_EQ(store->backendName(), "memory");
  exerciseStore(*store);
}

TEST(SecretStore, MemoryFailsOnRequest) {
  // The concrete type is needed, since the calls that inject failures are made on it directly.
  MemorySecretStore store;
  store.failRemovals("keyring is locked");
  EXPECT_EQ(store.remove("s", "a").error(), "keyring is locked");
  // Clearing the message makes removals work again, and the result is then false because nothing
  // was stored.
  store.failRemovals(std::nullopt);
  EXPECT_FALSE(*store.remove("s", "a"));
  store.failStores("full");
  EXPECT_EQ(store.store("s", "a", "x").error(), "full");
  store.failFinds("denied");
  EXPECT_EQ(store.find("s", "a").error(), "denied");
}

TEST(SecretStore, KernelKeyring) {
  auto store = makeKernelKeyringStore();
  if (!store) GTEST_SKIP() << "the kernel refuses keyrings here";
  EXPECT_EQ(store->backendName(), "kernel keyring");
  exerciseStore(*store);
}

TEST(SecretStore, SecretService) {
  auto store = makeSecretServiceStore();
  if (!store) GTEST_SKIP() << "no Secret Service on a session bus";
  exerciseStore(*store);
}

TEST(SecretStore, DefaultPrefersTheSecretService) {
  auto store = defaultSecretStore();
  if (!store) GTEST_SKIP() << "neither a Secret Service nor a kernel keyring";
  // The expected name depends on whether a Secret Service store can be made at this moment.
  EXPECT_EQ(store->backendName(), makeSecretServiceStore() ? std::string("Secret Service")
                                                           : std::string("kernel keyring"));
}

}  // namespace
}  // namespace tarn::platform
