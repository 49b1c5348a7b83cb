#pragma once

// Typed interfaces over the transport: C++ types map to wire types, a protocol's member
// functions become the operations of an XPCInterface, an implementation becomes an exported
// object, and proxies encode calls and decode replies.
//
// A protocol is an abstract class whose operations return void. An operation whose last
// parameter is std::function<void(R...)> is a call whose reply carries R...; any other is a
// one-way message.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "xpc/Base64.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCInterface.h"

namespace tarn::platform {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
struct XPCCodec;

namespace detail {

template <typename Int, XPCType Type>
struct IntegerCodec {
  static constexpr XPCType type = Type;
  static nlohmann::json encode(Int v, std::vector<SharedFd>&) { return v; }
  static std::optional<Int> decode(const nlohmann::json& j, std::vector<UniqueFd>&) {
    if (!xpcValueMatches(j, Type, 0)) return std::nullopt;
    return j.get<Int>();
  }
};

}  // namespace detail

template <>
struct XPCCodec<std::int64_t> : detail::IntegerCodec<std::int64_t, XPCType::int64> {};
template <>
struct XPCCodec<std::int32_t> : detail::IntegerCodec<std::int32_t, XPCType::int32> {};
template <>
struct XPCCodec<std::uint16_t> : detail::IntegerCodec<std::uint16_t, XPCType::uint16> {};
template <>
struct XPCCodec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, XPCType::uint32> {};
template <>
struct XPCCodec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, XPCType::uint64> {};

template <>
struct XPCCodec<bool> {
  static constexpr XPCType type = XPCType::boolean;
  static nlohmann::json encode(bool v, std::vector<SharedFd>&) { return v; }
  static std::optional<bool> decode(const nlohmann::json& j, std::vector<UniqueFd>&) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
  }
};

template <>
struct XPCCodec<std::string> {
  static constexpr XPCType type = XPCType::string;
  static nlohmann::json encode(const std::string& v, std::vector<SharedFd>&) { return v; }
  static std::optional<std::string> decode(const nlohmann::json& j, std::vector<UniqueFd>&) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  }
};

template <>
struct XPCCodec<std::optional<std::string>> {
  static constexpr XPCType type = XPCType::optionalString;
  static nlohmann::json encode(const std::optional<std::string>& v, std::vector<SharedFd>&) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  }
  static std::optional<std::optional<std::string>> decode(const nlohmann::json& j,
                                                          std::vector<UniqueFd>&) {
    if (j.is_null()) return std::optional<std::string>();
    if (!j.is_string()) return std::nullopt;
    return std::optional<std::string>(j.get<std::string>());
  }
};

template <>
struct XPCCodec<Bytes> {
  static constexpr XPCType type = XPCType::bytes;
  static nlohmann::json encode(const Bytes& v, std::vector<SharedFd>&) { return encodeBase64(v); }
  static std::optional<Bytes> decode(const nlohmann::json& j, std::vector<UniqueFd>&) {
    if (!j.is_string()) return std::nullopt;
    return decodeBase64(j.get_ref<const std::string&>());
  }
};

