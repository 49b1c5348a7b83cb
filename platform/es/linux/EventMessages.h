#pragma once

// The Linux source's events in the shape of the interface's messages: exactly the fields the
// daemon's handlers read, and nothing the daemon would have to know about Linux.

#include <optional>

#include "es/EndpointSecurity.h"
#include "es/linux/SyscallEvent.h"

namespace tarn::platform {

// The AUTH event type an event is judged as; absent for network flows, which the network
// filter judges.
std::optional<es::es_event_type_t> authEventType(SyscallEventKind kind) noexcept;

// The AUTH message of an event, without id or deadline. Requires authEventType(kind).
es::es_message_t authMessage(const SyscallEvent& event);

// The NOTIFY message of a fork, exec or exit notice.
es::es_message_t noticeMessage(const ProcessNotice& notice);

es::audit_token_t auditToken(const ProcessToken& token) noexcept;
es::es_process_t processOf(const ProcessSnapshot& process);

}  // namespace tarn::platform
