/*
 * Pins down the exact text and health verdict that a TarnStatus yields for each state of the
 * services. Each test starts from a healthy status, alters the fields one case needs, and compares
 * what the print methods write to standard error with a full expected string. The capture helper
 * swaps descriptor 2 for a temporary file while the printing runs. Verbosity is set through
 * setVerbose rather than passed to the print calls, so a test has to choose it before capturing.
 */
#include "StatusCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Output.h"

namespace tarn::cli {
namespace {

// What `body` writes to standard error (the output functions write to descriptor 2 directly).
std::string standardErrorOf(const std::function<void()>& body) {
  // The body runs with descriptor 2 pointing at this unnamed file, which disappears when closed.
  // Descriptor 2 is put back before anything is read, so gtest's own messages never land in the
  // captured text.
  std::FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares its file offset with the stream, so after the body's writes
  // the position is at the end; without rewinding, the read would find nothing.
  std::rewind(capture);
  // An int keeps EOF distinct from every byte value, which matters because the expected check mark
  // is made of non-ASCII bytes.
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

// The baseline passes every check: result code 0, filter available, and all three build numbers
// equal to 42. A case that changes one field therefore shows the effect of that field alone.
TarnStatus healthy() {
  TarnStatus status;
  status.version = "0.1.0";
  status.buildNumber = "42";
  status.neBuildNumber = "42";
  status.localBuildNumber = "42";
  status.esClientResult = 0;
  status.neAvailable = true;
  return status;
}

// Shared by the two turn-on texts below, and defined first because constants in one source file
// are initialised in order.
const std::string kStart =
    "- Start the services as root: sudo scripts/install (in the tarn checkout)";
const std::string kTurnOnEndpointSecurity = "\nTo turn on endpoint security:\n" + kStart +
                                            ", or click 'Register Services' in the Tarn app\n"
                                            "- Re-run 'tarn status'\n";
const std::string kTurnOnFilter = "\nTo turn on the network extension:\n" + kStart +
                                  ", or click 'Activate Network Extension' in the Tarn app\n"
                                  "- Re-run 'tarn status'\n";
const std::string kOutdated =
    "\nTarn services are running an outdated version.\nTo restart services, run 'sudo "
    "scripts/install' in the tarn checkout, or click 'Restart Services' in the Tarn app.\n";
// Expected for result code 4 only; codes 5 and 9 expect the general turn-on text instead.
const std::string kNotPermitted =
    "\nEndpoint Security was not permitted to start: the kernel refused tarn-daemon the process "
    "events it follows sessions by (the proc connector needs CAP_NET_ADMIN in the machine's own "
    "network namespace; a container or a reduced capability set takes it away).\n- Run the "
    "services as root on the host with their full capabilities: sudo scripts/install (in the "
    "tarn checkout)\n- Re-run 'tarn status'\n";

// The report and the remediation lines, as `status` prints them (verbose unless --quiet).
TEST(StatusCheckTest, ReportLinesAndHealth) {
  struct Case {
    const char* name;
    std::function<void(TarnStatus&)> change;
    bool healthy;
    std::string verbose;  // what `status` prints
    std::string quiet;    // what `status --quiet` prints
  };
  // The quiet text is the verbose one without the version line and without the lines that end in a
  // check mark. With daemon build 41, for example, verbose shows the version, the STALE line, the
  // filter's check mark and the advice, while quiet keeps just the STALE line and the advice. A
  // healthy status prints nothing when quiet. An absent build number is not counted as stale.
  const Case cases[] = {
      {"healthy", [](TarnStatus&) {}, true,
       "Version: 0.1.0 (42)\nEndpoint Security: ✓\nNetwork Extension: ✓\n", ""},
      {"filter without a build number", [](TarnStatus& s) { s.neBuildNumber.reset(); }, true,
       "Version: 0.1.0 (42)\nEndpoint Security: ✓\nNetwork Extension: ✓\n", ""},
      {"stale daemon", [](TarnStatus& s) { s.buildNumber = "41"; }, false,
       "Version: 0.1.0 (41)\nEndpoint Security: STALE (build 41 != 42)\nNetwork Extension: ✓\n" +
           kOutdated,
       "Endpoint Security: STALE (build 41 != 42)\n" + kOutdated},
      {"stale filter", [](TarnStatus& s) { s.neBuildNumber = "40"; }, false,
       "Version: 0.1.0 (42)\nEndpoint Security: ✓\nNetwork Extension: STALE (build 40 != 42)\n" +
           kOutdated,
       "Network Extension: STALE (build 40 != 42)\n" + kOutdated},
      {"no full disk access", [](TarnStatus& s) { s.esClientResult = 4; }, false,
       "Version: 0.1.0 (42)\nEndpoint Security: MISSING FULL DISK ACCESS\nNetwork Extension: ✓\n" +
           kNotPermitted,
       "Endpoint Security: MISSING FULL DISK ACCESS\n" + kNotPermitted},
      {"not privileged", [](TarnStatus& s) { s.esClientResult = 5; }, false,
       "Version: 0.1.0 (42)\nEndpoint Security: NOT AVAILABLE "
       "(ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED)\nNetwork Extension: ✓\n" +
           kTurnOnEndpointSecurity,
       "Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED)\n" +
           kTurnOnEndpointSecurity},
      {"unknown code", [](TarnStatus& s) { s.esClientResult = 9; }, false,
       "Version: 0.1.0 (42)\nEndpoint Security: NOT AVAILABLE (unknown code 9)\nNetwork "
       "Extension: ✓\n" +
           kTurnOnEndpointSecurity,
       "Endpoint Security: NOT AVAILABLE (unknown code 9)\n" + kTurnOnEndpointSecurity},
      {"filter not answering",
       [](TarnStatus& s) {
         // Clearing the build number alone stays healthy, as an earlier case shows, so it is the
         // availability flag that turns this one into NOT AVAILABLE.
         s.neAvailable = false;
         s.neBuildNumber.reset();
       },
       false,
       "Version: 0.1.0 (42)\nEndpoint Security: ✓\nNetwork Extension: NOT AVAILABLE\n" +
           kTurnOnFilter,
       "Network Extension: NOT AVAILABLE\n" + kTurnOnFilter},
      {"daemon without a build number", [](TarnStatus& s) { s.buildNumber.reset(); }, true,
       "Version: 0.1.0 (?)\nEndpoint Security: ✓\nNetwork Extension: ✓\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh status for each case keeps one case's changes from leaking into the next.
    TarnStatus status = healthy();
    c.change(status);
    EXPECT_EQ(status.isHealthy(), c.healthy);
    for (const bool verbose : {true, false}) {
      setVerbose(verbose);
      // Both calls share one capture, so the comparison also fixes their order: report first,
      // advice after it.
      const std::string printed = standardErrorOf([&] {
        status.printStatus();
        status.printFixInstructions();
      });
      EXPECT_EQ(printed, verbose ? c.verbose : c.quiet) << (verbose ? "verbose" : "quiet");
    }
  }
  // The setting outlives the loop, so it is left at quiet for whatever runs next in this process.
  setVerbose(false);
}

// The daemon's other result codes each have their own line.
TEST(StatusCheckTest, EndpointSecurityCodes) {
  // Codes 0, 4, 5 and 9 are covered by the table above. The -1 entry checks that a negative code
  // is printed with its sign.
  const std::pair<std::int32_t, const char*> cases[] = {
      {1, "NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT)"},
      {2, "NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_INTERNAL)"},
      {3, "NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED)"},
      {6, "NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS)"},
      {-1, "NOT AVAILABLE (unknown code -1)"},
  };
  // Quiet mode drops the version and the passing filter line, leaving exactly one line to compare.
  setVerbose(false);
  for (const auto& [code, text] : cases) {
    TarnStatus status = healthy();
    status.esClientResult = code;
    EXPECT_FALSE(status.isHealthy());
    EXPECT_EQ(standardErrorOf([&] { status.printStatus(); }),
              std::string("Endpoint Security: ") + text + "\n")
        << code;
  }
}

}  // namespace
}  // namespace tarn::cli
