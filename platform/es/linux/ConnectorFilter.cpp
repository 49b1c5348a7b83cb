/*
 * Builds a small eBPF program and attaches it to a socket, so that the kernel passes on just the
 * fork and exec reports of followed processes. The program and the methods share two maps: the set
 * of followed pids, and a single flag that makes everything pass. Follow adds a process and forget
 * removes it, while the program adds the children of followed processes by itself, before their
 * own reports arrive. When a pid finds no room the flag goes up and is not lowered here: the
 * reader then gets too much rather than too little.
 */
#include "es/linux/ConnectorFilter.h"

#include <errno.h>
#include <linux/bpf.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::platform {
namespace {

long bpfCall(int command, bpf_attr& attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

UniqueFd createMap(std::uint32_t type, std::uint32_t entries, std::uint32_t flags) {
  bpf_attr attr{};
  attr.map_type = type;
  // Keys and values are 4 bytes in both maps. The program hands over pointers to 4-byte stack
  // slots, so these sizes must change together.
  attr.key_size = sizeof(std::uint32_t);
  attr.value_size = sizeof(std::uint32_t);
  attr.max_entries = entries;
  attr.map_flags = flags;
  return UniqueFd(static_cast<int>(bpfCall(BPF_MAP_CREATE, attr)));
}

bool updateMap(int map, std::uint32_t key, std::uint32_t value) {
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  // Adds the key or overwrites it, so following a process twice succeeds.
  attr.flags = BPF_ANY;
  return bpfCall(BPF_MAP_UPDATE_ELEM, attr) == 0;
}

// A few eBPF instructions with forward jumps to labels.
class Program {
 public:
  // The last enumerator is the number of labels and sizes at_. Program::kRead is a place in the
  // code, unlike the byte count kRead further down.
  enum Label { kAccept, kDrop, kFork, kRead, kLabels };

  void op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
          std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    code_.push_back(i);
  }
  void jump(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int32_t imm, Label to) {
    // Noted before op appends, so the index is that of the jump itself; finish fills in its
    // offset.
    pending_.emplace_back(code_.size(), to);
    op(code, dst, src, 0, imm);
  }
  // The label stands for the next instruction to be appended.
  void mark(Label l) { at_[l] = code_.size(); }
  void loadMap(std::uint8_t dst, int fd) {
    // A 64-bit immediate load takes two instruction slots, the second being the zeros below. The
    // pseudo source register tells the kernel to put the map's address in place of the descriptor
    // when it loads the program.
    op(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
    op(0, 0, 0, 0, 0);
  }
  // r2 = fp + offset
  void stackPointer(std::uint8_t dst, std::int32_t offset) {
    op(BPF_ALU64 | BPF_MOV | BPF_X, dst, BPF_REG_10, 0, 0);
    op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, offset);
  }
  // A helper leaves its result in r0 and destroys r1 to r5, which is why the arguments are set up
  // anew before each call.
  void call(std::int32_t helper) { op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  std::vector<bpf_insn> finish() {
    for (auto [index, label] : pending_) {
      // Offsets count from the instruction after the jump: a jump at 5 to a label at 9 gets 3. A
      // label must be marked before this runs, or its position is still 0.
      code_[index].off = static_cast<std::int16_t>(at_[label] - index - 1);
    }
    return code_;
  }

 private:
  std::vector<bpf_insn> code_;
  std::vector<std::pair<std::size_t, Label>> pending_;
  std::size_t at_[kLabels] = {};
};

// Where a report's fields lie in the datagram: the netlink header, the connector's, then
// struct proc_event (what, cpu, timestamp, then the event's own data).
constexpr std::int32_t kEventAt = NLMSG_HDRLEN + sizeof(cn_msg);
// 16 bytes of netlink header and 20 of connector header.
static_assert(kEventAt == 36);
// 16 bytes ahead of the event's own data and the 16 of a fork's four ids.
constexpr std::int32_t kRead = 32;  // what .. child_tgid of a fork
// On the stack: the 32 bytes read, then a key of 0 and a value of 1.
constexpr std::int16_t kWhat = -32;
// The report is copied to -32, so its byte 20 lies at -12; bytes 24 and 28 give -8 and -4 in the
// same way.
constexpr std::int16_t kTgid = -12;  // fork: parent_tgid; exec: process_tgid
constexpr std::int16_t kChildPid = -8;
constexpr std::int16_t kChildTgid = -4;
constexpr std::int16_t kZero = -36;
constexpr std::int16_t kOne = -40;
// These tie the stack offsets to the kernel's structures. The parent of a fork and the process of
// an exec both sit at byte 20, so one slot serves as the key for both.
static_assert(offsetof(proc_event, event_data) == 16);
static_assert(offsetof(proc_event, event_data.fork.parent_tgid) == 20);
static_assert(offsetof(proc_event, event_data.fork.child_pid) == 24);
static_assert(offsetof(proc_event, event_data.fork.child_tgid) == 28);
static_assert(offsetof(proc_event, event_data.exec.process_tgid) == 20);

// Returns the whole datagram (accept) or nothing (drop). A report it cannot read passes.
std::vector<bpf_insn> filterProgram(int pids, int full) {
  Program p;
  // The socket buffer arrives in r1, which the first helper call destroys; r6 survives calls and
  // keeps it for the read below.
  p.op(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);
  // Written before use: the verifier rejects a program that passes unwritten stack bytes to a
  // helper.
  p.op(BPF_ST | BPF_MEM | BPF_W, BPF_REG_10, 0, kOne, 1);
  p.op(BPF_ST | BPF_MEM | BPF_W, BPF_REG_10, 0, kZero, 0);
  // A full set: everything passes.
  p.loadMap(BPF_REG_1, full);
  p.stackPointer(BPF_REG_2, kZero);
  p.call(BPF_FUNC_map_lookup_elem);
  // A lookup gives a pointer or null, and the verifier demands this test before the value is read.
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, Program::kRead);
  p.op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_1, BPF_REG_0, 0, 0);
  p.jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_1, 0, 0, Program::kAccept);
  p.mark(Program::kRead);
  p.op(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0);
  p.op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, kEventAt);
  p.stackPointer(BPF_REG_3, kWhat);
  p.op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, kRead);
  p.call(BPF_FUNC_skb_load_bytes);
  // The read fails when the datagram is shorter than 68 bytes, 36 of headers and 32 of event.
  p.jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, 0, 0, Program::kAccept);
  p.op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_7, BPF_REG_10, kWhat, 0);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_7, 0, proc_event::PROC_EVENT_FORK, Program::kFork);
  // Reports other than forks and execs, exits among them, stop here.
  p.jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_7, 0, proc_event::PROC_EVENT_EXEC, Program::kDrop);
  // An exec passes when its process is followed.
  p.loadMap(BPF_REG_1, pids);
  p.stackPointer(BPF_REG_2, kTgid);
  p.call(BPF_FUNC_map_lookup_elem);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, Program::kDrop);
  p.jump(BPF_JMP | BPF_JA, 0, 0, 0, Program::kAccept);
  // A fork passes when it makes a new process of a followed one, which is followed from now on.
  p.mark(Program::kFork);
  p.op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_1, BPF_REG_10, kChildPid, 0);
  p.op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_2, BPF_REG_10, kChildTgid, 0);
  // A new thread has a pid of its own within the old group, such as 105 in 100; a new process has
  // the same number in both.
  p.jump(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_1, BPF_REG_2, 0, Program::kDrop);  // a new thread
  p.loadMap(BPF_REG_1, pids);
  p.stackPointer(BPF_REG_2, kTgid);
  p.call(BPF_FUNC_map_lookup_elem);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, Program::kDrop);
  // The child is entered while its parent's fork report is being filtered, so an exec it makes
  // right afterwards already finds it followed.
  p.loadMap(BPF_REG_1, pids);
  p.stackPointer(BPF_REG_2, kChildTgid);
  p.stackPointer(BPF_REG_3, kOne);
  p.op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, BPF_ANY);
  p.call(BPF_FUNC_map_update_elem);
  // The update returns 0 on success. After a failure the code below raises the flag and runs on
  // into the accept, so this fork passes too.
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, Program::kAccept);
  // No room for the child: from now on every report passes.
  p.loadMap(BPF_REG_1, full);
  p.stackPointer(BPF_REG_2, kZero);
  p.stackPointer(BPF_REG_3, kOne);
  p.op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, BPF_ANY);
  p.call(BPF_FUNC_map_update_elem);
  p.mark(Program::kAccept);
  // The result is the number of bytes to keep: -1 as 32 bits is the largest there is, hence the
  // whole datagram, and the 0 below keeps nothing.
  p.op(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1);
  p.op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  p.mark(Program::kDrop);
  p.op(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
  p.op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  return p.finish();
}

}  // namespace

