#include "audit/audit_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarn::policy::audit {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

AuditEvent file_event(std::string_view path) {
  return AuditEvent::make(FileAccess{path, FileOperation::Read, Decision::Allow}, "S", 1, "");
}

std::size_t line_count(const fs::path& p) {
  std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(AuditWriter, BuffersNineAndWritesTheTenth) {
  TempDir dir;
  auto writer = AuditWriter::create(dir / "logs" / "nested", "/home/al");
  ASSERT_TRUE(writer);
  const fs::path log = dir / "logs" / "nested" / "audit.log";
  ASSERT_TRUE(fs::exists(log));
  for (int i = 0; i < 9; ++i) writer->write(file_event("/a"));
  EXPECT_EQ(line_count(log), 0u);
  writer->write(file_event("/a"));
  EXPECT_EQ(line_count(log), 10u);
  writer->write(file_event("/b"));
  writer->flush();
  EXPECT_EQ(line_count(log), 11u);
  writer->flush();  // nothing pending: nothing written
  EXPECT_EQ(line_count(log), 11u);
}

TEST(AuditWriter, RotatesAtTheSizeAndShiftsGenerations) {
  TempDir dir;
  // Generations 1, 2 and 5 exist; 3 and 4 are missing.
  write_file(dir / "audit.1.log", "one\n");
  write_file(dir / "audit.2.log", "two\n");
  write_file(dir / "audit.5.log", "five\n");
  auto writer = AuditWriter::create(dir.path(), "", /*rotation_size=*/1000);
  ASSERT_TRUE(writer);
  write_file(dir / "audit.log", std::string(999, 'x') + "\n");  // at the limit
  writer->write(file_event("/new"));
  writer->flush();
  EXPECT_EQ(read_file(dir / "audit.1.log"), std::string(999, 'x') + "\n");
  EXPECT_EQ(read_file(dir / "audit.2.log"), "one\n");
  EXPECT_EQ(read_file(dir / "audit.3.log"), "two\n");
  EXPECT_FALSE(fs::exists(dir / "audit.4.log"));
  EXPECT_FALSE(fs::exists(dir / "audit.5.log"));  // the old fifth is dropped
  EXPECT_EQ(line_count(dir / "audit.log"), 1u);
  EXPECT_NE(read_file(dir / "audit.log").find("/new"), std::string::npos);

  // Below the limit: no rotation.
  writer->write(file_event("/again"));
  writer->flush();
  EXPECT_EQ(line_count(dir / "audit.log"), 2u);

  // Grown by the writer's own batches: rotated by the first batch that finds the limit reached.
  std::uintmax_t size = 0, before = 0;
  for (int i = 0; i < 100 && fs::exists(dir / "audit.log") && line_count(dir / "audit.log") > 1;
       ++i) {
    before = std::exchange(size, fs::file_size(dir / "audit.log"));
    writer->write(file_event("/grown"));
    writer->flush();
  }
  EXPECT_LT(before, 1000u);
  EXPECT_GE(size, 1000u);
  EXPECT_EQ(fs::file_size(dir / "audit.1.log"), size);
  EXPECT_EQ(line_count(dir / "audit.log"), 1u);
}

TEST(AuditWriter, DropsWhatCannotBeWrittenAndRetriesTheOpen) {
  TempDir dir;
  fs::create_directory(dir / "audit.log");  // opening it fails
  auto writer = AuditWriter::create(dir.path(), "");
  ASSERT_TRUE(writer);
  writer->write(file_event("/lost"));
  writer->flush();
  fs::remove(dir / "audit.log");
  writer->write(file_event("/kept"));
  writer->flush();
  std::string text = read_file(dir / "audit.log");
  EXPECT_EQ(text.find("/lost"), std::string::npos);
  EXPECT_NE(text.find("/kept"), std::string::npos);
}

// Every line but those listed is a whole record.
void expect_whole_records(const fs::path& log, std::size_t torn_allowed) {
  std::istringstream lines(read_file(log));
  std::size_t torn = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!nlohmann::json::accept(line)) ++torn;
  }
  EXPECT_LE(torn, torn_allowed) << read_file(log);
}