template <>
struct XPCCodec<std::optional<Bytes>> {
  static constexpr XPCType type = XPCType::optionalBytes;
  static nlohmann::json encode(const std::optional<Bytes>& v, std::vector<SharedFd>&) {
    return v ? nlohmann::json(encodeBase64(*v)) : nlohmann::json(nullptr);
  }
  static std::optional<std::optional<Bytes>> decode(const nlohmann::json& j,
                                                    std::vector<UniqueFd>&) {
    if (j.is_null()) return std::optional<Bytes>();
    if (!j.is_string()) return std::nullopt;
    auto bytes = decodeBase64(j.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return std::optional<Bytes>(std::move(*bytes));
  }
};

template <>
struct XPCCodec<std::vector<std::string>> {
  static constexpr XPCType type = XPCType::stringList;
  static nlohmann::json encode(const std::vector<std::string>& v, std::vector<SharedFd>&) {
    return v;
  }
  static std::optional<std::vector<std::string>> decode(const nlohmann::json& j,
                                                        std::vector<UniqueFd>&) {
    if (!xpcValueMatches(j, type, 0)) return std::nullopt;
    return j.get<std::vector<std::string>>();
  }
};

template <>
struct XPCCodec<std::vector<std::int32_t>> {
  static constexpr XPCType type = XPCType::int32List;
  static nlohmann::json encode(const std::vector<std::int32_t>& v, std::vector<SharedFd>&) {
    return v;
  }
  static std::optional<std::vector<std::int32_t>> decode(const nlohmann::json& j,
                                                         std::vector<UniqueFd>&) {
    if (!xpcValueMatches(j, type, 0)) return std::nullopt;
    return j.get<std::vector<std::int32_t>>();
  }
};

// A descriptor argument: sent with SCM_RIGHTS, received as a new descriptor of this process.
template <>
struct XPCCodec<SharedFd> {
  static constexpr XPCType type = XPCType::fileDescriptor;
  static nlohmann::json encode(const SharedFd& v, std::vector<SharedFd>& fds) {
    fds.push_back(v);
    return fds.size() - 1;
  }
  static std::optional<SharedFd> decode(const nlohmann::json& j, std::vector<UniqueFd>& fds) {
    if (!xpcValueMatches(j, type, fds.size())) return std::nullopt;
    auto& slot = fds[j.get<std::size_t>()];
    if (!slot) return std::nullopt;  // named twice
    return shareFd(std::move(slot));
  }
};

namespace detail {

template <typename T>
struct ReplyOf {
  static constexpr bool isReply = false;
};
template <typename... R>
struct ReplyOf<std::function<void(R...)>> {
  static constexpr bool isReply = true;
  using Values = std::tuple<R...>;
};

template <typename M>
struct OperationOf;
template <typename P, typename... A>
struct OperationOf<void (P::*)(A...)> {
  using Protocol = P;
  using Params = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t count = sizeof...(A);
  // The last parameter (void when there is none): index `count` of the list shifted by one.
  using Last = std::tuple_element_t<count, std::tuple<void, std::decay_t<A>...>>;
  static constexpr bool hasReply = count > 0 && ReplyOf<Last>::isReply;
  static constexpr std::size_t argumentCount = hasReply ? count - 1 : count;
};

// A distinct address per operation: the key under which a protocol files its selector.
template <auto Operation>
struct OperationKey {
  static constexpr char id = 0;
};

template <typename Tuple, typename Sequence>
struct Prefix;
template <typename Tuple, std::size_t... I>
struct Prefix<Tuple, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <typename Tuple, std::size_t... I>
std::vector<XPCType> typesOf(std::index_sequence<I...>) {
  return {XPCCodec<std::tuple_element_t<I, Tuple>>::type...};
}

// Decodes every value; the last `omissible` may be missing and are then empty values.
template <typename Tuple, std::size_t... I>
std::optional<Tuple> decodeAll(const nlohmann::json& values, std::vector<UniqueFd>& fds,
                               std::index_sequence<I...>, std::size_t omissible = 0) {
  constexpr std::size_t count = sizeof...(I);
  if (!values.is_array() || values.size() > count ||
      values.size() + std::min(omissible, count) < count) {
    return std::nullopt;
  }
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts{
      (I < values.size()
           ? XPCCodec<std::tuple_element_t<I, Tuple>>::decode(values[I], fds)
           : std::optional<std::tuple_element_t<I, Tuple>>(std::tuple_element_t<I, Tuple>{}))...};
  if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
  return Tuple{std::move(*std::get<I>(parts))...};
}

template <typename... T>
nlohmann::json encodeAll(std::vector<SharedFd>& fds, const T&... values) {
  nlohmann::json out = nlohmann::json::array();
  (out.push_back(XPCCodec<std::decay_t<T>>::encode(values, fds)), ...);
  return out;
}

}  // namespace detail

// The wire signature of a protocol operation.
template <auto Operation>
XPCMethod xpcMethodOf(std::size_t omissible = 0) {
  using Op = detail::OperationOf<decltype(Operation)>;
  using Params = typename Op::Params;
  XPCMethod method;
  method.arguments = detail::typesOf<Params>(std::make_index_sequence<Op::argumentCount>{});
  method.oneWay = !Op::hasReply;
  method.omissibleArguments = omissible;
  if constexpr (Op::hasReply) {
    using Values = typename detail::ReplyOf<typename Op::Last>::Values;
    method.reply = detail::typesOf<Values>(std::make_index_sequence<std::tuple_size_v<Values>>{});
  }
  return method;
}

// Declares protocol P: its name and its operations by selector. From it come the XPCInterface
// that both ends set and the exported object that serves an implementation.
template <typename P>
class XPCProtocol {
 public:
  explicit XPCProtocol(std::string name) : interface_(std::make_shared<XPCInterface>(name)) {}

  // `Omissible`: how many of the last arguments an older peer may leave off (arguments added to
  // an operation after it shipped); they reach the implementation as empty values.
  template <auto Operation, std::size_t Omissible = 0>
  XPCProtocol& operation(std::string selector) {
    static_assert(Omissible <= detail::OperationOf<decltype(Operation)>::argumentCount);
    interface_->add(selector, xpcMethodOf<Operation>(Omissible));
    selectors_.emplace(&detail::OperationKey<Operation>::id, selector);
    dispatch_.emplace(std::move(selector), &XPCProtocol::invoke<Operation, Omissible>);
    return *this;
  }

  std::shared_ptr<const XPCInterface> interface() const { return interface_; }

  // The selector filed for an operation of P.
  template <auto Operation>
  const std::string& selector() const {
    return selectors_.at(&detail::OperationKey<Operation>::id);
  }

