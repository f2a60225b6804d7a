#pragma once
// Owning handles for the references that the extension keeps beyond one scope: a GObject kept in
// a struct (a page's settle functions, an array being filled), a string of JavaScriptCore's C
// API, a retained script context, and a value protected from the collector. Each gives its
// reference back when it goes, so no path can leak one or give it back twice. A reference held
// only inside one function is a g_autoptr or g_autofree there instead.
//
//   GObjectRef<JSCValue> kept = GObjectRef<JSCValue>::take(jsc_value_new_null(ctx));
//   JsString name("id");                                // JSStringRelease when it goes
//   ProtectedObject listener(global, function);         // JSValueUnprotect when it goes

#include <JavaScriptCore/JavaScript.h>
#include <glib-object.h>

#include <utility>

namespace korrin_desktop::webext {

// One strong reference to a GObject, or none.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a function's transfer-full result).
  [[nodiscard]] static GObjectRef take(T* object) { return GObjectRef(object); }
  // Adds a reference of its own to an object the caller only borrows.
  [[nodiscard]] static GObjectRef share(T* object) {
    return GObjectRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) g_object_unref(old);
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A string of JavaScriptCore's C API, released when it goes.
class JsString {
 public:
  explicit JsString(const char* utf8) : string_(JSStringCreateWithUTF8CString(utf8)) {}
  // Takes over a string the caller owns (a Copy function's result); may be null.
  [[nodiscard]] static JsString take(JSStringRef string) { return JsString(string); }
  JsString(JsString&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
  JsString& operator=(JsString&&) = delete;
  JsString(const JsString&) = delete;
  ~JsString() {
    if (string_) JSStringRelease(string_);
  }
  [[nodiscard]] JSStringRef get() const { return string_; }
  explicit operator bool() const { return string_ != nullptr; }

 private:
  explicit JsString(JSStringRef string) : string_(string) {}
  JSStringRef string_ = nullptr;
};

// A script context of the C API, retained: it outlives its document for as long as it is held.
class RetainedContext {
 public:
  RetainedContext() = default;
  explicit RetainedContext(JSGlobalContextRef ctx) : ctx_(ctx ? JSGlobalContextRetain(ctx) : nullptr) {}
  RetainedContext(RetainedContext&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  RetainedContext& operator=(RetainedContext&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
  }
  RetainedContext(const RetainedContext&) = delete;
  RetainedContext& operator=(const RetainedContext&) = delete;
  ~RetainedContext() { reset(); }

  [[nodiscard]] JSGlobalContextRef get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  void reset() {
    if (JSGlobalContextRef old = std::exchange(ctx_, nullptr)) JSGlobalContextRelease(old);
  }

 private:
  JSGlobalContextRef ctx_ = nullptr;
};

// An object of a script context, kept from the collector (and its context kept alive) while held.
class ProtectedObject {
 public:
  ProtectedObject() = default;
  ProtectedObject(JSGlobalContextRef ctx, JSObjectRef object) : ctx_(ctx), object_(object) {
    if (object_) JSValueProtect(ctx_.get(), object_);
  }
  ProtectedObject(ProtectedObject&& other) noexcept
      : ctx_(std::move(other.ctx_)), object_(std::exchange(other.object_, nullptr)) {}
  ProtectedObject& operator=(ProtectedObject&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = std::move(other.ctx_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ProtectedObject(const ProtectedObject&) = delete;
  ProtectedObject& operator=(const ProtectedObject&) = delete;
  ~ProtectedObject() { reset(); }

  [[nodiscard]] JSObjectRef get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (JSObjectRef old = std::exchange(object_, nullptr)) JSValueUnprotect(ctx_.get(), old);
    ctx_.reset();
  }

 private:
  RetainedContext ctx_;  // released after the object is unprotected
  JSObjectRef object_ = nullptr;
};

}  // namespace korrin_desktop::webext