TEST(AuditWriter, ATornLastLineIsEndedBeforeTheNextRecord) {
  TempDir dir;
  write_file(dir / "audit.log", "{\"whole\":1}\n{\"torn");  // a writer killed mid-record
  auto writer = AuditWriter::create(dir.path(), "");
  ASSERT_TRUE(writer);
  writer->write(file_event("/next"));
  writer->flush();
  const std::string text = read_file(dir / "audit.log");
  EXPECT_TRUE(text.starts_with("{\"whole\":1}\n{\"torn\n{")) << text;
  EXPECT_EQ(line_count(dir / "audit.log"), 3u);
  expect_whole_records(dir / "audit.log", 1);

  // A file that already ends with a line gets no empty one.
  writer.reset();
  writer = AuditWriter::create(dir.path(), "");
  writer->write(file_event("/again"));
  writer->flush();
  EXPECT_EQ(line_count(dir / "audit.log"), 4u);
  expect_whole_records(dir / "audit.log", 1);
}

TEST(AuditWriter, NeverAppendsThroughALink) {
  TempDir dir;
  write_file(dir / "elsewhere", "kept\n");
  fs::create_symlink(dir / "elsewhere", dir / "audit.log");
  auto writer = AuditWriter::create(dir.path(), "");
  ASSERT_TRUE(writer);
  for (int i = 0; i < 20; ++i) writer->write(file_event("/x"));
  writer->flush();
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept\n");
}

// A full disk (here the file size limit) fails writes part way through a batch: one warning for
// the outage, and once space returns the records after it are whole lines again.
TEST(AuditWriter, AFullDiskWarnsOnceAndTearsNoLaterRecord) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* log = testing::LogCapture::instance();
    if (log == nullptr) std::_Exit(77);
    auto writer = AuditWriter::create(dir.path(), "");
    if (!writer) std::_Exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1000;  // inside the first batch
    ::setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 500; ++i) writer->write(file_event("/during"));
    writer->flush();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    for (int i = 0; i < 10; ++i) writer->write(file_event("/after"));
    writer->flush();
    if (log->count_with_prefix("Failed to write audit log") != 1) std::_Exit(3);
    if (log->count_with_prefix("Audit log writable again; 50 batches") != 1) std::_Exit(4);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "another log destination is installed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_whole_records(dir / "audit.log", 1);
  std::istringstream lines(read_file(dir / "audit.log"));
  std::size_t after = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/after") != std::string::npos && nlohmann::json::accept(line)) ++after;
  }
  EXPECT_EQ(after, 10u);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

AuditEvent session_event(std::string_view session, std::string_view path) {
  return AuditEvent::make(FileAccess{path, FileOperation::Read, Decision::Deny}, session, 1, "");
}