tl::expected<ConnectorFilter, int> ConnectorFilter::attach(int socket, std::size_t capacity) {
  // The maps come first, because their descriptors are built into the program. Without
  // preallocation, memory is taken as pids are added, up to the capacity.
  UniqueFd pids =
      createMap(BPF_MAP_TYPE_HASH, static_cast<std::uint32_t>(capacity), BPF_F_NO_PREALLOC);
  if (!pids) return tl::unexpected(errno);
  UniqueFd full = createMap(BPF_MAP_TYPE_ARRAY, 1, 0);
  if (!full) return tl::unexpected(errno);
  const std::vector<bpf_insn> code = filterProgram(pids.get(), full.get());
  static const char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uint64_t>(code.data());
  attr.insn_cnt = static_cast<std::uint32_t>(code.size());
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  // This descriptor is closed on return. The attached socket keeps the program loaded, and the
  // program keeps its maps.
  const UniqueFd program(static_cast<int>(bpfCall(BPF_PROG_LOAD, attr)));
  if (!program) return tl::unexpected(errno);
  const int fd = program.get();
  if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) != 0) {
    return tl::unexpected(errno);
  }
  return ConnectorFilter(std::move(pids), std::move(full));
}

// False means the pid is not in the set, yet its reports still arrive, because everything passes
// from then on.
bool ConnectorFilter::follow(pid_t pid) const {
  if (updateMap(pids_.get(), static_cast<std::uint32_t>(pid), 1)) return true;
  passAll();
  return false;
}

void ConnectorFilter::forget(pid_t pid) const {
  auto key = static_cast<std::uint32_t>(pid);
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(pids_.get());
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  // The result is ignored, as a pid that was never followed is nothing to remove. The room gained
  // does not lower the flag.
  bpfCall(BPF_MAP_DELETE_ELEM, attr);
}

bool ConnectorFilter::passesAll() const {
  std::uint32_t key = 0, value = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(full_.get());
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  // A lookup that fails counts as no.
  return bpfCall(BPF_MAP_LOOKUP_ELEM, attr) == 0 && value != 0;
}

void ConnectorFilter::passAll() const { updateMap(full_.get(), 0, 1); }

}  // namespace tarn::platform
