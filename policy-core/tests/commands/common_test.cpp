/*
 * Checks path resolution, atomic file replacement and policy saving against a real directory tree,
 * with the fixture's private directory serving as both the working directory and the parent of the
 * home directory. Most write tests compare a full directory listing, so a leftover temporary file
 * fails them; "home" is in those listings because the fixture creates it. Tests that predict
 * temporary names read a shared counter first, so no other write may happen between the prediction
 * and the call under test. The umask, resource limit, signal handler, working directory and
 * environment used here belong to the whole process, so these tests cannot run side by side in
 * threads.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "commands/common.h"
#include "commands/format.h"
#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so comparing the result with
// non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates an existing file in place, which keeps its mode, and follows links. The unnamed stream
// closes at the end of the statement, so the text is written out before the function returns.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Directory iteration has no fixed order, so the names go into a set. Links are listed under their
// own names, whether or not their targets exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A fresh directory per test; the test runs with it as the working directory and with $HOME
// pointing into it. Both are restored afterwards.
class CommonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarn-common-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so `pattern` holds the real directory name from
    // here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a link. The working directory is
    // reported with links resolved, so without canonical() the expected paths built from `dir_`
    // could differ from the resolved ones.
    dir_ = fs::canonical(pattern);
    home_ = dir_ / "home";
    fs::create_directories(home_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // The value is copied before setenv, which may invalidate the pointer from getenv. If HOME was
    // unset, `old_home_` stays empty and TearDown removes the variable instead of setting it to an
    // empty string.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
  }

  // Leaves the directory before deleting it, so that the process is not left with a removed
  // working directory. The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The name that the next temporary file will try first, `ahead` values later.
  static std::string next_temp_name(std::uint64_t ahead = 0) {
    // Peeking does not use up a value, so calls with 0, 1 and 2 name three successive candidates
    // as long as no write comes between them.
    return detail::temp_file_name(detail::peek_temp_file_counter() + ahead);
  }

  fs::path dir_;
  fs::path home_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

TEST_F(CommonFiles, ResolvePathMakesTypedPathsAbsolute) {
  struct Case {
    const char* text;
    fs::path resolved;
  };
  // Only "~" alone or before a slash means home; "~other" is an ordinary relative name. Relative
  // text is joined to the working directory without folding, so "../p.yml" keeps its "..". Paths
  // compare component by component, so the trailing slash expected for "~/" and "" matters: "/d/"
  // and "/d" are not equal.
  const Case cases[] = {
      {"/etc/p.yml", "/etc/p.yml"},
      {"~", home_},
      {"~/p.yml", home_ / "p.yml"},
      {"~/", home_.string() + "/"},
      {"p.yml", dir_ / "p.yml"},
      {".tarn/policy.yml", dir_ / ".tarn/policy.yml"},
      {"~other/p.yml", dir_ / "~other/p.yml"},
      {"../p.yml", dir_.string() + "/../p.yml"},
      {".", dir_.string() + "/."},
      {"", dir_.string() + "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_path(c.text), c.resolved) << c.text;
}

TEST_F(CommonFiles, AtomicWriteCreatesAndReplaces) {
  // The mode of a new file depends on the umask, so it is pinned to 022 for the 0644 expected
  // below.
  const mode_t old_mask = ::umask(022);
  const fs::path target = dir_ / "policy.yml";
  ASSERT_TRUE(atomic_write_file(target, "first\n"));
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  ::umask(old_mask);

  // With no name collision a write uses up exactly one counter value.
  const std::uint64_t before = detail::peek_temp_file_counter();
  ASSERT_TRUE(atomic_write_file(target, "second\n"));
  EXPECT_EQ(detail::peek_temp_file_counter(), before + 1);
  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"home", "policy.yml"}));
}

// A writer killed between writing its copy and renaming it leaves the copy behind; the next
// write removes such copies, and only those: not a live writer's, nor anything through a link.
TEST_F(CommonFiles, AtomicWriteRemovesCopiesThatKilledWritersLeft) {
  // A child that has exited and been reaped supplies a process id that no longer belongs to a
  // running process. Without waitpid it would remain a zombie whose id still looks alive. _exit
  // keeps the child from running the exit handlers inherited from the test program.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The middle number is the writer's process id. A fresh copy under this live process's id must
  // stay, and one under the dead id must go.
  const std::string mine = ".tmp." + std::to_string(::getpid()) + ".900";
  const std::string dead = ".tmp." + std::to_string(gone) + ".3";
  const std::string old = ".tmp." + std::to_string(::getpid()) + ".901";
  write_file(dir_ / mine, "a live writer's");
  write_file(dir_ / dead, "left by a kill");
  write_file(dir_ / old, "older than any write");
  // The id in this name is alive, so only the file's age can cause its removal.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dir_ / old, long_ago);
  write_file(dir_ / ".tmp.notes", "not a copy");
  write_file(dir_ / "elsewhere", "kept");
  // The dead id in its name would qualify this entry for removal, but it is a link, so both it and
  // the file it points to must remain.
  const std::string link = ".tmp." + std::to_string(gone) + ".4";
  fs::create_symlink(dir_ / "elsewhere", dir_ / link);

  ASSERT_TRUE(atomic_write_file(dir_ / "policy.yml", "rules\n"));
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"home", "policy.yml", mine, ".tmp.notes", "elsewhere", link}));
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "kept");
}

// A private policy rewritten once came back readable by everyone.
TEST_F(CommonFiles, AtomicWriteKeepsTheReplacedFilesMode) {
  const mode_t old_mask = ::umask(022);
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The 0666 row shows that the old mode is applied in full: creation under umask 022 alone would
  // give 0644. The 0400 row shows that a read-only target can be replaced, since a rename needs
  // write permission on the directory, not on the file.
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0400, 0400},
      {0755, 0755}, {0666, 0666}, {04755, 0755},  // set-id bits are not carried over
  };
  const fs::path target = dir_ / "policy.yml";
  for (const Case& c : cases) {
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    ASSERT_TRUE(atomic_write_file(target, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a set-id bit
    // carried over from 04755 would show up here.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(read_file(target), "new");
  }
  ::umask(old_mask);
}

// A bare name has an empty parent path, which must be taken as the working directory and not
// refused like the empty path in AtomicWriteFailures.
TEST_F(CommonFiles, AtomicWriteOfABareNameUsesTheWorkingDirectory) {
  ASSERT_TRUE(atomic_write_file("bare.yml", "x"));
  EXPECT_EQ(read_file(dir_ / "bare.yml"), "x");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"bare.yml", "home"}));
}

TEST_F(CommonFiles, AtomicWriteFailures) {
  // The write does not create missing parents; save_policy does that before writing.
  auto missing = atomic_write_file(dir_ / "missing" / "p.yml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to write temp file: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  for (const char* path : {"/", "", "//"}) {
    auto root = atomic_write_file(path, "x");
    ASSERT_FALSE(root) << path;
    EXPECT_EQ(root.error(), std::string("Path has no parent directory: ") + path);
  }

  // A directory in the way of the rename: the temporary file goes away again.
  fs::create_directories(dir_ / "occupied" / "child");
  // A file cannot be renamed over a directory. Only the start of the message is compared, leaving
  // out the system's reason.
  auto rename = atomic_write_file(dir_ / "occupied", "x");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().starts_with("Failed to rename temp file to " +
                                         (dir_ / "occupied").string() + ": "))
      << rename.error();
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"home", "occupied"}));
}

// A file-size limit makes the write itself fail half way: the partial temporary file is removed
// and the target keeps its old contents.
TEST_F(CommonFiles, AtomicWriteRemovesThePartialTempFile) {
  const fs::path target = dir_ / "policy.yml";
  write_file(target, "old");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the limit raises SIGXFSZ, which kills the process by default. With the signal
  // ignored, the write fails with EFBIG instead, so this must come before the limit is lowered.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit drops, because an unprivileged process could not raise a lowered hard
  // limit again. Of the 4096 bytes, at most 16 fit.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto result = atomic_write_file(target, std::string(4096, 'x'));

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  // The result is checked only after the limit and handler are restored, because a failing ASSERT
  // leaves the test body at once.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to write temp file: File too large");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"home", "policy.yml"}));
}

// Someone who can write into the directory plants the next temporary names: a link to a file
// they want overwritten, and a file of their own. Neither is followed, truncated or reused.
TEST_F(CommonFiles, AtomicWriteStepsOverPlantedNames) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  const std::string link_name = next_temp_name(0);
  const std::string file_name = next_temp_name(1);
  const std::string dangling_name = next_temp_name(2);
  fs::create_symlink(victim, dir_ / link_name);
  write_file(dir_ / file_name, "planted");
  // Opening a dangling link for creation without O_EXCL would create the file it points to, which
  // is why "nowhere" must still be missing afterwards.
  fs::create_symlink(dir_ / "nowhere", dir_ / dangling_name);
  const std::uint64_t before = detail::peek_temp_file_counter();

  const fs::path target = dir_ / "policy.yml";
  ASSERT_TRUE(atomic_write_file(target, "policy"));

  EXPECT_EQ(read_file(target), "policy");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::read_symlink(dir_ / link_name), victim);
  EXPECT_EQ(read_file(dir_ / file_name), "planted");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // Three planted names are tried and passed over, and the fourth succeeds, so the counter moves
  // by four.
  EXPECT_EQ(detail::peek_temp_file_counter(), before + 4);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"home", "policy.yml", "victim", link_name,
                                                   file_name, dangling_name}));
}

// A link planted at the target itself is replaced, not written through.
TEST_F(CommonFiles, AtomicWriteReplacesALinkAtTheTarget) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  const fs::path target = dir_ / "policy.yml";
  fs::create_symlink(victim, target);
  ASSERT_TRUE(atomic_write_file(target, "policy"));
  // Reading the target would give "policy" even if the write had gone through the link, so the
  // link check and the victim's contents are what tell the two apart.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "policy");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(CommonFiles, SavePolicyWritesTheCanonicalFormAndCreatesDirectories) {
  fs::create_directories(dir_ / "project");
  // Paths are shortened against the working directory, so it must be the project directory before
  // the save for "/src" below it to become "./src".
  fs::current_path(dir_ / "project");
  auto policy = read_policy_yaml(
      "schema_version: 1\n"
      "files:\n  rules:\n  - path: " +
      home_.string() + "/.ssh\n    action: deny\n  - path: " + (dir_ / "project").string() +
      "/src\n  - path: /etc/hosts\n");
  ASSERT_TRUE(policy) << policy.error().to_string();
  const Policy original = *policy;

  const fs::path target = dir_ / "project" / ".tarn" / "nested" / "policy.yml";
  ASSERT_TRUE(save_policy(*policy, target));
  EXPECT_EQ(*policy, original) << "the caller's document is not changed";

  const std::string text = read_file(target);
  // The rules come out sorted by their shortened paths in byte order: '.' is 0x2E, '/' is 0x2F and
  // '~' is 0x7E, which puts "./src" before "/etc/hosts" and "~/.ssh" last.
  EXPECT_EQ(text, schema_comment() +
                      "schema_version: 1\nfiles:\n  rules:\n  - path: ./src\n  - path: /etc/hosts\n"
                      "  - path: ~/.ssh\n    action: deny\n");

  // Reading the saved text and saving it again must give the same bytes, so repeated saves do not
  // alter the file.
  auto again = read_policy_yaml(text);
  ASSERT_TRUE(again);
  ASSERT_TRUE(save_policy(*again, target));
  EXPECT_EQ(read_file(target), text);
}

TEST_F(CommonFiles, SavePolicyFailures) {
  // A regular file stands where a directory is needed, so the failure comes from creating
  // directories and not from the write.
  write_file(dir_ / "file", "x");
  auto blocked = save_policy(Policy{}, dir_ / "file" / "sub" / "policy.yml");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create directory: ")) << blocked.error();

  FilesystemRule bad;
  // The byte 0xFF never occurs in valid UTF-8, so serialising fails and no target file may appear.
  bad.path = "\xFF";
  Policy policy;
  policy.files = FilesystemPolicy{{bad}};
  auto invalid = save_policy(policy, dir_ / "p.yml");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Failed to serialize policy: string is not valid UTF-8");
  EXPECT_FALSE(fs::exists(dir_ / "p.yml"));
}

}  // namespace
}  // namespace tarn::policy
