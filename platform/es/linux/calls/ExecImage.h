#pragma once

// What the kernel makes of an exec, worked out ahead of it: the interpreter a script's first
// line names, the argument vector the program that finally runs receives, and whether that
// program is one that loads another program named in its arguments (the dynamic loader run
// directly).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform::calls {

// How many bytes of a file the kernel reads to tell a script (its first line must fit).
inline constexpr std::size_t kScriptHeadSize = 256;
// How many bytes of a file to be run are read at once: its script line, and for a program its
// ELF header and, as a rule, its program headers.
inline constexpr std::size_t kImageHeadSize = 4096;

// A script's interpreter and its optional single argument, as the kernel takes them.
struct ScriptLine {
  std::string interpreter;
  std::optional<std::string> argument;
  bool operator==(const ScriptLine&) const = default;
};

// The `#!` line of a file whose first bytes are `head` (at most kScriptHeadSize of them; fewer
// when the file is shorter). Absent when the kernel would not run the file as a script: no `#!`,
// no interpreter, or an interpreter name cut off by the end of the bytes read.
std::optional<ScriptLine> scriptLine(std::string_view head);

// The argument vector the interpreter receives when the kernel runs a script named `filename`
// (as the kernel names it: the path given, or /dev/fd/N[/path] for an exec through a descriptor)
// with the arguments `argv`: the interpreter's name, its argument, the filename, then argv
// without its first word.
std::vector<std::string> interpreterArguments(const ScriptLine& line, const std::string& filename,
                                              const std::vector<std::string>& argv);

// The filename the kernel gives a program run by execve/execveat: the path itself for an absolute
// path or one from the working directory (AT_FDCWD), else /dev/fd/<dirfd>, with "/<path>" when a
// path is given.
std::string execFilename(int dirfd, const std::string& path);

// The arguments as the new program sees them: the kernel gives a program started with none a
// single empty one.
std::vector<std::string> startedArguments(std::vector<std::string> argv);

// The argument vector joined as /proc/<pid>/cmdline shows it once the exec has happened: each
// argument followed by a NUL.
std::string commandLine(const std::vector<std::string>& argv);

// Whether the ELF file open at `fd` loads other programs: a shared object that names itself
// (DT_SONAME) and asks for no interpreter of its own, as the dynamic loader does. A program,
// static or not, has no such name. `head`: the file's first bytes when already read, which
// spare reading them again.
bool loadsPrograms(int fd, std::string_view head = {});

// Whether a program loader with these arguments (argv[0] first) would load a program: any
// argument but the few that only report and exit does.
bool loaderRunsAProgram(const std::vector<std::string>& argv);

}  // namespace tarn::platform::calls
