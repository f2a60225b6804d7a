// Making, reading and calling the page's JavaScript values (js_values.hpp).

#include "js_values.hpp"

#include <cstring>

#include "js_refs.hpp"

namespace korrin_desktop::webext {

// Checks first, so the clear runs only when an exception is actually pending.
void clear_exception(JSCContext* ctx) {
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
}

JSCValue* call_function(JSCValue* fn, std::initializer_list<JSCValue*> args) {
  // The initializer list's elements are passed, in order, as the argument array; the cast only
  // drops the const that the list puts on its pointer.
  JSCValue* result = jsc_value_function_callv(fn, static_cast<guint>(args.size()), const_cast<JSCValue**>(args.begin()));
  // The exception is cleared in the context that `fn` belongs to, which is where the call ran.
  clear_exception(jsc_value_get_context(fn));
  return result;
}

void call_and_drop(JSCValue* fn, std::initializer_list<JSCValue*> args) {
  // The result is unreferenced when this scope ends; a null result is simply skipped.
  g_autoptr(JSCValue) result = call_function(fn, args);
}

JSCValue* string_of(JSCContext* ctx, std::string_view text) {
  const bool valid = g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr);
  // The engine copies the text into a string of its own, so valid text is lent, not copied.
  g_autoptr(GBytes) bytes = nullptr;
  if (valid) {
    bytes = g_bytes_new_static(text.data(), text.size());
  } else {
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // g_utf8_make_valid returns a new NUL-terminated text with replacement characters in place of
    // bad bytes; the GBytes takes it over and frees it.
    bytes = g_bytes_new_take(made, std::strlen(made));
  }
  return jsc_value_new_string_from_bytes(ctx, bytes);
}

JSValueRef string_value(JSGlobalContextRef ctx, std::string_view text) {
  // JsString needs a NUL-terminated C text, so even valid text is copied to add the terminator;
  // the string would end at the first NUL, which is why callers pass text without NULs.
  g_autofree gchar* valid = g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)
                                ? g_strndup(text.data(), text.size())
                                : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  const JsString string(valid);
  return JSValueMakeString(ctx, string.get());
}

std::optional<std::string> utf8_of(JSContextRef ctx, JSValueRef value) {
  const JsString string = JsString::take(JSValueToStringCopy(ctx, value, nullptr));
  if (!string) return std::nullopt;
  // The buffer is sized to the engine's worst-case UTF-8 length, terminator included, so the
  // conversion cannot be cut short.
  std::string text(JSStringGetMaximumUTF8CStringSize(string.get()), '\0');
  const std::size_t written = JSStringGetUTF8CString(string.get(), text.data(), text.size());
  // The count includes the terminator: "ab" gives 3, and the text is cut to 2. A count of 0 leaves
  // an empty text.
  text.resize(written > 0 ? written - 1 : 0);  // without the NUL it ends with
  return text;
}

bool has_opener(JSCValue* global) {
  g_autoptr(JSCValue) opener = jsc_value_object_get_property(global, "opener");
  // A failed read, null and undefined all count as no opener.
  return opener && !jsc_value_is_null(opener) && !jsc_value_is_undefined(opener);
}

}  // namespace korrin_desktop::webext
