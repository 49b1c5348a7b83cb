/*
 * Creates a starting policy file and, on request, a SKILL.md beside it. generate_policy_yaml
 * assembles the text from fixed YAML pieces, choosing between a self-contained template, one on an
 * installed base and one on registry policies; apart from looking for project markers in the given
 * directory it only builds a string. init_policy settles first whether the policy may be written,
 * then writes it, and deals with the skill file last. The pieces are joined as plain text, so
 * their indentation and order have to fit each other.
 */
#include "commands/init.h"

#include <array>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "commands/common.h"
#include "commands/display_name.h"
#include "commands/format.h"
#include "commands/skill_file.h"
#include "serialization/utf8.h"

namespace tarn::policy::commands {
namespace {

// Ties an entry name in the project directory to the policy offered for it.
struct ProjectMarker {
  std::string_view name;  // a leading '*' means: any entry whose name ends with the rest
  std::string_view dependency;
};

// The order of this table is the order of the dependencies in the generated text.
constexpr std::array<ProjectMarker, 7> kMarkers = {{
    {".claude", "tarn/claude-code"},
    {".git", "tarn/git"},
    {".github", "tarn/github"},
    {"package.json", "tarn/js-dev"},
    {"pyproject.toml", "tarn/python-dev"},
    {"Cargo.toml", "tarn/rust-dev"},
    {"*.xcodeproj", "tarn/xcode-dev"},
}};

constexpr std::array<std::string_view, 14> kEnvironmentNames = {"HOME",
                                                                "LANG",
                                                                "LOGNAME",
                                                                "PATH",
                                                                "PWD",
                                                                "SHELL",
                                                                "SHLVL",
                                                                "TERM",
                                                                "TERM_PROGRAM",
                                                                "TERM_PROGRAM_VERSION",
                                                                "TERM_SESSION_ID",
                                                                "TMPDIR",
                                                                "USER",
                                                                "__CFBundleIdentifier"};

// Whether the path's metadata can be read; a symbolic link counts by its target.
bool metadata_readable(const std::filesystem::path& path) {
  // The error code form keeps a failed lookup from throwing; a dangling link, for example, counts
  // as absent.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool has_entry_with_suffix(const std::filesystem::path& dir, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  // The loop is written out because a range-based for would advance with the throwing increment. A
  // directory that fails part way gives false, like one that cannot be opened.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().native();
    if (serialization::is_valid_utf8(name) && name.ends_with(suffix)) return true;
  }
  return false;
}

// A directory holding .git and App.xcodeproj yields tarn/git and tarn/xcode-dev: the first is
// looked up by name, the second by scanning for the ending left after the asterisk. The returned
// views refer to string literals, so they stay valid after the call.
std::vector<std::string_view> detect_dependencies(const std::filesystem::path& dir) {
  std::vector<std::string_view> found;
  for (const ProjectMarker& marker : kMarkers) {
    const bool present = marker.name.starts_with('*')
                             ? has_entry_with_suffix(dir, marker.name.substr(1))
                             : metadata_readable(dir / marker.name);
    if (present) found.push_back(marker.dependency);
  }
  return found;
}

constexpr std::string_view kBaseDependencyName = "linux-base";

// generate_policy_yaml cuts this text at "network:" to add more file rules there. The files
// section must therefore stay first and end with its rule list, and "network:" must not occur
// earlier in the text.
constexpr std::string_view kFilesToNetwork =
    "files:\n"
    "  rules:\n"
    "  - path: ./**\n"
    "network:\n"
    "  rules: []\n"
    "exec:\n"
    "  rules: []\n";

// Over the base, which lets a session use /tmp: the sockets of the services a user runs outside
// any session (terminal multiplexers, key agents, the display server and session manager,
// session buses, the user's service manager). A connection to one would have it run commands,
// sign or type for the session. Dependencies cannot deny, so the project's own policy does.
constexpr std::string_view kServiceSockets =
    "  - path: /tmp/tmux-*/**\n"
    "    action: deny\n"
    "  - path: /tmp/screens/**\n"
    "    action: deny\n"
    "  - path: /run/screen/**\n"
    "    action: deny\n"
    "  - path: /tmp/ssh-*/**\n"
    "    action: deny\n"
    "  - path: /tmp/.X11-unix/**\n"
    "    action: deny\n"
    "  - path: '@/tmp/.X11-unix/**'\n"
    "    action: deny\n"
    "  - path: /tmp/.ICE-unix/**\n"
    "    action: deny\n"
    "  - path: '@/tmp/.ICE-unix/**'\n"
    "    action: deny\n"
    "  - path: /tmp/dbus-*\n"
    "    action: deny\n"
    "  - path: '@/tmp/dbus-*'\n"
    "    action: deny\n"
    "  - path: /run/user/**\n"
    "    action: deny\n"
    "  - path: /run/dbus/**\n"
    "    action: deny\n"
    "  - path: /run/systemd/private\n"
    "    action: deny\n"
    "  - path: ~/.gnupg/S.*\n"
    "    action: deny\n";

constexpr std::string_view kIoDevices =
    "io_devices:\n"
    "  rules: []\n";

// A YAML double-quoted scalar: any path reads back as written.
std::string double_quoted(std::string_view value) {
  // Quotes and backslashes get a backslash, and control bytes become two hex digits: byte 0x1b is
  // written as \x1b, from its high half 1 and its low half b.
  std::string quoted = "\"";
  for (const char c : value) {
    // Where char is signed, a byte of a multi-byte UTF-8 character would be negative and pass the
    // test for control bytes; as unsigned it is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string generate_policy_yaml(bool no_deps, const std::optional<std::string>& dir,
                                 const std::optional<std::string>& base) {
  std::string text = schema_comment();
  text += "schema_version: 1\n";
  // This choice wins over the others: dir and base are not looked at.
  if (no_deps) {
    text += kFilesToNetwork;
    text += "environment:\n  rules:\n    allow:\n";
    for (std::string_view name : kEnvironmentNames) {
      text += "    - ";
      text += name;
      text += '\n';
    }
    text += kIoDevices;
    return text;
  }

  // Without a directory no marker is searched for, and the template names only its base.
  const std::vector<std::string_view> found =
      dir ? detect_dependencies(*dir) : std::vector<std::string_view>{};
  if (base) {
    // The installed base is read where it lies; the registry's policies for the project's
    // markers are offered, not required, so the policy loads with no registry at hand.
    text += "dependencies:\n  " + std::string(kBaseDependencyName) + ":\n    path: ";
    text += double_quoted(*base);
    text += '\n';
    if (!found.empty()) {
      // The markers' policies are written as YAML comments, so the parser sees only the local base
      // until someone adds them.
      text += "  # From the registry, where one can be reached (tarn add NAME):\n";
      for (std::string_view dependency : found) {
        text += "  # ";
        text += dependency;
        text += ": ^0\n";
      }
    }
  } else {
    text += "dependencies:\n  tarn/base-macos: ^0\n";
    for (std::string_view dependency : found) {
      text += "  ";
      text += dependency;
      text += ": ^0\n";
    }
  }
  if (base) {
    // The text before "network:" ends inside the files rule list, so the socket rules continue
    // that list at the same indentation. The rest of the constant follows from where the cut was
    // made, and nothing is lost or doubled.
    const std::string_view files = kFilesToNetwork.substr(0, kFilesToNetwork.find("network:"));
    text += files;
    text += kServiceSockets;
    text += kFilesToNetwork.substr(files.size());
    text += kIoDevices;
    return text;
  }
  text += kFilesToNetwork;
  text += kIoDevices;
  return text;
}

std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base, std::ostream& out,
                         std::ostream& err) {
  if (path.empty()) {
    err << "error: No policy file path given\n";
    return 1;
  }
  const std::filesystem::path resolved = resolve_path(path);
  std::error_code ec;
  // Checked before the existence test, so that force cannot lead to an attempt to replace a
  // directory.
  if (std::filesystem::is_directory(resolved, ec)) {
    err << "error: " << path << " is a directory, not a policy file\n";
    return 1;
  }

  // An existing policy without force ends the command, unless the skill file was asked for too;
  // then the policy is skipped and the command goes on. With force, or with no file there, the
  // policy is written.
  bool write_policy = true;
  if (metadata_readable(resolved) && !force) {
    if (!write_skill) {
      err << "error: File already exists: " << path << ". Use --force to overwrite\n";
      return 1;
    }
    write_policy = false;
  }

  if (write_policy) {
    const std::filesystem::path parent = resolved.parent_path();
    // A bare file name has no parent to create, and a parent without a last component, such as the
    // root, is left alone as well.
    if (!parent.empty() && !parent.filename().empty() && !metadata_readable(parent)) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        err << "error: Failed to create directory: " << parent.native() << "\n  " << ec.message()
            << "\n";
        return 1;
      }
    }
    if (auto written = atomic_write_file(resolved, generate_policy_yaml(no_deps, dir, base));
        !written) {
      err << "error: Failed to write file: " << written.error() << "\n";
      return 1;
    }
    out << "Created " << display_name_utf8(path) << "\n";
  }

  // By now the policy step is finished, so a failure below returns 1 while a policy just created
  // stays in place.
  if (!write_skill) return 0;
  const std::filesystem::path parent = resolved.parent_path();
  if (parent.empty()) return 0;
  const std::filesystem::path skill = parent / "SKILL.md";
  // The skill file follows the same force rule on its own, whether or not the policy was written
  // in this run.
  if (metadata_readable(skill) && !force) {
    err << "error: File already exists: SKILL.md. Use --force to overwrite\n";
    return 1;
  }
  if (auto written = atomic_write_file(skill, skill_file_text()); !written) {
    err << "error: Failed to write SKILL.md: " << written.error() << "\n";
    return 1;
  }
  out << "Created SKILL.md\n";
  return 0;
}

std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base) {
  return init_policy(path, no_deps, force, write_skill, dir, base, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