// A user other than the writer's: only root may give a copy to another user.
uid_t copy_reader() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// The log names every user's paths and hosts: readable by the writer's user alone, also when an
// older installation left it, or its generations, readable by all.
TEST(AuditWriter, TheLogAndItsGenerationsAreTheWritersAlone) {
  TempDir dir;
  write_file(dir / "audit.log", "{\"old\":1}\n");
  write_file(dir / "audit.2.log", "{\"old\":2}\n");
  fs::permissions(dir / "audit.log", fs::perms(0644));
  fs::permissions(dir / "audit.2.log", fs::perms(0666));
  auto writer = AuditWriter::create(dir.path(), "");
  ASSERT_TRUE(writer);
  EXPECT_EQ(mode_of(dir / "audit.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "audit.2.log"), 0600u);
  EXPECT_EQ(read_file(dir / "audit.2.log"), "{\"old\":2}\n");

  // A new file, here after a rotation, is made so whatever the creation mask.
  TempDir fresh;
  const mode_t mask = ::umask(0);
  auto rotating = AuditWriter::create(fresh.path(), "", /*rotation_size=*/100);
  for (int i = 0; i < 20; ++i) rotating->write(file_event("/x"));
  rotating->flush();
  ::umask(mask);
  EXPECT_EQ(mode_of(fresh / "audit.log"), 0600u);
  EXPECT_EQ(mode_of(fresh / "audit.1.log"), 0600u);
}

// A session's records go to its owner's copy as well, and no other session's; root has no copy.
// A session that is gone still has its end recorded in the copy.
TEST(AuditWriter, ASessionsOwnerGetsACopyOfItsRecordsOnly) {
  TempDir dir;
  auto writer = AuditWriter::create(dir.path(), "");
  ASSERT_TRUE(writer);
  const uid_t reader = copy_reader();
  writer->set_session_owner("MINE", reader);
  writer->set_session_owner("ROOTS", 0);
  writer->write(session_event("MINE", "/mine/1"));
  writer->write(session_event("OTHER", "/other"));
  writer->write(session_event("ROOTS", "/roots"));
  writer->write(session_event("MINE2", "/mine/not-registered"));
  writer->forget_session_owner("MINE");
  writer->write(session_event("MINE", "/mine/late"));  // its end, after it is gone
  writer->flush();

  const fs::path copies = dir / "users";
  const fs::path copy = AuditWriter::copy_directory(dir.path(), reader);
  EXPECT_EQ(copy, copies / std::to_string(reader));
  const std::string text = read_file(copy / "audit.log");
  EXPECT_EQ(line_count(copy / "audit.log"), 2u) << text;
  EXPECT_NE(text.find("/mine/1"), std::string::npos);
  EXPECT_NE(text.find("/mine/late"), std::string::npos);
  expect_whole_records(copy / "audit.log", 0);
  EXPECT_EQ(line_count(dir / "audit.log"), 5u);  // the log keeps everything
  EXPECT_FALSE(fs::exists(AuditWriter::copy_directory(dir.path(), 0)));

  // The writer owns it and its reader alone reads it; others may pass through the directories
  // only.
  EXPECT_EQ(owner_of(copy / "audit.log"), ::geteuid());
  EXPECT_EQ(mode_of(copy / "audit.log"), 0640u);
  EXPECT_EQ(mode_of(copies), 0711u);
  EXPECT_EQ(mode_of(copy), 0755u);
  EXPECT_EQ(owner_of(copy), ::geteuid());
}

// What a user may do with their copy, run as that user: read it, and nothing that grows it or
// takes it from the writer. Another user may not even read it.
TEST(AuditWriter, ACopysReaderMayOnlyReadIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a copy for another user needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path log = AuditWriter::copy_directory(dir.path(), 65534) / "audit.log";
  const fs::path rotated = log.parent_path() / "audit.1.log";
  // An older installation gave the reader its copy and a generation.
  fs::create_directories(log.parent_path());
  write_file(log, "{\"old\":1}\n");
  write_file(rotated, "{\"old\":0}\n");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(rotated.c_str(), 65534, 65534), 0);
  {
    auto writer = AuditWriter::create(dir.path(), "");
    writer->set_session_owner("MINE", 65534);
    writer->write(session_event("MINE", "/mine"));
    writer->flush();
  }
  // Each check runs in a child as `uid`; its exit status is the errno of the step (0: it worked).
  auto as = [](uid_t uid, auto step) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(255);
      }
      errno = 0;
      ::_exit(step() ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (const fs::path& file : {log, rotated}) {
    SCOPED_TRACE(file.string());
    auto opens = [&](int flags) {
      return [&file, flags] {
        const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      };
    };
    EXPECT_EQ(owner_of(file), 0u);
    EXPECT_EQ(as(65534, opens(O_RDONLY)), 0);
    EXPECT_EQ(as(65534, opens(O_WRONLY | O_APPEND)), EACCES);
    EXPECT_EQ(as(65534, opens(O_WRONLY | O_TRUNC)), EACCES);
    EXPECT_EQ(as(65534, [&] { return ::truncate(file.c_str(), 0) == 0; }), EACCES);
    EXPECT_EQ(as(65534, [&] { return ::chmod(file.c_str(), 0666) == 0; }), EPERM);
    EXPECT_EQ(as(65533, opens(O_RDONLY)), EACCES);
  }
  EXPECT_NE(read_file(log).find("/mine"), std::string::npos);
}

// The copies rotate like the log; a copy's directory that is not the writer's own (here a link
// to elsewhere) gets nothing, while the log goes on.
TEST(AuditWriter, CopiesRotateAndNeverGoThroughALink) {
  TempDir dir;
  const uid_t reader = copy_reader();
  {
    auto writer = AuditWriter::create(dir.path(), "", /*rotation_size=*/300);
    writer->set_session_owner("S1", reader);
    for (int i = 0; i < 30; ++i) writer->write(session_event("S1", "/rotated"));
    writer->flush();
    const fs::path copy = AuditWriter::copy_directory(dir.path(), reader);
    EXPECT_TRUE(fs::exists(copy / "audit.1.log"));
    EXPECT_EQ(mode_of(copy / "audit.1.log"), 0640u);
    expect_whole_records(copy / "audit.1.log", 0);
  }

  TempDir linked, elsewhere;
  fs::create_directory(linked / "users");
  fs::create_directory_symlink(elsewhere.path(), linked / "users" / std::to_string(reader));
  auto writer = AuditWriter::create(linked.path(), "");
  writer->set_session_owner("S2", reader);
  for (int i = 0; i < 10; ++i) writer->write(session_event("S2", "/x"));
  writer->flush();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(line_count(linked / "audit.log"), 10u);
}

// Many sessions of two owners from many threads: each copy holds exactly its sessions' records,
// whole and in each thread's order.
TEST(AuditWriter, CopiesStayWholeUnderConcurrentWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "a copy for a second user needs root";
  TempDir dir;
  auto writer = AuditWriter::create(dir.path(), "");
  const uid_t users[2] = {65534, 65533};
  constexpr int kThreads = 6, kRecords = 1000;
  for (int t = 0; t < kThreads; ++t)
    writer->set_session_owner("T" + std::to_string(t), users[t % 2]);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "T" + std::to_string(t);
      for (int i = 0; i < kRecords; ++i) {
        writer->write(session_event(session, "/t" + std::to_string(t) + "/" + std::to_string(i)));
        writer->write(session_event("NOBODYS", "/n"));
      }
    });
  }
  for (auto& th : threads) th.join();
  writer->flush();
  for (int u = 0; u < 2; ++u) {
    const fs::path log = AuditWriter::copy_directory(dir.path(), users[u]) / "audit.log";
    expect_whole_records(log, 0);
    const std::string text = read_file(log);
    EXPECT_EQ(line_count(log), static_cast<std::size_t>(kThreads / 2 * kRecords));
    std::vector<int> next(kThreads, 0);
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\"path\":\"/t", start)) != std::string::npos;) {
      const std::size_t slash = text.find('/', at + 10);
      const int t = std::stoi(text.substr(at + 10, slash - at - 10));
      ASSERT_EQ(t % 2, u);
      ASSERT_EQ(std::stoi(text.substr(slash + 1, 16)), next[t]);
      ++next[t];
      start = slash;
    }
  }
}

