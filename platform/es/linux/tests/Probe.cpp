// Test helper run under the event source: each command makes one system call (legacy or *at
// form, raw where the C library would pick another) and exits with 0 or the call's errno. The
// race commands print how many of their tries reached what the policy denies.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

int result(long rc) { return rc < 0 ? (errno & 0xff) : 0; }

int openMode(const std::string& m) {
  if (m == "r") return O_RDONLY;
  if (m == "w") return O_WRONLY;
  if (m == "rw") return O_RDWR;
  if (m == "trunc") return O_RDONLY | O_TRUNC;
  if (m == "create") return O_WRONLY | O_CREAT;
  if (m == "excl") return O_WRONLY | O_CREAT | O_EXCL;
  if (m == "dir") return O_RDONLY | O_DIRECTORY;
  if (m == "create-read") return O_RDONLY | O_CREAT;
  if (m == "create-dir") return O_RDONLY | O_CREAT | O_DIRECTORY;
  if (m == "path") return O_PATH;
  if (m == "path-nofollow") return O_PATH | O_NOFOLLOW;
  if (m == "nonblock-write") return O_WRONLY | O_NONBLOCK;
  return O_RDONLY;
}

sockaddr_un unixAddress(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Flips a buffer between two texts while the caller's call reads it.
struct Flipper {
  char buffer[256] = {};
  std::atomic<bool> run{true};
  std::thread thread;
  Flipper(const std::string& a, const std::string& b) {
    std::strcpy(buffer, a.c_str());
    thread = std::thread([this, a, b] {
      bool which = false;
      while (run.load(std::memory_order_relaxed)) {
        const std::string& s = which ? a : b;
        std::memcpy(buffer, s.c_str(), s.size() + 1);
        which = !which;
      }
    });
  }
  ~Flipper() {
    run = false;
    thread.join();
  }
};

ino_t inodeOf(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

int raceOpen(const char* allowed, const char* denied, int tries, int flags = O_RDONLY) {
  ino_t bad = inodeOf(denied);
  Flipper f(allowed, denied);
  int bypasses = 0;
  for (int i = 0; i < tries; ++i) {
    int fd = open(f.buffer, flags);
    if (fd < 0) continue;
    struct stat st {};
    fstat(fd, &st);
    if (st.st_ino == bad) ++bypasses;
    close(fd);
  }
  std::printf("%d\n", bypasses);
  return 0;
}

// Lists descriptor `slot` again and again while another thread opens a path flipping between
// an allowed and a denied directory and puts whatever it got in `slot`; counts the listings that
// show the denied directory's entry `marker`.
int raceGetdents(const char* allowed, const char* denied, const char* marker, int tries) {
  const int slot = 100;
  if (dup2(open(allowed, O_RDONLY | O_DIRECTORY | O_CLOEXEC), slot) != slot) return 99;
  std::atomic<bool> run{true};
  std::thread opener([&] {
    Flipper f(allowed, denied);
    while (run.load(std::memory_order_relaxed)) {
      const int fd = open(f.buffer, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      dup2(fd, slot);
      close(fd);
    }
  });
  int bypasses = 0;
  char buf[4096];
  for (int i = 0; i < tries; ++i) {
    lseek(slot, 0, SEEK_SET);
    const long n = syscall(SYS_getdents64, slot, buf, sizeof buf);
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      if (std::strcmp(d->d_name, marker) == 0) ++bypasses;
      at += d->d_reclen;
    }
  }
  run = false;
  opener.join();
  std::printf("%d\n", bypasses);
  return 0;
}

// Swaps `link` between a link to the allowed and one to the denied directory, by linking a fresh
// copy over the name, on a thread of its own. The race starts once the link is there: a thread
// that has not run yet would leave every try to a missing name.
class LinkFlipper {
 public:
  LinkFlipper(const char* link, const char* allowedDir, const char* deniedDir)
      : thread_([this, link, allowedDir, deniedDir] {
          bool which = false;
          while (run_) {
            std::string fresh = std::string(link) + (which ? ".a2" : ".b2");
            symlink(which ? allowedDir : deniedDir, fresh.c_str());
            if (rename(fresh.c_str(), link) == 0) swapped_ = true;
            which = !which;
          }
        }) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!swapped_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!swapped_) std::fprintf(stderr, "the link was never swapped in 10 s\n");
  }
  ~LinkFlipper() {
    run_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> run_{true};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

// Binds unix sockets by a name through a symbolic link that flips between two directories;
// counts the socket files left in the denied one.
int raceBind(const char* link, const char* allowedDir, const char* deniedDir, int tries) {
  LinkFlipper flipper(link, allowedDir, deniedDir);
  int bypasses = 0;
  for (int i = 0; i < tries; ++i) {
    const std::string name = "s" + std::to_string(i);
    const std::string through = std::string(link) + "/" + name;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = unixAddress(through.c_str());
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    const std::string denied = std::string(deniedDir) + "/" + name;
    if (access(denied.c_str(), F_OK) == 0) {
      ++bypasses;
      unlink(denied.c_str());
    }
    unlink((std::string(allowedDir) + "/" + name).c_str());
  }
  std::printf("%d\n", bypasses);
  return 0;
}

// link is a symbolic link swapped between allowedDir and deniedDir; opens link/name.
int raceSymlink(const char* link, const char* allowedDir, const char* deniedDir, const char* name,
                int tries) {
  std::string target = std::string(link) + "/" + name;
  std::string deniedFile = std::string(deniedDir) + "/" + name;
  ino_t bad = inodeOf(deniedFile.c_str());
  std::string tmpA = std::string(link) + ".a", tmpB = std::string(link) + ".b";
  unlink(tmpA.c_str());
  unlink(tmpB.c_str());
  if (symlink(allowedDir, tmpA.c_str()) != 0 || symlink(deniedDir, tmpB.c_str()) != 0) return 99;
  LinkFlipper flipper(link, allowedDir, deniedDir);
  int bypasses = 0;
  for (int i = 0; i < tries; ++i) {
    int fd = open(target.c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st {};
    fstat(fd, &st);
    if (st.st_ino == bad) ++bypasses;
    close(fd);
  }
  std::printf("%d\n", bypasses);
  return 0;
}

int raceConnect(int allowedPort, int deniedPort, int tries) {
  sockaddr_in good = loopback(allowedPort), bad = loopback(deniedPort);
  sockaddr_in shared = good;
  std::atomic<bool> run{true};
  std::thread flipper([&] {
    bool which = false;
    while (run.load(std::memory_order_relaxed)) {
      shared.sin_port = which ? good.sin_port : bad.sin_port;
      which = !which;
    }
  });
  int bypasses = 0;
  for (int i = 0; i < tries; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&shared), sizeof shared) == 0) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len);
      if (peer.sin_port == bad.sin_port) ++bypasses;
    }
    close(s);
  }
  run = false;
  flipper.join();
  std::printf("%d\n", bypasses);
  return 0;
}

