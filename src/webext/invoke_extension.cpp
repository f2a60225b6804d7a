// The web-process extension's entry: WebKit loads it into each web process, where it gives
// every page its channel to the shell (page_channel.hpp) and the main frame of every document of
// the app's own origin the page-side invoke function (invoke_function.hpp), before any page
// script. The shell judges every call again on its side: neither check alone is the guard.
// Documents that may not reach the shell get the start scripts' globals held empty instead.

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <set>
#include <string_view>

#include "console_log.hpp"
#include "invoke_function.hpp"
#include "js_values.hpp"
#include "page_channel.hpp"
#include "shell_names.hpp"

namespace {

namespace platform = korrin_desktop::platform;
using korrin_desktop::webext::clear_exception;
using korrin_desktop::webext::define_invoke;
using korrin_desktop::webext::has_opener;
using korrin_desktop::webext::PageChannel;

// The one origin whose documents get the invoke function: the app's own pages and the blob:,
// about:blank and about:srcdoc documents they make. Another host or port of the scheme, and any
// http(s) host (korrin.localhost included), is someone else.
using platform::kAppOrigin;
// Sent by the shell to an opener's page when it opens a window for one of that page's
// window.open calls whose pages may reach no command (a popup that may navigate anywhere).
constexpr const char* kClosedPageMessage = platform::kClosedPageMessage.data();
// The globals that the shell's start scripts define in the windows that carry them, and the
// invoke function itself. A document that may not reach the shell gets each of them held as an
// empty property that no script can set, so that the start scripts, which run in every
// document of the main frame, define nothing, and the page cannot plant its own in their place
// to catch what the shell hands the app (launch paths, account status, control requests).
constexpr const char* kStartScriptGlobals[] = {"__krShellFlags",     "korrinDesktop",      "__krDesktopWindows",
                                               "__krDesktopControl", "__krDesktopAccount", "__krDesktopOpen",
                                               platform::kInvokeFunction.data()};

// Pages whose documents get no invoke function: those the shell opened for a page's window.open
// and told us of. The message can arrive after the new page's first (blank) document exists, whose
// window object the page's first real document may keep, so a document that has an opener is
// treated the same way from the start.
std::set<guint64> g_closed_pages;

void hold_empty(JSCContext* ctx, JSCValue* global) {
  for (const char* name : kStartScriptGlobals) {
    g_autoptr(JSCValue) undefined = jsc_value_new_undefined(ctx);
    jsc_value_object_define_property_data(global, name, static_cast<JSCValuePropertyFlags>(0), undefined);
  }
  clear_exception(ctx);
}

// The document's origin as WebKit holds it for its security checks: what an about:blank or
// about:srcdoc took from its maker, the origin a blob: URL was made in, an opaque one for data:.
bool is_app_document(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* document = webkit_web_page_get_dom_document(page);
  g_autofree gchar* origin = document ? webkit_dom_document_get_origin(document) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return origin != nullptr && std::string_view(origin) == kAppOrigin;
}

// A document of another origin in a popup of the app's windows would hold the app's window as
// its opener: it could take that window to about:blank or reload the app in it, and find it by
// name. Setting the Window's opener to null disowns the opener in the engine itself (a property
// defined over it would only hide it), so the opening window is no longer this page's to reach.
void disown_opener(JSCContext* ctx, JSCValue* global) {
  if (!has_opener(global)) return;
  g_autoptr(JSCValue) null = jsc_value_new_null(ctx);
  jsc_value_object_set_property(global, "opener", null);
  clear_exception(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Frames inside the page never get the function: only the top document speaks for the window.
  if (!webkit_frame_is_main_frame(frame)) return;
  g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(ctx);
  PageChannel* channel = PageChannel::of(page);
  const bool own = is_app_document(page);
  if (!own) disown_opener(ctx, global);
  const bool may_call = channel != nullptr && !g_closed_pages.contains(webkit_web_page_get_id(page)) &&
                        !has_opener(global) && own;
  const bool defined = may_call && define_invoke(ctx, global, page);
  if (!defined) hold_empty(ctx, global);
  // Relays go only to the app's own documents, where its calls come from. Deprecated with the
  // rest of this API; the relay's one call is made in the C API with it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef global_ref = defined ? webkit_frame_get_javascript_context_for_script_world(frame, world) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (channel) channel->set_document(defined ? ctx : nullptr, global_ref);
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kClosedPageMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 id = 0;
    g_variant_get(params, "(t)", &id);
    g_closed_pages.insert(id);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  new PageChannel(page);  // owned by the page
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  korrin_desktop::webext::log_console_messages(extension);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
