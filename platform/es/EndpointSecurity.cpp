/*
 * Gives the client calls a C-style face over the abstract client and source classes. Calls that
 * take raw pointers check them first, then forward to the virtual method, wrapping pointer and
 * count as a span, so each back end sees references and never null. A client is born through the
 * source, passes to the caller as a raw pointer and ends in es_delete_client. The rest is
 * self-contained: packing audit tokens, reading exec arguments, monotonic time and turning raw
 * bytes into valid UTF-8.
 */
#include "es/EndpointSecurity.h"

#include <time.h>

#include <utility>

namespace tarn::platform::es {

pid_t audit_token_to_pid(const audit_token_t& token) noexcept {
  return static_cast<pid_t>(token.val[kAuditTokenPidIndex]);
}

audit_token_t makeAuditToken(const AuditTokenFields& fields) noexcept {
  audit_token_t token;
  // The 64-bit start time is split over two words: 0x100000002 gives 2 in word 6 and 1 in word 7.
  // The order must keep the pid at kAuditTokenPidIndex, where audit_token_to_pid reads it.
  token.val = {fields.auid,
               fields.euid,
               fields.egid,
               fields.ruid,
               fields.rgid,
               static_cast<std::uint32_t>(fields.pid),
               static_cast<std::uint32_t>(fields.startTime & 0xFFFFFFFFu),
               static_cast<std::uint32_t>(fields.startTime >> 32)};
  return token;
}

es_new_client_result_t es_new_client(EventSource& source, es_client_t** client,
                                     es_handler_block_t handler) {
  // These early refusals leave *client as it was; every later failure leaves it null.
  if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
  *client = nullptr;
  // Owns the client until success is certain, so one left here beside a failing result is
  // destroyed on return.
  std::unique_ptr<es_client_t> created;
  const es_new_client_result_t result = source.newClient(std::move(handler), created);
  if (result == ES_NEW_CLIENT_RESULT_SUCCESS) {
    // A source that reports success without a client must not hand the caller a null pointer as a
    // success.
    if (!created) return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    *client = created.release();
  }
  return result;
}

es_return_t es_delete_client(es_client_t* client) {
  if (client == nullptr) return ES_RETURN_ERROR;
  delete client;
  return ES_RETURN_SUCCESS;
}

es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) {
  // A null list is accepted when count is 0 and becomes an empty span.
  if (client == nullptr || (events == nullptr && count != 0)) return ES_RETURN_ERROR;
  return client->subscribe({events, count});
}

es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events,
                           std::uint32_t count) {
  if (client == nullptr || (events == nullptr && count != 0)) return ES_RETURN_ERROR;
  return client->unsubscribe({events, count});
}

es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache) {
  if (client == nullptr || message == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
  return client->respondAuthResult(*message, result, cache);
}

es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            std::uint32_t authorized_flags, bool cache) {
  if (client == nullptr || message == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
  return client->respondFlagsResult(*message, authorized_flags, cache);
}

es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token,
                                   const es_event_type_t* events, std::size_t count) {
  if (client == nullptr || token == nullptr || (events == nullptr && count != 0)) {
    return ES_RETURN_ERROR;
  }
  return client->muteProcessEvents(*token, {events, count});
}

std::uint32_t es_exec_arg_count(const es_event_exec_t* event) {
  if (event == nullptr) return 0;
  return static_cast<std::uint32_t>(event->args.size());
}

es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index) {
  if (event == nullptr || index >= event->args.size()) return {};
  // Bound by reference because the returned token points into the event's own string; a copy would
  // leave it dangling.
  const std::string& arg = event->args[index];
  return {arg.size(), arg.data()};
}

std::uint64_t mach_absolute_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void mach_timebase_info(mach_timebase_info_data_t* info) noexcept {
  if (info != nullptr) *info = {1, 1};
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t validSequenceLength(std::string_view s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong: E0 80 80 is refused.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The 0x90 floor refuses overlong forms, and the 0x8F ceiling below stops at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads that follow, since a sequence may be cut off at the end of the text.
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> stringTokenText(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // With no NUL, find gives npos and the whole view stays. A leading NUL yields an empty string,
  // not nullopt.
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Paths are mostly ASCII: a run of it is taken whole.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const std::size_t length = validSequenceLength(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped, so scanning resumes at the very next one: E2 82 41 becomes two
      // U+FFFD and then "A".
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::optional<std::string> stringTokenText(es_string_token_t token) {
  if (token.length == 0 || token.data == nullptr) return std::nullopt;
  return stringTokenText(std::string_view(token.data, token.length));
}

}  // namespace tarn::platform::es
