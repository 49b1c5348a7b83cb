#include "es/linux/calls/ExecImage.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarn::platform::calls {
namespace {

bool spaceTab(char c) { return c == ' ' || c == '\t'; }

// Positions in [first, last], inclusive, as the kernel scans the line; npos when none.
constexpr std::size_t kNone = std::string::npos;

std::size_t nextNonSpaceTab(const char* b, std::size_t first, std::size_t last) {
  for (; first <= last; ++first) {
    if (!spaceTab(b[first])) return first;
  }
  return kNone;
}

std::size_t nextTerminator(const char* b, std::size_t first, std::size_t last) {
  for (; first <= last; ++first) {
    if (spaceTab(b[first]) || b[first] == '\0') return first;
  }
  return kNone;
}

// The text from `from` to `end` or to a NUL before it.
std::string textUpTo(const char* b, std::size_t from, std::size_t end) {
  const char* nul = static_cast<const char*>(std::memchr(b + from, '\0', end - from));
  return std::string(b + from, nul ? static_cast<std::size_t>(nul - b) - from : end - from);
}

// From the bytes already read where they hold the range, else from the file.
bool readAt(int fd, std::string_view head, void* out, std::size_t size, std::uint64_t offset) {
  if (offset <= head.size() && size <= head.size() - offset) {
    std::memcpy(out, head.data() + offset, size);
    return true;
  }
  return pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<ScriptLine> scriptLine(std::string_view head) {
  // The kernel's buffer: the bytes read, then zeros.
  std::array<char, kScriptHeadSize> b{};
  std::memcpy(b.data(), head.data(), std::min(head.size(), b.size()));
  if (b[0] != '#' || b[1] != '!') return std::nullopt;
  const std::size_t last = b.size() - 1;
  std::size_t end;
  if (const void* nl = std::memchr(b.data(), '\n', b.size())) {
    end = static_cast<std::size_t>(static_cast<const char*>(nl) - b.data());
  } else {
    // No line end: the name must end before the buffer does, or it may be cut short.
    const std::size_t name = nextNonSpaceTab(b.data(), 2, last);
    if (name == kNone || nextTerminator(b.data(), name, last) == kNone) return std::nullopt;
    end = last;
  }
  while (spaceTab(b[end - 1])) --end;
  const std::size_t name = nextNonSpaceTab(b.data(), 2, end);
  if (name == kNone || name == end) return std::nullopt;
  const std::size_t separator = nextTerminator(b.data(), name, end);
  std::size_t argument = kNone;
  if (separator != kNone && b[separator] != '\0') {
    argument = nextNonSpaceTab(b.data(), separator, end);
  }
  // The kernel ends the line at `end`, and the name at the separator when an argument follows.
  ScriptLine line;
  line.interpreter = textUpTo(b.data(), name, argument != kNone ? separator : end);
  if (argument != kNone) line.argument = textUpTo(b.data(), argument, end);
  return line;
}

std::vector<std::string> interpreterArguments(const ScriptLine& line, const std::string& filename,
                                              const std::vector<std::string>& argv) {
  std::vector<std::string> out{line.interpreter};
  if (line.argument) out.push_back(*line.argument);
  out.push_back(filename);
  if (argv.size() > 1) out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

std::string execFilename(int dirfd, const std::string& path) {
  if (dirfd == AT_FDCWD || (!path.empty() && path.front() == '/')) return path;
  std::string name = "/dev/fd/" + std::to_string(dirfd);
  if (!path.empty()) name += "/" + path;
  return name;
}

std::vector<std::string> startedArguments(std::vector<std::string> argv) {
  if (argv.empty()) argv.emplace_back();
  return argv;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    out += a;
    out += '\0';
  }
  return out;
}

bool loadsPrograms(int fd, std::string_view head) {
  Elf64_Ehdr header{};
  if (!readAt(fd, head, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_DYN || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  // The program headers at once (the kernel takes at most 64 KiB of them).
  std::vector<Elf64_Phdr> headers(header.e_phnum);
  if (headers.empty() || headers.size() * sizeof(Elf64_Phdr) > 65536 ||
      !readAt(fd, head, headers.data(), headers.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
    return false;
  }
  std::optional<Elf64_Phdr> dynamic;
  for (const Elf64_Phdr& ph : headers) {
    if (ph.p_type == PT_INTERP) return false;
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
  }
  if (!dynamic) return false;
  // The dynamic section is small; what lies past a bound names nothing the loader reads first.
  constexpr std::size_t kMaxEntries = 4096;
  const std::size_t count =
      std::min<std::size_t>(dynamic->p_filesz / sizeof(Elf64_Dyn), kMaxEntries);
  std::vector<Elf64_Dyn> entries(count);
  if (count == 0 ||
      !readAt(fd, head, entries.data(), count * sizeof(Elf64_Dyn), dynamic->p_offset)) {
    return false;
  }
  for (const Elf64_Dyn& d : entries) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_SONAME) return true;
  }
  return false;
}

bool loaderRunsAProgram(const std::vector<std::string>& argv) {
  static constexpr std::array<std::string_view, 4> kReportOnly = {
      "--help", "--version", "--list-tunables", "--list-diagnostics"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (std::find(kReportOnly.begin(), kReportOnly.end(), argv[i]) == kReportOnly.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace tarn::platform::calls