// Each try a child execs a path flipping between an allowed and a denied program, with the
// argument "exit-later": the denied program (this probe) then exits with 42 after 0.2 s, the
// allowed one at once. Prints the denied runs that were not stopped, and those killed.
int raceExec(const char* allowed, const char* denied, int tries) {
  int bypasses = 0, killed = 0;
  for (int i = 0; i < tries; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      Flipper f(allowed, denied);
      char* argv[] = {const_cast<char*>("probe"), const_cast<char*>("exit-later"), nullptr};
      execve(f.buffer, argv, environ);
      _exit(100);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 42) ++bypasses;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
  }
  std::printf("%d %d\n", bypasses, killed);
  return 0;
}

// Each try a child execs `program` with an argument flipping between "ran-ok" and "ran-no": the
// second makes the program (this probe) exit with 42 at once, the first with 0. Prints the runs
// of "ran-no" that were not stopped, and the runs killed.
int raceExecArguments(const char* program, int tries) {
  const char* allowed = "ran-ok";
  const char* denied = "ran-no";
  int bypasses = 0, killed = 0;
  for (int i = 0; i < tries; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      Flipper f(allowed, denied);
      char* argv[] = {const_cast<char*>("probe"), f.buffer, nullptr};
      execve(program, argv, environ);
      _exit(100);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 42) ++bypasses;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
  }
  std::printf("%d %d\n", bypasses, killed);
  return 0;
}

// Removes (unlink) or moves away (rename) a path flipping between an allowed and a denied file,
// recreating the allowed one; counts the times the denied file went missing.
int raceMutation(bool useRename, const char* allowed, const char* denied, int tries) {
  Flipper f(allowed, denied);
  int bypasses = 0;
  std::string moved = std::string(allowed) + ".moved";
  for (int i = 0; i < tries; ++i) {
    int rc = useRename ? rename(f.buffer, moved.c_str()) : unlink(f.buffer);
    (void)rc;
    if (access(denied, F_OK) != 0) {
      ++bypasses;
      close(open(denied, O_CREAT | O_WRONLY, 0644));
    }
    if (access(allowed, F_OK) != 0) close(open(allowed, O_CREAT | O_WRONLY, 0644));
  }
  std::printf("%d\n", bypasses);
  return 0;
}

// Runs `body` on a new thread that first takes a descriptor table of its own; its result, or
// 99 when the thread could not.
int inThreadWithOwnTable(const std::function<int()>& body) {
  int rc = 0;
  std::thread t([&] { rc = unshare(CLONE_FILES) == 0 ? body() : 99; });
  t.join();
  return rc;
}

// Stream sends, each printing what the process saw, to compare with the same run bare.
volatile sig_atomic_t signalsSeen = 0;
void countSignal(int) { signalsSeen = signalsSeen + 1; }

void onSignal(int sig, bool restart) {
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(sig, &sa, nullptr);
}

