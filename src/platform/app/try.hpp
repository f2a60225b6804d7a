#pragma once
// KR_TRY: the early return of a failed std::expected, inside a function that itself returns a
// std::expected with a std::string error. The value of a success is the expression's value.
//
//   std::expected<Listing, std::string> list(CommandCall& call) {
//     const std::string path = KR_TRY(call.arg_text("path"));   // a refusal returns here
//     KR_TRY(check_granted(path));                               // std::expected<void, ...> too
//     return read_listing(path);
//   }
//
// A statement expression (a GNU extension g++ and clang share), hence __extension__ under -Wpedantic.

#include <expected>
#include <type_traits>
#include <utility>

namespace korrin_desktop::platform {

// The value of a success, moved out; nothing for std::expected<void, E>.
template <class T, class E>
T release_value(std::expected<T, E>&& result) {
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace korrin_desktop::platform

#define KR_TRY(expression)                                                        \
  __extension__({                                                                 \
    auto kr_try_result_ = (expression);                                           \
    if (!kr_try_result_) return std::unexpected(std::move(kr_try_result_).error()); \
    ::korrin_desktop::platform::release_value(std::move(kr_try_result_));         \
  })
