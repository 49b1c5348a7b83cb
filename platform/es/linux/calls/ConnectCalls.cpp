// connect: judged on the address read once, and connected by the daemon on its duplicate of the
// process's socket.

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>

#include "es/linux/CredentialScope.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/SocketSupport.h"

namespace tarn::platform::calls {
namespace {

Answer connectCall(Call& c) {
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  auto a = readAddress(c, c.arg(1), c.arg(2));
  if (!a) return Answer::fail(a.error());
  if (s->family != AF_UNIX && !isInternet(s->family)) {
    // No file or remote host behind other families' addresses (the routing netlink), but the
    // number may name another socket by the time the kernel looks: connected on the duplicate,
    // with the process's rights (joining a group of the kernel's messages may need them).
    CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
    if (scope.error()) return Answer::fail(scope.error());
    return Answer::fromCall(connect(s->fd.get(), a->get(), a->length));
  }
  if (handOff(c, *s, *a, 0)) return Answer::handOff();
  if (auto b = openBase(c, *s, *a); !b) return Answer::fail(b.error());
  // Judged with the daemon's identity (the path looked up as the process), connected with the
  // process's.
  Answer judged = judgeDestination(c, *s, *a);
  if (judged.type != Answer::Type::Continue) return judged;
  std::optional<CredentialScope> scope;
  if (actsAsProcess(*s)) {
    scope.emplace(c.process, CredentialScope::Creates::Nothing);
    if (scope->error()) return Answer::fail(scope->error());
  }
  // The daemon's service asks who connected, by this socket, before it reads a call.
  struct stat own {};
  const bool attributed =
      a->service == ServiceConnects::Target::daemonService && fstat(s->fd.get(), &own) == 0;
  if (attributed) c.services.record(own.st_ino, c.process.pid);
  Answer outcome = Answer::fromCall(connect(s->fd.get(), a->get(), a->length));
  if (outcome.type == Answer::Type::Errno && attributed) c.services.forget(own.st_ino);
  return outcome;
}

}  // namespace

Answer answerConnect(Call& c) { return connectCall(c); }

}  // namespace tarn::platform::calls
