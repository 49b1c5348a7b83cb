// The store is read and written with the rights of the session's owner when the daemon loads a
// policy for them: what it creates belongs to the owner, and what the owner may not write, it
// does not write either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_identity/fs_identity.h"
#include "index/indexed_registry.h"
#include "loader/loader.h"
#include "support/bundle_builder.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

constexpr uid_t kOwner = 65534;  // nobody
constexpr gid_t kOwnerGroup = 65534;

// A failed ASSERT here returns from this helper only; the calling test carries on with the failure
// recorded. lchown changes a symbolic link itself and not its target.
void chown_tree(const fs::path& root) {
  ASSERT_EQ(::chown(root.c_str(), kOwner, kOwnerGroup), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwnerGroup), 0);
  }
}

// A missing path gives -1, which differs from kOwner, so the ownership checks also fail for a file
// that was never created.
uid_t owner_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Creates the view inside the callable, so that reading the index, downloading and writing the
// store all happen with the owner's rights.
tl::expected<LoadedPolicy, LoadError> load_as_owner(const fs::path& home, const fs::path& policy,
                                                    const TestRegistry& registry) {
  auto loaded = with_fs_identity(FsIdentity{kOwner, kOwnerGroup, {}}, [&] {
    IndexedRegistry view(home, registry.url(), testing::fixture_public_key());
    return load_and_merge_all(policy, &view);
  });
  // There are two layers of errors: this one means the identity could not be taken, and it is
  // wrapped so that callers handle a single type. A failed load sits inside the value and is
  // passed on below.
  if (!loaded) return tl::unexpected(LoadError{LoadError::RegistryDependencies{loaded.error()}});
  return std::move(*loaded);
}

TEST(RegistryStoreOwnerRootTest, StoreFilesBelongToTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
  TestRegistry registry;
  registry.publish("acme/base", "1.0.0", "schema_version: 1\nfiles:\n  rules:\n    - path: /b\n");
  TempDir home, project;
  write_file(project / "policy.yml", "schema_version: 1\ndependencies:\n  acme/base: ^1\n");
  // Root created both directories. The owner needs write access to home, because the store is
  // created there during the load.
  chown_tree(home.path());
  chown_tree(project.path());

  auto loaded = load_as_owner(home.path(), project / "policy.yml", registry);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const fs::path store = home / ".tarn/policies";
  // Directories are listed as well as files, since one created with root's rights would stop the
  // owner from adding to the store later.
  for (const fs::path& p :
       {store, store / "index.json", store / "cache", store / "cache/acme-base-1.0.0.tarnpolicy",
        store / "src", store / "src/acme-base-1.0.0", store / "src/acme-base-1.0.0/policy.yml"}) {
    EXPECT_EQ(owner_of(p), kOwner) << p;
  }
}

TEST(RegistryStoreOwnerRootTest, AStoreTheOwnerCannotWriteStaysUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
  TestRegistry registry;
  registry.publish("acme/base", "1.0.0", "schema_version: 1\n");
  TempDir home, project;
  write_file(project / "policy.yml", "schema_version: 1\ndependencies:\n  acme/base: ^1\n");
  chown_tree(home.path());
  chown_tree(project.path());
  // Root's directory inside the owner's home: the owner may not create anything in it.
  fs::create_directories(home / ".tarn/policies");
  // Both levels go to root, after chown_tree has run. If the owner kept .tarn, they could rename
  // the policies directory and put their own in its place.
  ASSERT_EQ(::chown((home / ".tarn").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((home / ".tarn/policies").c_str(), 0, 0), 0);
  ::chmod((home / ".tarn/policies").c_str(), 0755);

  auto loaded = load_as_owner(home.path(), project / "policy.yml", registry);
  ASSERT_FALSE(loaded);
  // Searches for the system's wording only, as the text around it depends on which write fails
  // first.
  EXPECT_NE(loaded.error().to_string().find("Permission denied"), std::string::npos)
      << loaded.error().to_string();
  // Checked as root after the load: no temporary file or half-filled directory may be left either.
  EXPECT_TRUE(fs::is_empty(home / ".tarn/policies"));
}

}  // namespace
}  // namespace tarn::policy
