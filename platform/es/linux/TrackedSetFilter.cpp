#include "es/linux/TrackedSetFilter.h"

#include <errno.h>
#include <linux/bpf.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tarn::platform {
namespace {

long bpfCall(int cmd, bpf_attr& attr) {
  return syscall(SYS_bpf, cmd, &attr, sizeof attr);
}

bool store(int map, std::uint32_t key, std::uint32_t value) noexcept {
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  attr.flags = BPF_ANY;
  return bpfCall(BPF_MAP_UPDATE_ELEM, attr) == 0;
}

// Every pid the machine gives is below pid_max; past this bound the set may fill, and the
// filter then lets everything through. A set without preallocation costs its buckets alone.
constexpr std::uint32_t kMaxCapacity = 1u << 16;

std::uint32_t defaultCapacity() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t pidMax = 0;
  if (!(in >> pidMax) || pidMax == 0 || pidMax > kMaxCapacity) return kMaxCapacity;
  return static_cast<std::uint32_t>(pidMax);
}

UniqueFd createMap(bpf_map_type type, std::uint32_t entries, std::uint32_t flags) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = sizeof(std::uint32_t);
  attr.value_size = sizeof(std::uint32_t);
  attr.max_entries = entries;
  attr.map_flags = flags;
  return UniqueFd(static_cast<int>(bpfCall(BPF_MAP_CREATE, attr)));
}

