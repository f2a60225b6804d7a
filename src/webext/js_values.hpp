#pragma once
// The few ways in which the extension makes, reads and calls the page's JavaScript values, in the
// GLib API (JSCValue) and in the engine's C API (JSValueRef). Functions that return a JSCValue*
// give a new reference that the caller owns (g_autoptr(JSCValue) or GObjectRef).

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::webext {

// Drops the exception that a call of the GLib API left pending in `ctx`, if any: the next call
// of the API would find it and misbehave.
void clear_exception(JSCContext* ctx);

// Calls a function of the page from outside its scripts, or from inside one of ours. The
// functions called this way catch what they run, so an exception can only be one of the
// engine's own (an exhausted stack, say); it is dropped. The result, or null.
[[nodiscard]] JSCValue* call_function(JSCValue* fn, std::initializer_list<JSCValue*> args);
// The same, dropping the result.
void call_and_drop(JSCValue* fn, std::initializer_list<JSCValue*> args);

// A JavaScript string of exactly these bytes (NULs included); the shell's texts are UTF-8, and
// anything else is shown with replacement characters rather than lost.
[[nodiscard]] JSCValue* string_of(JSCContext* ctx, std::string_view text);
// The same in the C API, for a text of the shell's without NULs (JSON text, a session id).
[[nodiscard]] JSValueRef string_value(JSGlobalContextRef ctx, std::string_view text);
// The UTF-8 text of a string value of the C API; none when it cannot be read.
[[nodiscard]] std::optional<std::string> utf8_of(JSContextRef ctx, JSValueRef string);

// Whether the window object `global` has an opener.
[[nodiscard]] bool has_opener(JSCValue* global);

}  // namespace korrin_desktop::webext
