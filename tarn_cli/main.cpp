// tarn: the command-line program.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "CommandTree.h"
#include "Output.h"
#include "TarnShared/Identity.h"
#include "TestArguments.h"
#include "command_functions.h"

namespace {

// A group given without one of its sub-commands shows its help, as the root does.
const CLI::App* unfinishedGroup(const CLI::App& app) {
  // Follows the first chosen sub-command at each level, so `tarn auth` ends at `auth` and a bare
  // `tarn` stays at the root.
  const CLI::App* current = &app;
  for (;;) {
    const auto chosen = current->get_subcommands();
    if (chosen.empty()) break;
    current = chosen.front();
  }
  // With a filter, get_subcommands lists the declared sub-commands and not the parsed ones: a
  // command without children gives null, a group gives itself.
  return current->get_subcommands([](const CLI::App*) { return true; }).empty() ? nullptr : current;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn::cli;
  // Done before parsing, so the banner comes first even when the parser then refuses the words.
  // printError adds its own line break, and the one in the text makes the empty line.
  if (const auto newer = tarn::bridge::check_for_update(tarn::tarnVersion())) {
    printError(fmt::format("Update available ({})! Download at {}\n", *newer, TARN_DOWNLOADS_URL));
  }

  const auto app = makeCommandTree();
  int status = 0;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    args = literalTestExecWords(std::move(args));
    std::reverse(args.begin(), args.end());  // the parser takes them last first
    app->parse(std::move(args));
    if (const CLI::App* group = unfinishedGroup(*app)) {
      // Its usage line names the whole command, "tarn" first.
      std::string path;
      // Each parent's name goes in front, up to the root; help() adds the group's own name last.
      for (const CLI::App* p = group->get_parent(); p != nullptr; p = p->get_parent()) {
        path = p->get_name() + (path.empty() ? "" : " " + path);
      }
      std::cout << group->help(path);
    }
  } catch (const CLI::RuntimeError& e) {
    // RuntimeError and ExtrasError derive from ParseError, so they must be caught before it;
    // there, this status would become the usage status.
    status = e.get_exit_code();
  } catch (const CLI::ExtrasError& e) {
    // The words in the order typed, and the sub-command meant.
    const std::vector<std::string> words = app->remaining(true);
    std::string line = words.size() == 1 ? "The following argument was not expected:"
                                         : "The following arguments were not expected:";
    for (const auto& word : words) line += " " + word;
    printError(line);
    const CLI::App* where = app.get();
    // Goes down to the deepest chosen sub-command, so the `lgin` of `auth lgin` is compared with
    // the children of `auth`.
    for (auto chosen = where->get_subcommands(); !chosen.empty();
         chosen = where->get_subcommands()) {
      where = chosen.front();
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : where->get_subcommands([](const CLI::App*) { return true; })) {
      names.push_back(sub->get_name());
    }
    // A word with a leading dash is a mistyped option, for which a sub-command name is no help.
    if (!words.empty() && !words.front().starts_with("-")) {
      if (const auto meant = nearestName(words.front(), names)) {
        printError("Did you mean '" + *meant + "'?");
      }
    }
    printError("Run with --help for more information.");
    status = kUsageErrorStatus;
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions; exit() prints their text and returns 0,
    // which is kept.
    status = app->exit(e);
    if (status != 0) status = kUsageErrorStatus;
  } catch (const std::exception& e) {
    printError(fmt::format("Error: {}", e.what()));
    status = 1;
  }
  // std::cout goes first because it may pass its text on to C's stdout, which the second call then
  // empties.
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