TEST(AuditWriter, NoWriterWithoutADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_FALSE(AuditWriter::create(dir / "file" / "sub", ""));
}

TEST(AuditWriter, SanitizePathAtAComponentBoundary) {
  TempDir dir;
  auto writer = AuditWriter::create(dir.path(), "/Users/al");
  EXPECT_EQ(writer->sanitize_path("/Users/al/bin/tool"), "~/bin/tool");
  EXPECT_EQ(writer->sanitize_path("/Users/al"), "~");
  EXPECT_EQ(writer->sanitize_path("/Users/alice/x"), "/Users/alice/x");
  EXPECT_EQ(writer->sanitize_path("/opt/x"), "/opt/x");
  auto no_home = AuditWriter::create(dir.path(), "");
  EXPECT_EQ(no_home->sanitize_path("/Users/al/x"), "/Users/al/x");
}

TEST(AuditWriter, LinesStayWholeUnderConcurrentWriters) {
  TempDir dir;
  auto writer = AuditWriter::create(dir.path(), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string path = "/thread/" + std::to_string(t) + std::string(200, 'p');
      for (int i = 0; i < 500; ++i) writer->write(file_event(path));
    });
  }
  for (auto& th : threads) th.join();
  writer->flush();
  std::string text = read_file(dir / "audit.log");
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1, ++lines) {
    std::string_view line(text.data() + start, nl - start);
    ASSERT_TRUE(line.starts_with("{\"timestamp\"") && line.ends_with("\"decision\":\"allow\"}"))
        << line;
  }
  EXPECT_EQ(lines, 8u * 500u);
}

