#pragma once
// A handler written in its table row: it takes what the command's body takes, in the order of the
// body's parameters, and passes it on. The first argument that is refused is the reply, and the
// body does not run.
//
//   {"kr_windows_focus", RunsOn::main_thread, forward<kr_windows_focus, TheApp, State<Suite>, Text<"id">>},
//
// runs kr_windows_focus(call.app(), call.state<Suite>(), id) with `id` from call.arg_text("id").
// The body gives back anything a CommandResult is made from (a JSON value, a record, JsonText, or
// a std::expected of one). A handler that does more than pass things on is a function of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/command_call.hpp"
#include "app/reply.hpp"

namespace korrin_desktop::platform {

// The key of a JSON argument, written as a string literal in the row (hence not explicit).
template <std::size_t N>
struct Key {
  consteval Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N]{};
};

// What a body takes, each read from the call.
struct TheApp {
  static std::expected<std::reference_wrapper<App>, std::string> take(CommandCall& call) { return std::ref(call.app()); }
};
// The label of the calling window.
struct Caller {
  static std::expected<std::reference_wrapper<const std::string>, std::string> take(CommandCall& call) {
    return std::cref(call.window());
  }
};
// The shared state object of type T.
template <class T>
struct State {
  static std::expected<std::reference_wrapper<T>, std::string> take(CommandCall& call) {
    return std::ref(call.state<T>());
  }
};
template <Key K>
struct Text {
  static std::expected<std::string, std::string> take(CommandCall& call) { return call.arg_text(K.view()); }
};
template <Key K>
struct Flag {
  static std::expected<bool, std::string> take(CommandCall& call) { return call.arg_bool(K.view()); }
};
template <Key K>
struct U64 {
  static std::expected<std::uint64_t, std::string> take(CommandCall& call) { return call.arg_u64(K.view()); }
};
// Absent or null is none.
template <Key K>
struct Optional {
  static std::expected<std::optional<nlohmann::json>, std::string> take(CommandCall& call) {
    return call.arg_optional(K.view());
  }
};
template <Key K>
struct OptionalFlag {
  static std::expected<std::optional<bool>, std::string> take(CommandCall& call) {
    return call.arg_optional_bool(K.view());
  }
};

// A reference taken from the call is passed as the reference itself, so that it converts as the
// body's parameter asks (a window label to a std::string_view, say); a value is moved on.
template <class T>
T& pass(std::reference_wrapper<T>& ref) {
  return ref.get();
}
template <class T>
T&& pass(T& value) {
  return std::move(value);
}

template <auto Body, class... Takes>
CommandResult forward(CommandCall& call) {
  std::tuple<std::optional<typename decltype(Takes::take(call))::value_type>...> taken;
  std::string refusal;
  // In the order of the row, stopping at the first refusal.
  const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto got = Takes::take(call);
      if (!got) {
        refusal = std::move(got).error();
        return false;
      }
      std::get<I>(taken).emplace(std::move(*got));
      return true;
    }() && ...);
  }(std::index_sequence_for<Takes...>{});
  if (!all) return std::unexpected(std::move(refusal));
  return std::apply([](auto&... value) -> CommandResult { return Body(pass(*value)...); }, taken);
}

}  // namespace korrin_desktop::platform