  // True when `proxy` speaks this protocol (its connection's remote interface is this one).
  bool presentedBy(const XPCRemoteProxy& proxy) const {
    return proxy.interface() == interface_.get();
  }

  // Calls an operation with a reply through `proxy`; see xpcCall.
  template <auto Operation, typename... R, typename... A>
  void call(const XPCRemoteProxy& proxy, std::function<void(R...)> reply, const A&... args) const;
  // Sends a one-way operation through `proxy`.
  template <auto Operation, typename... A>
  void send(const XPCRemoteProxy& proxy, const A&... args) const;

  // Serves `object` (held strongly, as long as the connection exports it).
  std::shared_ptr<XPCExportedObject> exporting(std::shared_ptr<P> object) const {
    return std::make_shared<Exported>(std::move(object), dispatch_);
  }

 private:
  using Dispatch = void (*)(P&, nlohmann::json&, std::vector<UniqueFd>&, XPCReply);

  template <auto Operation, std::size_t Omissible>
  static void invoke(P& object, nlohmann::json& args, std::vector<UniqueFd>& fds, XPCReply reply) {
    using Op = detail::OperationOf<decltype(Operation)>;
    using Params = typename Op::Params;
    using Args = typename detail::Prefix<Params, std::make_index_sequence<Op::argumentCount>>::type;
    auto decoded = detail::decodeAll<Args>(args, fds, std::make_index_sequence<Op::argumentCount>{},
                                           Omissible);
    if (!decoded) {
      reply.fail("the arguments do not fit the interface");
      return;
    }
    if constexpr (Op::hasReply) {
      auto answer = [reply](auto... values) {
        std::vector<SharedFd> fds;
        nlohmann::json encoded = detail::encodeAll(fds, values...);
        reply.send(std::move(encoded), std::move(fds));
      };
      std::apply(
          [&](auto&&... a) {
            (object.*Operation)(std::move(a)..., typename Op::Last(std::move(answer)));
          },
          std::move(*decoded));
    } else {
      std::apply([&](auto&&... a) { (object.*Operation)(std::move(a)...); }, std::move(*decoded));
    }
  }

  class Exported final : public XPCExportedObject {
   public:
    Exported(std::shared_ptr<P> object, std::map<std::string, Dispatch, std::less<>> dispatch)
        : object_(std::move(object)), dispatch_(std::move(dispatch)) {}
    void invoke(const std::string& selector, nlohmann::json& args, std::vector<UniqueFd>& fds,
                XPCReply reply) override {
      auto it = dispatch_.find(selector);
      if (it == dispatch_.end()) {
        reply.fail("unrecognized selector " + selector);
        return;
      }
      it->second(*object_, args, fds, std::move(reply));
    }

   private:
    std::shared_ptr<P> object_;
    std::map<std::string, Dispatch, std::less<>> dispatch_;
  };

  std::shared_ptr<XPCInterface> interface_;
  std::map<const void*, std::string> selectors_;
  std::map<std::string, Dispatch, std::less<>> dispatch_;
};

// Sends a call through `proxy` and decodes its reply into `reply`; a reply that cannot be
// decoded goes to the proxy's error handler, so exactly one of the two still runs.
template <typename... R, typename... A>
void xpcCall(const XPCRemoteProxy& proxy, std::string_view selector,
             std::function<void(R...)> reply, const A&... args) {
  std::vector<SharedFd> fds;
  nlohmann::json encoded = detail::encodeAll(fds, args...);
  auto onError = proxy.errorHandler();
  proxy.call(
      selector, std::move(encoded),
      [reply = std::move(reply), onError, name = std::string(selector)](XPCReplyValues v) {
        using Values = std::tuple<std::decay_t<R>...>;
        auto decoded =
            detail::decodeAll<Values>(v.values, v.fds, std::make_index_sequence<sizeof...(R)>{});
        if (!decoded) {
          if (onError) {
            onError(XPCError{XPCErrorCode::replyInvalid,
                             "The reply to " + name + " does not fit the interface"});
          }
          return;
        }
        if (reply) std::apply(reply, std::move(*decoded));
      },
      std::move(fds));
}

// Sends a one-way message through `proxy`.
template <typename... A>
void xpcSend(const XPCRemoteProxy& proxy, std::string_view selector, const A&... args) {
  std::vector<SharedFd> fds;
  nlohmann::json encoded = detail::encodeAll(fds, args...);
  proxy.send(selector, std::move(encoded), std::move(fds));
}

template <typename P>
template <auto Operation, typename... R, typename... A>
void XPCProtocol<P>::call(const XPCRemoteProxy& proxy, std::function<void(R...)> reply,
                          const A&... args) const {
  xpcCall(proxy, selector<Operation>(), std::move(reply), args...);
}

template <typename P>
template <auto Operation, typename... A>
void XPCProtocol<P>::send(const XPCRemoteProxy& proxy, const A&... args) const {
  xpcSend(proxy, selector<Operation>(), args...);
}

}  // namespace tarn::platform