// Batches leave the lock before they are written; they must still reach the file in the order
// their lines were appended, so each thread's records stay in its own order, and a flush must
// return only once everything appended before it is in the file.
TEST(AuditWriter, BatchesKeepTheirOrderAndFlushWaitsForThem) {
  TempDir dir;
  auto writer = AuditWriter::create(dir.path(), "");
  constexpr int kThreads = 6, kRecords = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        writer->write(file_event("/t" + std::to_string(t) + "/" + std::to_string(i)));
        if (i % 500 == 499) writer->flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  writer->flush();
  const std::string text = read_file(dir / "audit.log");
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\"path\":\"/t", start)) != std::string::npos;) {
    const std::size_t slash = text.find('/', at + 10);
    const int t = std::stoi(text.substr(at + 10, slash - at - 10));
    const int i = std::stoi(text.substr(slash + 1, 16));  // not the whole rest of the log
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    start = slash;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords) << "thread " << t;
}

// The process-wide writer flushes from an exit handler, which runs after the exiting thread's
// own buffers have gone: the last records still reach the file, from memory still owned.
TEST(AuditWriter, FlushesFromAnExitHandler) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::unique_ptr<AuditWriter> writer = AuditWriter::create(dir.path(), "/x");
    if (!writer) ::_exit(2);
    writer->write(file_event("/first"));
    writer->flush();
    writer->write(file_event("/last"));
    std::atexit([] { writer->flush(); });
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(read_file(dir / "audit.log").find("/last"), std::string::npos);
}

// The process-wide writer: nothing before init, the first directory stays.
// The records left at exit are flushed after the exiting thread's own buffers are released; a
// thread that had flushed before must not reach for its released buffer then.
TEST(AuditExitIntegrationTest, FlushAtExitAfterTheMainThreadFlushed) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (is_initialized()) std::_Exit(77);  // an earlier test of this process owns it
    init(dir / "logs", "");
    for (int i = 0; i < 12; ++i) write(file_event("/before"));
    flush();
    write(file_event("/at-exit"));
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the audit writer of this process is taken";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(line_count(dir / "logs" / "audit.log"), 13u);
  EXPECT_NE(read_file(dir / "logs" / "audit.log").find("/at-exit"), std::string::npos);
}

TEST(AuditGlobal, InitOnceAndWriteThrough) {
  EXPECT_FALSE(is_initialized());
  write(file_event("/before"));  // no writer: nothing happens
  flush();
  EXPECT_EQ(sanitize_path("/x/y"), "/x/y");

  TempDir first, second;
  init(first.path(), "/x");
  ASSERT_TRUE(is_initialized());
  init(second.path(), "/y");
  EXPECT_FALSE(fs::exists(second / "audit.log"));
  EXPECT_EQ(sanitize_path("/x/y"), "~/y");
  write(file_event("/after"));
  flush();
  EXPECT_NE(read_file(first / "audit.log").find("/after"), std::string::npos);
}

}  // namespace
}  // namespace tarn::policy::audit