// A small assembler for the filter: instructions, and jumps to named places patched at the end.
class Program {
 public:
  void add(bpf_insn i) { code_.push_back(i); }
  void op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
          std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    add(i);
  }
  void movReg(std::uint8_t dst, std::uint8_t src) { op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void movImm(std::uint8_t dst, std::int32_t imm) { op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void addImm(std::uint8_t dst, std::int32_t imm) { op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  void loadWord(std::uint8_t dst, std::uint8_t src, std::int16_t off) {
    op(BPF_LDX | BPF_MEM | BPF_W, dst, src, off, 0);
  }
  void storeWord(std::uint8_t dst, std::int16_t off, std::int32_t imm) {
    op(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm);
  }
  void call(std::int32_t helper) { op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  void exit() { op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
  void loadMap(std::uint8_t dst, int fd) {
    op(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
    op(0, 0, 0, 0, 0);
  }
  // Jumps to `label` when `dst op imm` (or, with `reg`, `dst op src`) holds; `op` BPF_JA always.
  void jumpImm(std::uint8_t jop, std::uint8_t dst, std::int32_t imm, const std::string& label) {
    fixups_.emplace_back(code_.size(), label);
    op(BPF_JMP | jop | BPF_K, dst, 0, 0, imm);
  }
  void jumpReg(std::uint8_t jop, std::uint8_t dst, std::uint8_t src, const std::string& label) {
    fixups_.emplace_back(code_.size(), label);
    op(BPF_JMP | jop | BPF_X, dst, src, 0, 0);
  }
  void jump(const std::string& label) { jumpImm(BPF_JA, 0, 0, label); }
  void place(const std::string& label) { labels_[label] = code_.size(); }

  std::vector<bpf_insn> finish() {
    for (const auto& [at, label] : fixups_) {
      code_[at].off = static_cast<std::int16_t>(static_cast<long>(labels_.at(label)) -
                                                static_cast<long>(at) - 1);
    }
    return code_;
  }

 private:
  std::vector<bpf_insn> code_;
  std::vector<std::pair<std::size_t, std::string>> fixups_;
  std::map<std::string, std::size_t> labels_;
};

// Where a report's fields lie in the datagram: netlink header, connector header, the event.
constexpr int kEvent = NLMSG_HDRLEN + static_cast<int>(sizeof(cn_msg));
constexpr int kWhat = kEvent + static_cast<int>(offsetof(proc_event, what));
constexpr int kData = kEvent + static_cast<int>(offsetof(proc_event, event_data));
static_assert(kData - kWhat == 16, "the event's head is read in one piece with its data");

std::vector<bpf_insn> filterCode(int pids, int passAll) {
  // The stack: the report's head and data (32 bytes) at -32, a key at -36, a value at -40.
  constexpr std::int16_t kHead = -32, kKey = -36, kValue = -40;
  // Within the data: fork's parent_tgid, child_pid, child_tgid; exec's process_tgid.
  constexpr auto at = [](std::size_t field) {
    return static_cast<std::int16_t>(kHead + 16 + static_cast<int>(field) -
                                     static_cast<int>(offsetof(proc_event, event_data)));
  };
  constexpr std::int16_t kForkParent = at(offsetof(proc_event, event_data.fork.parent_tgid));
  constexpr std::int16_t kForkChildPid = at(offsetof(proc_event, event_data.fork.child_pid));
  constexpr std::int16_t kForkChild = at(offsetof(proc_event, event_data.fork.child_tgid));
  constexpr std::int16_t kExecProcess = at(offsetof(proc_event, event_data.exec.process_tgid));

  Program p;
  // r0: the value `map` holds under the key at `key` on the stack, or null.
  const auto lookup = [&p](int map, std::int16_t key) {
    p.loadMap(BPF_REG_1, map);
    p.movReg(BPF_REG_2, BPF_REG_10);
    p.addImm(BPF_REG_2, key);
    p.call(BPF_FUNC_map_lookup_elem);
  };
  // r0: 0 once `map` holds the value at `value` under the key at `key`.
  const auto update = [&p](int map, std::int16_t key, std::int16_t value) {
    p.loadMap(BPF_REG_1, map);
    p.movReg(BPF_REG_2, BPF_REG_10);
    p.addImm(BPF_REG_2, key);
    p.movReg(BPF_REG_3, BPF_REG_10);
    p.addImm(BPF_REG_3, value);
    p.movImm(BPF_REG_4, BPF_ANY);
    p.call(BPF_FUNC_map_update_elem);
  };

  // r1 holds the datagram on entry.
  p.movImm(BPF_REG_2, kWhat);
  p.movReg(BPF_REG_3, BPF_REG_10);
  p.addImm(BPF_REG_3, kHead);
  p.movImm(BPF_REG_4, 32);
  p.call(BPF_FUNC_skb_load_bytes);
  p.jumpImm(BPF_JNE, BPF_REG_0, 0, "pass");  // not a report: the reader sorts it out

  p.storeWord(BPF_REG_10, kKey, 0);
  lookup(passAll, kKey);
  p.jumpImm(BPF_JEQ, BPF_REG_0, 0, "pass");
  p.loadWord(BPF_REG_1, BPF_REG_0, 0);
  p.jumpImm(BPF_JNE, BPF_REG_1, 0, "pass");

  p.loadWord(BPF_REG_1, BPF_REG_10, kHead);
  p.jumpImm(BPF_JEQ, BPF_REG_1, proc_event::PROC_EVENT_FORK, "fork");
  p.jumpImm(BPF_JEQ, BPF_REG_1, proc_event::PROC_EVENT_EXEC, "exec");
  p.jump("pass");

  p.place("exec");
  lookup(pids, kExecProcess);
  p.jumpImm(BPF_JEQ, BPF_REG_0, 0, "drop");
  p.jump("pass");

  p.place("fork");
  p.loadWord(BPF_REG_1, BPF_REG_10, kForkChildPid);
  p.loadWord(BPF_REG_2, BPF_REG_10, kForkChild);
  p.jumpReg(BPF_JNE, BPF_REG_1, BPF_REG_2, "drop");  // a new thread
  lookup(pids, kForkParent);
  p.jumpImm(BPF_JEQ, BPF_REG_0, 0, "drop");
  p.storeWord(BPF_REG_10, kValue, 1);
  update(pids, kForkChild, kValue);
  p.jumpImm(BPF_JEQ, BPF_REG_0, 0, "pass");
  // The set is full: let everything through from now on.
  p.storeWord(BPF_REG_10, kKey, 0);
  update(passAll, kKey, kValue);

  p.place("pass");
  p.op(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1);  // the whole datagram
  p.exit();
  p.place("drop");
  p.movImm(BPF_REG_0, 0);
  p.exit();
  return p.finish();
}

}  // namespace

tl::expected<TrackedSetFilter, int> TrackedSetFilter::attach(int socket, std::uint32_t capacity) {
  UniqueFd pids = createMap(BPF_MAP_TYPE_HASH, capacity ? capacity : defaultCapacity(),
                            BPF_F_NO_PREALLOC);
  if (!pids) return tl::unexpected(errno);
  UniqueFd passAll = createMap(BPF_MAP_TYPE_ARRAY, 1, 0);
  if (!passAll) return tl::unexpected(errno);
  const auto code = filterCode(pids.get(), passAll.get());
  static const char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uint64_t>(code.data());
  attr.insn_cnt = static_cast<std::uint32_t>(code.size());
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  UniqueFd program(static_cast<int>(bpfCall(BPF_PROG_LOAD, attr)));
  if (!program) return tl::unexpected(errno);
  const int fd = program.get();
  if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) != 0) {
    return tl::unexpected(errno);
  }
  return TrackedSetFilter(std::move(pids), std::move(passAll), std::move(program));
}

bool TrackedSetFilter::add(pid_t pid) noexcept {
  std::lock_guard lock(*changes_);
  if (store(pids_.get(), static_cast<std::uint32_t>(pid), 1)) return true;
  passEverything();
  return false;
}

void TrackedSetFilter::passEverything() noexcept { store(passAll_.get(), 0, 1); }

bool TrackedSetFilter::passesAll() const noexcept {
  const std::uint32_t key = 0;
  std::uint32_t value = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(passAll_.get());
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  // Unreadable: taken for letting everything through, as the filter fails.
  return bpfCall(BPF_MAP_LOOKUP_ELEM, attr) != 0 || value != 0;
}

namespace {

// The keys of the set as they stand; the set may change while it is walked.
std::vector<std::uint32_t> keysOf(int map) {
  std::vector<std::uint32_t> keys;
  std::uint32_t key = 0, next = 0;
  bool first = true;
  // A walk that a deletion sends back to the start could see keys twice: bounded.
  for (std::uint32_t steps = 0; steps < 2 * kMaxCapacity; ++steps) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map);
    attr.key = first ? 0 : reinterpret_cast<std::uint64_t>(&key);
    attr.next_key = reinterpret_cast<std::uint64_t>(&next);
    if (bpfCall(BPF_MAP_GET_NEXT_KEY, attr) != 0) break;
    keys.push_back(next);
    key = next;
    first = false;
  }
  return keys;
}

}  // namespace

std::size_t TrackedSetFilter::size() const { return keysOf(pids_.get()).size(); }

std::size_t TrackedSetFilter::sweep(const std::function<bool(pid_t)>& followed) {
  std::size_t removed = 0;
  for (const std::uint32_t key : keysOf(pids_.get())) {
    const auto pid = static_cast<pid_t>(key);
    if (pid > 0 && followed(pid)) continue;
    std::lock_guard lock(*changes_);
    // A pid that names a process (a zombie too) may be a child not followed yet.
    if (pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH)) continue;
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(pids_.get());
    attr.key = reinterpret_cast<std::uint64_t>(&key);
    if (bpfCall(BPF_MAP_DELETE_ELEM, attr) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarn::platform