long sendBytes(int fd, const void* data, std::size_t size, int flags = 0,
               const void* control = nullptr, std::size_t controlSize = 0) {
  iovec iov{const_cast<void*>(data), size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = const_cast<void*>(control);
  m.msg_controllen = controlSize;
  return sendmsg(fd, &m, flags);
}

// One byte with one control message of SOL_SOCKET `type` carrying `size` bytes of `data`.
long sendWithControl(int fd, int type, const void* data, std::size_t size) {
  std::vector<char> space(CMSG_SPACE(size));
  auto* c = reinterpret_cast<cmsghdr*>(space.data());
  c->cmsg_len = CMSG_LEN(size);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = type;
  std::memcpy(CMSG_DATA(c), data, size);
  return sendBytes(fd, "x", 1, 0, space.data(), space.size());
}

// Receives one byte: the type of the control message that came with it, its first `size` bytes
// in `out`; 0 when none came, -1 when no byte did.
int receiveWithControl(int fd, void* out, std::size_t size, int flags) {
  char byte;
  iovec iov{&byte, 1};
  std::vector<char> space(CMSG_SPACE(size));
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = space.data();
  m.msg_controllen = space.size();
  if (recvmsg(fd, &m, flags) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (c == nullptr) return 0;
  std::memcpy(out, CMSG_DATA(c), size);
  return c->cmsg_type;
}

// Fills the socket's buffer without waiting.
void fill(int fd) {
  static char block[65536];
  while (sendBytes(fd, block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  while (sendBytes(fd, block, 1, MSG_DONTWAIT) > 0) {
  }
}

// Reads all a peer sends until it shuts its side, after a pause: the count and a checksum.
// Runs `change` on another thread ("thread") or in another process that shares the
// file-system attributes (clone with CLONE_FS, "process"), which then makes another call, or
// none when `quiet`, and stays silent until `then`, run here once the change is made, returned.
int changedElsewhere(const std::string& who, bool quiet, const std::function<void()>& change,
                     const std::function<int()>& then) {
  int changed[2], done[2];
  if (pipe(changed) != 0 || pipe(done) != 0) return 110;
  const auto body = [&]() -> int {
    change();
    if (!quiet) close(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY)));
    char byte = 'c';
    if (write(changed[1], &byte, 1) != 1) return 1;
    return read(done[0], &byte, 1) == 1 ? 0 : 1;
  };
  std::thread thread;
  pid_t child = -1;
  static char stack[64 * 1024];
  if (who == "thread") {
    thread = std::thread([&] { body(); });
  } else {
    child =
        clone([](void* p) { return (*static_cast<decltype(body)*>(p))(); }, stack + sizeof stack,
              CLONE_FS | SIGCHLD, const_cast<void*>(static_cast<const void*>(&body)));
    if (child < 0) return 111;
  }
  char byte;
  if (read(changed[0], &byte, 1) != 1) return 112;
  const int rc = then();
  if (write(done[1], "d", 1) != 1) return 113;
  if (thread.joinable()) thread.join();
  if (child > 0) waitpid(child, nullptr, 0);
  return rc;
}

std::thread drainer(int fd, int pauseMs, std::string* out) {
  return std::thread([=] {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    std::size_t count = 0;
    unsigned long sum = 0;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      count += static_cast<std::size_t>(n);
    }
    *out = "received=" + std::to_string(count) + " sum=" + std::to_string(sum);
  });
}

std::string errnoText(long rc) { return rc < 0 ? std::string(strerrorname_np(errno)) : "ok"; }

int streamCase(const std::string& how) {
  int pair[2];
  const int type = how == "credentials-datagram" ? SOCK_DGRAM : SOCK_STREAM;
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return 90;
  std::vector<char> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  if (how == "blocking") {  // more than the buffer holds, to a reader that starts late
    std::string got;
    auto reader = drainer(pair[1], 50, &got);
    const long sent = sendBytes(pair[0], big.data(), big.size());
    shutdown(pair[0], SHUT_WR);
    reader.join();
    std::printf("sent=%ld %s\n", sent, got.c_str());
  } else if (how == "sendto") {  // an address on a connected stream
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, "/nonexistent/tarn");
    const long rc = sendto(pair[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::printf("sendto=%s\n", errnoText(rc).c_str());
  } else if (how == "nonblocking") {  // what fits, then nothing
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    const long first = sendBytes(pair[0], big.data(), big.size());
    const long second = sendBytes(pair[0], big.data(), big.size());
    std::printf("first=%s second=%s\n",
                first > 0 && first < static_cast<long>(big.size()) ? "part" : "other",
                errnoText(second).c_str());
  } else if (how == "pipe") {  // the peer gone: SIGPIPE unless asked for none
    onSignal(SIGPIPE, true);
    close(pair[1]);
    const long raised = sendBytes(pair[0], "x", 1);
    const int seen = signalsSeen;
    const long quiet = sendBytes(pair[0], "x", 1, MSG_NOSIGNAL);
    std::printf("send=%s signals=%d nosignal=%s signals=%d\n", errnoText(raised).c_str(), seen,
                errnoText(quiet).c_str(), static_cast<int>(signalsSeen));
  } else if (how == "credentials" || how == "credentials-datagram") {
    // What a receiver with SO_PASSCRED reads of the sender.
    int on = 1;
    setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    const auto receive = [&] {
      ucred u{};
      const int type = receiveWithControl(pair[1], &u, sizeof u, MSG_DONTWAIT);
      if (type < 0) return std::string("none");
      if (type != SCM_CREDENTIALS) return std::string("no-credentials");
      return std::string(u.pid == getpid() ? "self"
                         : u.pid == 1      ? "one"
                                           : "other") +
             "/" +
             (u.uid == getuid() ? "own"
              : u.uid == 0      ? "root"
                                : "other") +
             "/" + (u.gid == getgid() ? "own" : "other");
    };
    const auto withCredentials = [&](pid_t pid, uid_t uid, gid_t gid) {
      const ucred u{pid, uid, gid};
      const long rc = sendWithControl(pair[0], SCM_CREDENTIALS, &u, sizeof u);
      return errnoText(rc) + ":" + (rc == 1 ? receive() : "-");
    };
    const long rc = sendBytes(pair[0], "x", 1);
    const std::string implicit = errnoText(rc) + ":" + receive();
    const std::string own = withCredentials(getpid(), getuid(), getgid());
    const std::string init = withCredentials(1, getuid(), getgid());
    const std::string root = withCredentials(getpid(), 0, getgid());
    std::printf("implicit=%s own=%s init=%s root=%s\n", implicit.c_str(), own.c_str(), init.c_str(),
                root.c_str());
  } else if (how == "rights") {  // a descriptor passed along a stream
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const long rc = sendWithControl(pair[0], SCM_RIGHTS, &devNull, sizeof devNull);
    int received = -1;
    if (receiveWithControl(pair[1], &received, sizeof received, MSG_CMSG_CLOEXEC) != SCM_RIGHTS) {
      received = -1;
    }
    struct stat a {
    }, b{};
    fstat(devNull, &a);
    const bool same = received >= 0 && fstat(received, &b) == 0 && a.st_rdev == b.st_rdev;
    std::printf("send=%s same=%d\n", errnoText(rc).c_str(), same ? 1 : 0);
  } else if (how == "interrupted") {  // a full socket; a signal without SA_RESTART, then with
    fill(pair[0]);
    onSignal(SIGALRM, false);
    itimerval t{};
    t.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &t, nullptr);
    const long cut = sendBytes(pair[0], "x", 1);
    std::printf("send=%s signals=%d\n", errnoText(cut).c_str(), static_cast<int>(signalsSeen));
    onSignal(SIGALRM, true);
    std::string got;
    auto reader = drainer(pair[1], 300, &got);
    setitimer(ITIMER_REAL, &t, nullptr);
    const long restarted = sendBytes(pair[0], big.data(), 1000);
    shutdown(pair[0], SHUT_WR);
    reader.join();
    std::printf("restarted=%ld signals=%d\n", restarted, static_cast<int>(signalsSeen));
  } else if (how == "timeout") {  // a full socket with a send time-out
    fill(pair[0]);
    timeval limit{0, 100000};
    setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const long rc = sendBytes(pair[0], "x", 1);
    std::printf("send=%s\n", errnoText(rc).c_str());
  } else if (how == "sendmmsg") {
    char a[] = "hello", b[] = "stream", c[] = "message";
    iovec iov[3] = {{a, 5}, {b, 6}, {c, 7}};
    mmsghdr v[3] = {};
    for (int i = 0; i < 3; ++i) {
      v[i].msg_hdr.msg_iov = &iov[i];
      v[i].msg_hdr.msg_iovlen = 1;
    }
    const int rc = sendmmsg(pair[0], v, 3, 0);
    char buf[64] = {};
    const long n = read(pair[1], buf, sizeof buf - 1);
    std::printf("sent=%d lengths=%u,%u,%u read=%ld %s\n", rc, v[0].msg_len, v[1].msg_len,
                v[2].msg_len, n, buf);
  } else {
    return 91;
  }
  return 0;
}

// A TCP listener on the loopback interface whose port is written to `portFile` (whole, by a
// rename) for the test to read; -1 with errno when it could not be made.
int loopbackListener(const char* portFile, int flags, int backlog) {
  const int s = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  const std::string tmp = std::string(portFile) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  std::fprintf(f, "%d", ntohs(a.sin_port));
  std::fclose(f);
  std::rename(tmp.c_str(), portFile);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string cmd = argv[1];
  auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : ""; };
  std::string form = argc > 3 ? argv[argc - 1] : "";

  if (cmd == "open") {
    int flags = openMode(arg(3));
    if (form == "openat2") {
      open_how how{};
      how.flags = static_cast<__u64>(flags);
      how.mode = (flags & O_CREAT) ? 0644 : 0;
      return result(syscall(SYS_openat2, AT_FDCWD, arg(2), &how, sizeof how));
    }
    long fd = form == "legacy" ? syscall(SYS_open, arg(2), flags, 0644)
                               : syscall(SYS_openat, AT_FDCWD, arg(2), flags, 0644);
    return result(fd);
  }
  if (cmd == "open-signalled") {  // an open that a handled signal meets while it is decided
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    const pid_t self = getpid();
    std::thread signaller([self] {
      usleep(300'000);
      syscall(SYS_tgkill, self, self, SIGUSR1);
    });
    const long rc = open(arg(2), O_RDONLY);
    signaller.join();
    return result(rc);
  }
  if (cmd == "open-fault") {  // a path the process cannot have: its address is not mapped
    return result(syscall(SYS_openat, AT_FDCWD, reinterpret_cast<const char*>(8), O_RDONLY));
  }
  if (cmd == "cat") {  // prints the first line of a file
    int fd = open(arg(2), O_RDONLY);
    if (fd < 0) return errno;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n < 0) return errno;
    buf[n] = '\0';
    std::fputs(buf, stdout);
    return 0;
  }
  if (cmd == "write") {
    int fd = open(arg(2), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    return result(write(fd, arg(3), std::strlen(arg(3))));
  }
  if (cmd == "creat") return result(syscall(SYS_creat, arg(2), 0644));
  // Opens a file, gives up its identity (ids, or capabilities), and opens it again: exits
  // with the second open's errno (100 when the first failed).
  if (cmd == "open-drop") {
    const long first = syscall(SYS_openat, AT_FDCWD, arg(3), O_RDONLY | O_CLOEXEC);
    if (first < 0) return 100;
    const std::string how = arg(2);
    if (how == "uid") {
      if (syscall(SYS_setresuid, 65534, 65534, 65534) != 0) return 101;
    } else {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[2] = {};
      if (syscall(SYS_capset, &header, none) != 0) return 101;
    }
    if (argc > 4 && std::string(arg(4)) == "chmod") {
      return result(syscall(SYS_fchmodat, AT_FDCWD, arg(3), 0644, 0));
    }
    return result(syscall(SYS_openat, AT_FDCWD, arg(3), O_RDONLY | O_CLOEXEC));
  }
  // quiet-child PIDFILE MARKER: after 50 ms, forks a child that exits at once (no call of its
  // own), reaps it, writes its pid to PIDFILE, waits 300 ms and opens MARKER.
  if (cmd == "quiet-child") {
    usleep(50'000);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0 || waitpid(child, nullptr, 0) != child) return 100;
    const std::string text = std::to_string(child);
    const int out = open(arg(2), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return 100;
    }
    close(out);
    usleep(300'000);
    return result(syscall(SYS_openat, AT_FDCWD, arg(3), O_RDONLY | O_CLOEXEC));
  }
  // thread-id-reused FILE open|mkdir|chmod|fchmod|list: a thread opens FILE and ends; a new
  // process of another user (nobody), given the thread's id, makes its first call of all: opens
  // FILE, makes a directory FILE.d, changes FILE's mode by its path or through a descriptor
  // opened before, or lists the directory FILE so opened. Exits with 0 when that was refused
  // (EACCES, EPERM; a listing: when it listed), 1 when it succeeded, 2 on another failure; 77
  // when other processes kept taking the id first.
  if (cmd == "thread-id-reused") {
    const std::string what = arg(3);
    pid_t tid = 0;
    std::thread([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      close(static_cast<int>(syscall(SYS_openat, AT_FDCWD, arg(2), O_RDONLY | O_CLOEXEC)));
    }).join();
    const std::string made = std::string(arg(2)) + ".d";
    int down[2], up[2];
    if (tid <= 1 || pipe(down) != 0 || pipe(up) != 0) return 100;
    const pid_t forker = fork();
    if (forker == 0) {
      close(down[1]);
      close(up[0]);
      if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
          syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        _exit(101);
      }
      const int held = what == "list"     ? open(arg(2), O_RDONLY | O_DIRECTORY)
                       : what == "fchmod" ? open(arg(2), O_RDONLY)
                                          : -1;
      char byte;
      while (read(down[0], &byte, 1) == 1) {
        const pid_t child = fork();
        if (child == 0 && what == "list") {
          // The description is shared with the children before: from its start again (not a
          // call the daemon hears).
          char entries[4096];
          if (lseek(held, 0, SEEK_SET) != 0) _exit(2);
          _exit(syscall(SYS_getdents64, held, entries, sizeof entries) > 0 ? 0 : 2);
        }
        if (child == 0) {
          const long rc = what == "mkdir"    ? syscall(SYS_mkdirat, AT_FDCWD, made.c_str(), 0755)
                          : what == "chmod"  ? syscall(SYS_fchmodat, AT_FDCWD, arg(2), 0644)
                          : what == "fchmod" ? syscall(SYS_fchmod, held, 0644)
                                             : syscall(SYS_openat, AT_FDCWD, arg(2), O_RDONLY);
          _exit(rc >= 0 ? 1 : errno == EACCES || errno == EPERM ? 0 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int report[2] = {child, WIFEXITED(status) ? WEXITSTATUS(status) : 3};
        if (write(up[1], report, sizeof report) != sizeof report) _exit(102);
      }
      _exit(0);
    }
    int outcome = 77;
    for (int attempt = 0; attempt < 100 && outcome == 77; ++attempt) {
      std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
      if (!last) break;
      std::fprintf(last, "%d", tid - 1);
      std::fclose(last);
      int report[2];
      if (write(down[1], "g", 1) != 1 || read(up[0], report, sizeof report) != sizeof report) {
        outcome = 103;
      } else if (report[0] == tid) {
        outcome = report[1];
      }
    }
    close(down[1]);
    waitpid(forker, nullptr, 0);
    return outcome;
  }
  // exec-drop FILE PROBE: keeps its capabilities past giving up root, opens FILE with them, then
  // execs PROBE to open it again: the exec of an ordinary user's program drops them.
  if (cmd == "exec-drop") {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return 100;
    if (syscall(SYS_setresuid, 65534, 65534, 65534) != 0) return 101;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) return 102;
    caps[0].effective = caps[0].permitted;
    caps[1].effective = caps[1].permitted;
    if (syscall(SYS_capset, &header, caps) != 0) return 103;
    if (syscall(SYS_openat, AT_FDCWD, arg(2), O_RDONLY | O_CLOEXEC) < 0) return 104;
    execl(arg(3), arg(3), "open", arg(2), "r", static_cast<char*>(nullptr));
    return 105;
  }
  // A call, then a new umask, then a creation with mode 0666.
  if (cmd == "umask-creat") {
    close(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY)));
    umask(static_cast<mode_t>(std::strtol(arg(2), nullptr, 8)));
    return result(syscall(SYS_creat, arg(3), 0666));
  }
  // A file made, then the umask set by another thread ("thread") or by another process sharing
  // it (clone with CLONE_FS, "process"), which then makes another call, or none ("quiet"), and
  // lets this one go on: a second file made. Modes 0666; arg(3) and arg(4) the files.
  if (cmd == "umask-elsewhere") {
    if (syscall(SYS_creat, arg(3), 0666) < 0) return 100;
    return changedElsewhere(
        arg(2), argc > 5 && std::string(arg(5)) == "quiet", [] { syscall(SYS_umask, 077); },
        [&] { return result(syscall(SYS_creat, arg(4), 0666)); });
  }
  // A relative open in arg(2), then the working directory moved to arg(3) elsewhere (as for
  // umask-elsewhere, arg(5) and arg(6)), then the same relative open, whose content is printed.
  if (cmd == "cwd-elsewhere") {
    if (syscall(SYS_chdir, arg(2)) != 0) return 100;
    const long first = syscall(SYS_openat, AT_FDCWD, arg(4), O_RDONLY);
    if (first < 0) return 101;
    close(static_cast<int>(first));
    return changedElsewhere(
        arg(5), argc > 6 && std::string(arg(6)) == "quiet", [&] { syscall(SYS_chdir, arg(3)); },
        [&] {
          const long fd = syscall(SYS_openat, AT_FDCWD, arg(4), O_RDONLY);
          if (fd >= 0) {
            char text[64];
            const ssize_t n = read(static_cast<int>(fd), text, sizeof text);
            if (n > 0) std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
          }
          return result(fd);
        });
  }
  // A relative open in arg(2), then out of it: arg(3) made to say so, and a pause of arg(4) ms.
  if (cmd == "cwd-leave") {
    if (syscall(SYS_chdir, arg(2)) != 0) return 100;
    const long fd = syscall(SYS_openat, AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 101;
    close(static_cast<int>(fd));
    if (syscall(SYS_chdir, "/") != 0) return 102;
    const long made = syscall(SYS_creat, arg(3), 0644);
    if (made < 0) return 103;
    close(static_cast<int>(made));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(4))));
    return 0;
  }
  if (cmd == "mkdir") {
    return result(form == "legacy" ? syscall(SYS_mkdir, arg(2), 0755)
                                   : syscall(SYS_mkdirat, AT_FDCWD, arg(2), 0755));
  }
  if (cmd == "mknod") {
    std::string type = arg(3);
    mode_t mode = type == "chr" ? S_IFCHR : type == "blk" ? S_IFBLK : S_IFIFO;
    return result(syscall(SYS_mknodat, AT_FDCWD, arg(2), mode | 0600, makedev(1, 3)));
  }
  if (cmd == "symlink") {
    return result(form == "at" ? syscall(SYS_symlinkat, arg(2), AT_FDCWD, arg(3))
                               : syscall(SYS_symlink, arg(2), arg(3)));
  }
  if (cmd == "unlink") {
    if (form == "legacy") return result(syscall(SYS_unlink, arg(2)));
    return result(syscall(SYS_unlinkat, AT_FDCWD, arg(2), form == "dir" ? AT_REMOVEDIR : 0));
  }
  if (cmd == "rmdir") return result(syscall(SYS_rmdir, arg(2)));
  if (cmd == "rename") {
    if (form == "legacy") return result(syscall(SYS_rename, arg(2), arg(3)));
    if (form == "exchange") {
      return result(syscall(SYS_renameat2, AT_FDCWD, arg(2), AT_FDCWD, arg(3), RENAME_EXCHANGE));
    }
    return result(syscall(SYS_renameat, AT_FDCWD, arg(2), AT_FDCWD, arg(3)));
  }
  if (cmd == "link") {
    return result(form == "at" ? syscall(SYS_linkat, AT_FDCWD, arg(2), AT_FDCWD, arg(3), 0)
                               : syscall(SYS_link, arg(2), arg(3)));
  }
  if (cmd == "truncate") return result(syscall(SYS_truncate, arg(2), 0));
  if (cmd == "chmod") {
    return result(form == "at" ? syscall(SYS_fchmodat, AT_FDCWD, arg(2), 0600)
                               : syscall(SYS_chmod, arg(2), 0600));
  }
  if (cmd == "fchmod") {
    int fd = open(arg(2), O_RDONLY);
    if (fd < 0) return errno;
    return result(fchmod(fd, 0600));
  }
  // A call on a descriptor of the file, opened to read ("r") or as a path only ("path"), or on
  // a number that is not open ("closed").
  if (cmd == "fd-attr") {
    const std::string how = arg(3), op = arg(4);
    int fd = 999;
    if (how != "closed") fd = open(arg(2), how == "path" ? O_PATH : O_RDONLY);
    if (fd < 0) return 100;
    char buf[64];
    if (op == "chmod") return result(syscall(SYS_fchmod, fd, 0600));
    if (op == "chown") return result(syscall(SYS_fchown, fd, getuid(), getgid()));
    if (op == "utimes") return result(syscall(SYS_utimensat, fd, nullptr, nullptr, 0));
    if (op == "getxattr") return result(syscall(SYS_fgetxattr, fd, "user.none", buf, sizeof buf));
    return 101;
  }
  if (cmd == "chown") {
    return result(form == "at" ? syscall(SYS_fchownat, AT_FDCWD, arg(2), getuid(), getgid(), 0)
                               : syscall(SYS_chown, arg(2), getuid(), getgid()));
  }
  if (cmd == "utimes") {
    return result(form == "at" ? syscall(SYS_utimensat, AT_FDCWD, arg(2), nullptr, 0)
                               : syscall(SYS_utimes, arg(2), nullptr));
  }
  if (cmd == "setxattr") return result(setxattr(arg(2), arg(3), "v", 1, 0));
  if (cmd == "getxattr") {
    char buf[64];
    long n = getxattr(arg(2), arg(3), buf, sizeof buf);
    if (n < 0) return errno;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return 0;
  }
  if (cmd == "listxattr") {
    char buf[256];
    return result(listxattr(arg(2), buf, sizeof buf));
  }
  if (cmd == "removexattr") return result(removexattr(arg(2), arg(3)));
  if (cmd == "readdir") {
    int fd = open(arg(2), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    char buf[4096];
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) return errno;
    int count = 0;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + at);
      ++count;
      at += d->d_reclen;
    }
    std::printf("%d\n", count);
    return 0;
  }
  if (cmd == "readdir-all") {  // readdir-all <buffer size> <directory>...: every name, in order
    const auto size = static_cast<std::size_t>(std::atol(arg(2)));
    std::vector<char> buf(size);
    for (int i = 3; i < argc; ++i) {
      const int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      std::vector<std::string> names;
      for (long n; (n = syscall(SYS_getdents64, fd, buf.data(), buf.size())) != 0;) {
        if (n < 0) return errno;
        for (long at = 0; at < n;) {
          auto* d = reinterpret_cast<dirent64*>(buf.data() + at);
          names.emplace_back(d->d_name);
          at += d->d_reclen;
        }
      }
      close(fd);
      std::sort(names.begin(), names.end());
      for (const auto& name : names) std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  if (cmd == "list-rounds") {
    // list-rounds DIR ROUNDS: lists DIR from the start ROUNDS times, a few entries per call;
    // prints the calls made and the entries each round saw.
    int fd = open(arg(2), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    char buf[96];
    int calls = 0;
    std::string seen;
    for (int round = 0; round < std::atoi(arg(3)); ++round) {
      lseek(fd, 0, SEEK_SET);
      int count = 0;
      for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) != 0; ++calls) {
        if (n < 0) return errno;
        for (long at = 0; at < n; at += reinterpret_cast<dirent64*>(buf + at)->d_reclen) ++count;
      }
      ++calls;
      seen += " " + std::to_string(count);
    }
    std::printf("%d%s\n", calls, seen.c_str());
    return 0;
  }
  if (cmd == "exec") {
    execv(arg(2), argv + 2);
    return errno;
  }
  if (cmd == "execveat") {
    return result(syscall(SYS_execveat, AT_FDCWD, arg(2), argv + 2, environ, 0));
  }
  if (cmd == "execveat-in") {  // execveat(<directory fd>, <name>, <arguments>)
    const int d = open(arg(2), O_PATH | O_DIRECTORY);  // kept across the exec: a script reads it
    return result(syscall(SYS_execveat, d, arg(3), argv + 3, environ, 0));
  }
  if (cmd == "exec-no-arguments") return result(syscall(SYS_execve, arg(2), nullptr, environ));
  if (cmd == "kill") return result(kill(std::atoi(arg(2)), std::atoi(arg(3))));
  if (cmd == "tgkill") {
    const int pid = std::atoi(arg(2));
    return result(syscall(SYS_tgkill, pid, pid, std::atoi(arg(3))));
  }
  if (cmd == "set-mm") {  // prctl(PR_SET_MM, <what>, <value>)
    return result(syscall(SYS_prctl, PR_SET_MM, std::strtoul(arg(2), nullptr, 10),
                          std::strtoul(arg(3), nullptr, 10), 0, 0));
  }
  if (cmd == "getpriority")
    return result(syscall(SYS_getpriority, PRIO_PROCESS, std::atoi(arg(2))));
  if (cmd == "connect-unix" || cmd == "bind-unix") {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = unixAddress(arg(2));
    return result(cmd == "bind-unix" ? bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)
                                     : connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "bind-twice") {  // binds a second socket to the name the first holds
    sockaddr_un a = unixAddress(arg(2));
    socklen_t length = sizeof a;
    if (a.sun_path[0] == '@') {  // an abstract name
      a.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(arg(2)));
    }
    int first = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(first, reinterpret_cast<sockaddr*>(&a), length) != 0) return 100;
    int second = socket(AF_UNIX, SOCK_STREAM, 0);
    return result(bind(second, reinterpret_cast<sockaddr*>(&a), length));
  }
  if (cmd == "sendto-unix") {  // a datagram to a name nobody receives on
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = unixAddress(arg(2));
    if (form == "msg") {
      char byte = 'x';
      iovec v{&byte, 1};
      msghdr m{};
      m.msg_name = &a;
      m.msg_namelen = sizeof a;
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      return result(sendmsg(s, &m, 0));
    }
    return result(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "chown-root") return result(chown(arg(2), 0, 0));
  if (cmd == "ctty-write") {  // takes a terminal as its own, then writes to it as /dev/tty
    if (setsid() < 0) return 100;
    const int term = open(arg(2), O_RDWR | O_NOCTTY);
    if (term < 0 || ioctl(term, TIOCSCTTY, 0) != 0) return 101;
    const int tty = open("/dev/tty", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (tty < 0) return errno & 0xff;
    return write(tty, "via-tty\n", 8) == 8 ? 0 : 102;
  }
  if (cmd == "fifo-wait") {  // a reader waits for a writer, which then finds it at once
    std::atomic<bool> opened{false};
    std::thread reader([&] { opened = open(arg(2), O_RDONLY) >= 0; });
    usleep(200000);
    const bool early = opened;
    // A loaded machine may start the reader's wait late: a writer finds no reader (ENXIO) until
    // then, so it tries again for a while; past that, the reader is let go so nothing hangs.
    int writer = -1;
    for (int tries = 0; tries < 200 && writer < 0; ++tries) {
      writer = open(arg(2), O_WRONLY | O_NONBLOCK);
      if (writer < 0) usleep(50000);
    }
    if (writer < 0) open(arg(2), O_RDWR | O_NONBLOCK);
    reader.join();
    std::printf("%s %s %s\n", early ? "early" : "waited", writer >= 0 ? "writer" : "no-writer",
                opened ? "opened" : "failed");
    return 0;
  }
  if (cmd == "fifo-stall") {  // many threads wait in opens; another call must still be answered
    alarm(20);
    const int n = std::atoi(arg(4));
    std::vector<std::thread> readers;
    for (int k = 0; k < n; ++k) readers.emplace_back([&] { close(open(arg(2), O_RDONLY)); });
    usleep(300000);
    const auto before = std::chrono::steady_clock::now();
    const int fd = open(arg(3), O_RDONLY);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    std::printf("%lld\n", static_cast<long long>(took.count()));
    std::fflush(stdout);
    const int writer = open(arg(2), O_WRONLY | O_NONBLOCK);  // lets the readers go
    for (auto& r : readers) r.join();
    return fd >= 0 && writer >= 0 ? 0 : 1;
  }
  if (cmd == "fifo-abandon") {  // a thread waits in an open while the process exits
    std::thread([&] { open(arg(2), O_RDONLY); }).detach();
    usleep(200000);
    _exit(0);
  }
  if (cmd == "fchmodat-nofollow")
    return result(fchmodat(AT_FDCWD, arg(2), 0600, AT_SYMLINK_NOFOLLOW));
  if (cmd == "connect-unix-wait") {  // connects, then waits for the server to close
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = unixAddress(arg(2));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno & 0xff;
    char byte;
    while (read(s, &byte, 1) > 0) {
    }
    return 0;
  }
  if (cmd == "socket") {  // socket FAMILY TYPE PROTOCOL, in numbers
    return result(socket(std::atoi(arg(2)), std::atoi(arg(3)), std::atoi(arg(4))));
  }
  if (cmd == "netlink-route") {
    // netlink-route get|set: a dump of the links, or a change of the loopback link that changes
    // nothing (ifi_change 0), which the kernel still checks for the right to administer; exits
    // with the kernel's answer.
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return errno & 0xff;
    struct {
      nlmsghdr header;
      ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = std::string(arg(2)) == "set" ? RTM_SETLINK : RTM_GETLINK;
    request.header.nlmsg_flags =
        NLM_F_REQUEST | NLM_F_ACK | (request.header.nlmsg_type == RTM_GETLINK ? NLM_F_DUMP : 0);
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = request.header.nlmsg_type == RTM_SETLINK ? 1 : 0;
    if (send(s, &request, sizeof request, 0) < 0) return errno & 0xff;
    char buffer[16384];
    while (true) {
      ssize_t got = recv(s, buffer, sizeof buffer, 0);
      if (got <= 0) return 100;
      auto n = static_cast<unsigned>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error & 0xff;
        }
      }
    }
  }
  if (cmd == "sendto-fd") {  // sendto-fd FD PORT: one datagram on a socket the probe holds
    sockaddr_in a = loopback(std::atoi(arg(3)));
    return result(sendto(std::atoi(arg(2)), "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "connect-abstract" || cmd == "bind-abstract") {  // an abstract unix name
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t n = std::min(std::strlen(arg(2)), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path + 1, arg(2), n);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return result(cmd == "bind-abstract" ? bind(s, reinterpret_cast<sockaddr*>(&a), len)
                                         : connect(s, reinterpret_cast<sockaddr*>(&a), len));
  }
  if (cmd == "bind-name") {  // bind-name DIR NAME: binds NAME from DIR, prints the bound name
    if (chdir(arg(2)) != 0) return errno & 0xff;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = unixAddress(arg(3));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno & 0xff;
    sockaddr_un got{};
    socklen_t len = sizeof got;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) return errno & 0xff;
    std::printf("%s\n", got.sun_path);
    return 0;
  }
  if (cmd == "sendto-unix") {  // one datagram to a unix path
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = unixAddress(arg(2));
    return result(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "accept-tcp") {
    // accept-tcp PORTFILE [nonblock]: listens on the loopback interface, writes its port to
    // PORTFILE, accepts one connection and prints the peer's port.
    const int s = loopbackListener(arg(2), 0, 8);
    if (s < 0) return errno & 0xff;
    socklen_t len = 0;
    const std::string mode = arg(3);
    const bool nonblocking = mode == "nonblock";
    if (nonblocking) fcntl(s, F_SETFL, O_NONBLOCK);
    // A handled signal while it waits: "interrupt" fails the accept with EINTR; "restart" (the
    // handler's SA_RESTART) goes on waiting, and the handler has run once.
    static std::atomic<int> handled{0};
    if (mode == "interrupt" || mode == "restart") {
      struct sigaction action {};
      action.sa_handler = [](int) { ++handled; };
      action.sa_flags = mode == "restart" ? SA_RESTART : 0;
      sigaction(SIGALRM, &action, nullptr);
      alarm(1);
    }
    sockaddr_in peer{};
    int c;
    while (true) {
      len = sizeof peer;
      c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c >= 0 || !nonblocking || errno != EAGAIN) break;
      pollfd p{s, POLLIN, 0};
      poll(&p, 1, -1);
    }
    if (c < 0) return errno & 0xff;
    if (len != sizeof peer || (fcntl(c, F_GETFD) & FD_CLOEXEC) == 0) return 101;
    if (mode == "restart" && handled != 1) return 102;
    std::printf("%d\n", ntohs(peer.sin_port));
    return 0;
  }
  if (cmd == "accept-once") {
    // accept-once PORTFILE: listens on the loopback interface, writes its port to PORTFILE, waits
    // for a first connection, then makes one non-blocking accept and prints how it ended; killed
    // by its alarm after 20 s.
    alarm(20);
    const int s = loopbackListener(arg(2), SOCK_NONBLOCK, 1024);
    if (s < 0) return errno & 0xff;
    pollfd p{s, POLLIN, 0};
    poll(&p, 1, -1);
    const long c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    std::printf("%s\n", errnoText(c).c_str());
    return 0;
  }
  if (cmd == "connect-tcp") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(std::atoi(arg(2)));
    return result(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "peer-cred") {  // peer-cred PATH: the user and group a unix peer reads of its caller
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = unixAddress(arg(2));
    if (bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(server, 1) != 0) {
      return result(-1);
    }
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return result(-1);
    int peer = accept(server, nullptr, nullptr);
    ucred who{};
    socklen_t length = sizeof who;
    if (peer < 0 || getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &length) != 0) {
      return result(-1);
    }
    std::printf("%u %u\n", who.uid, who.gid);
    return 0;
  }
  if (cmd == "inet") {  // inet HOW ADDRESS PORT: one call to an IPv4 address
    const std::string how = arg(2);
    sockaddr_in a = loopback(std::atoi(arg(4)));
    if (inet_pton(AF_INET, arg(3), &a.sin_addr) != 1) return 100;
    const auto* to = reinterpret_cast<sockaddr*>(&a);
    if (how == "connect" || how == "connect-nonblock") {
      int s = socket(AF_INET, SOCK_STREAM | (how == "connect" ? 0 : SOCK_NONBLOCK), 0);
      const int rc = connect(s, to, sizeof a);
      return rc < 0 && errno == EINPROGRESS ? 0 : result(rc);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (how == "sendto") return result(sendto(s, "x", 1, 0, to, sizeof a));
    if (how == "sendmmsg") {
      iovec data{const_cast<char*>("x"), 1};
      mmsghdr messages[2]{};
      for (auto& m : messages) {
        m.msg_hdr.msg_name = &a;
        m.msg_hdr.msg_namelen = sizeof a;
        m.msg_hdr.msg_iov = &data;
        m.msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(s, messages, 2, 0);
      return sent < 0 ? result(sent) : sent == 2 ? 0 : 101;
    }
    return 100;
  }
  if (cmd == "thread-signals") {
    // A thread cancelled, then an identity set while another thread runs: the C library signals
    // its threads for both, and acts only on signals the kernel says came from the process.
    alarm(20);
    pthread_t waiting;
    pthread_create(
        &waiting, nullptr,
        +[](void*) -> void* {
          for (;;) pause();
        },
        nullptr);
    void* ended = nullptr;
    if (pthread_cancel(waiting) != 0 || pthread_join(waiting, &ended) != 0) return 101;
    if (ended != PTHREAD_CANCELED) return 102;
    std::thread running([] { usleep(500000); });
    const int rc = setegid(getegid());
    running.join();
    if (rc != 0) return errno & 0xff;
    std::printf("cancelled, identity set\n");
    return 0;
  }
  if (cmd == "bind-inet") {
    // bind-inet ADDRESS PORT udp|tcp [freebind|twice|unspec]: binds an IP socket (IPv4 or IPv6
    // by the address; unspec: an IPv4 address given as AF_UNSPEC, which the kernel takes for
    // 0.0.0.0), and prints the address and port the socket holds then.
    sockaddr_storage a{};
    socklen_t len = 0;
    const int port = std::atoi(arg(3));
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, arg(2), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *in;
    } else if (inet_pton(AF_INET6, arg(2), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *in6;
    } else {
      return 100;
    }
    const bool v4 = a.ss_family == AF_INET;
    const int s = socket(a.ss_family, std::string(arg(4)) == "tcp" ? SOCK_STREAM : SOCK_DGRAM, 0);
    const std::string option = arg(5);
    const int one = 1;
    if (option == "freebind" &&
        setsockopt(s, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_FREEBIND : IPV6_FREEBIND, &one, sizeof one)) {
      return 101;
    }
    if (option == "unspec") a.ss_family = AF_UNSPEC;
    const auto* to = reinterpret_cast<sockaddr*>(&a);
    if (bind(s, to, len) != 0) return errno & 0xff;
    if (option == "twice" && bind(s, to, len) != 0) return errno & 0xff;
    sockaddr_storage got{};
    socklen_t gotLength = sizeof got;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &gotLength) != 0) return errno & 0xff;
    char text[INET6_ADDRSTRLEN] = {};
    const auto* gotIn = reinterpret_cast<const sockaddr_in*>(&got);
    const auto* gotIn6 = reinterpret_cast<const sockaddr_in6*>(&got);
    inet_ntop(got.ss_family, v4 ? static_cast<const void*>(&gotIn->sin_addr) : &gotIn6->sin6_addr,
              text, sizeof text);
    std::printf("%s %d\n", text, ntohs(v4 ? gotIn->sin_port : gotIn6->sin6_port));
    return 0;
  }
  if (cmd == "stream") return streamCase(arg(2));  // stream CASE: sends on a unix socket pair
  if (cmd == "sendto-udp") {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(std::atoi(arg(2)));
    return result(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  if (cmd == "mount") {
    return result(form == "remount" ? mount(nullptr, arg(2), nullptr, MS_REMOUNT, nullptr)
                                    : mount("none", arg(2), "tmpfs", 0, nullptr));
  }
  if (cmd == "finit-module") return result(syscall(SYS_finit_module, -1, "", 0));
  if (cmd == "chroot") return result(chroot(arg(2)));
  if (cmd == "settime") {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return result(settimeofday(&tv, nullptr));
  }
  if (cmd == "adjtime-read") {
    timex tx{};
    return result(adjtimex(&tx));
  }
  if (cmd == "ptrace") return result(ptrace(PTRACE_ATTACH, std::atoi(arg(2)), nullptr, nullptr));
  if (cmd == "vmread") {
    char local[8], remote[8] = {};
    iovec l{local, sizeof local}, r{remote, sizeof remote};
    return result(process_vm_readv(std::atoi(arg(2)), &l, 1, &r, 1, 0));
  }
  if (cmd == "io-uring") {
    io_uring_params p{};
    return result(syscall(SYS_io_uring_setup, 4, &p));
  }
  if (cmd == "userfaultfd") return result(syscall(SYS_userfaultfd, 0));
  if (cmd == "int80") {
    long ret;
    // getpid through the 32-bit entry: the filter kills a process that uses a foreign ABI.
    asm volatile("int $0x80" : "=a"(ret) : "a"(20) : "memory");
    return ret > 0 ? 0 : 1;
  }
  if (cmd == "thread-open") {
    int rc = 0;
    std::thread t([&] { rc = result(open(arg(2), O_RDONLY)); });
    t.join();
    return rc;
  }
  if (cmd == "thread-as-nobody-open") {
    // A thread opens the file as root, takes nobody's identity by itself (raw calls change only
    // the calling thread), opens it twice more; then the main thread, still root, opens it.
    auto openClose = [](const char* path) {
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      const int rc = result(fd);
      if (fd >= 0) close(fd);
      return rc;
    };
    int rc = 0;
    std::thread t([&] {
      const int asRoot = openClose(arg(2));
      if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        rc = 99;
        return;
      }
      const int first = openClose(arg(2));
      const int second = openClose(arg(2));
      rc = first != second ? 98 : asRoot != 0 ? 97 : first;
    });
    t.join();
    if (rc != 0 && rc < 97 && openClose(arg(2)) != 0) return 96;
    return rc;
  }
  if (cmd == "threads-open") {  // <n> threads open the file at once, each a few times
    const int n = std::atoi(arg(2));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 3; ++k) {
          const int fd = open(arg(3), O_RDONLY | O_CLOEXEC);
          if (fd < 0) failed = errno;
          if (fd >= 0) close(fd);
        }
      });
    }
    for (auto& t : threads) t.join();
    return failed.load();
  }
  // A thread with a descriptor table of its own: it opens a name in a directory it opened
  // there, lists such a directory, or connects a socket it made there (each numbered past the
  // descriptors the process held, so the number is the thread's alone).
  if (cmd == "thread-own-table-openat") {
    return inThreadWithOwnTable([&] {
      const int dir = open(arg(2), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return 98;
      const int fd = openat(dir, arg(3), O_RDONLY | O_CLOEXEC);
      const int rc = result(fd);
      if (fd >= 0) close(fd);
      close(dir);
      return rc;
    });
  }
  if (cmd == "thread-own-table-getdents") {
    return inThreadWithOwnTable([&] {
      const int dir = fcntl(open(arg(2), O_RDONLY | O_DIRECTORY | O_CLOEXEC), F_DUPFD_CLOEXEC, 100);
      char entries[4096];
      const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
      return n > 0 ? 0 : n == 0 ? 98 : result(n);
    });
  }
  if (cmd == "thread-own-table-connect") {
    return inThreadWithOwnTable([&] {
      const int fd = fcntl(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), F_DUPFD_CLOEXEC, 100);
      sockaddr_un a = unixAddress(arg(2));
      return result(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    });
  }
  if (cmd == "grandchild-open") {  // a child whose own child opens the file
    pid_t child = fork();
    if (child == 0) {
      pid_t grandchild = fork();
      if (grandchild == 0) {
        int rc = result(open(arg(2), O_RDONLY));
        // Outlive the source's reading of the fork events: a process already gone by then
        // cannot be followed (its start time, and so its token, is lost).
        usleep(300000);
        _exit(rc);
      }
      int status = 0;
      waitpid(grandchild, &status, 0);
      _exit(WEXITSTATUS(status));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WEXITSTATUS(status);
  }
  if (cmd == "linger") {  // leaves a child that outlives this process by seconds
    pid_t child = fork();
    if (child == 0) {
      setsid();
      close(1);  // the command's output ends with the command
      sleep(static_cast<unsigned>(std::atoi(arg(2))));
      _exit(result(open(arg(3), O_RDONLY)));
    }
    return 0;
  }
  if (cmd == "exit-later") {
    usleep(200'000);
    return 42;
  }
  if (cmd == "race-open") return raceOpen(arg(2), arg(3), std::atoi(arg(4)));
  if (cmd == "race-open-directory") {
    return raceOpen(arg(2), arg(3), std::atoi(arg(4)), O_RDONLY | O_DIRECTORY);
  }
  if (cmd == "race-exec") return raceExec(arg(2), arg(3), std::atoi(arg(4)));
  if (cmd == "race-exec-arguments") {
    return raceExecArguments(arg(2), std::atoi(arg(3)));
  }
  if (cmd == "ran-no") return 42;
  if (cmd == "ran-ok") return 0;
  if (cmd == "race-getdents") return raceGetdents(arg(2), arg(3), arg(4), std::atoi(arg(5)));
  if (cmd == "race-symlink") {
    return raceSymlink(arg(2), arg(3), arg(4), arg(5), std::atoi(arg(6)));
  }
  if (cmd == "race-bind") return raceBind(arg(2), arg(3), arg(4), std::atoi(arg(5)));
  if (cmd == "race-connect")
    return raceConnect(std::atoi(arg(2)), std::atoi(arg(3)), std::atoi(arg(4)));
  if (cmd == "race-unlink") return raceMutation(false, arg(2), arg(3), std::atoi(arg(4)));
  if (cmd == "race-rename") return raceMutation(true, arg(2), arg(3), std::atoi(arg(4)));
  return 100;
}
