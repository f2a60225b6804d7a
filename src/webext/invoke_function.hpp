#pragma once
// The page-side invoke function of one document: the glue (invoke_glue.js) that the page calls,
// and its native half, which frames each call as a packet for the page's channel
// (page_channel.hpp). Raw bytes go inside the packet or, when large, as a sealed memory file, so
// they are never turned into JSON, base64 or scheme chunks.

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

namespace korrin_desktop::webext {

// Gives the document its invoke function, as a property of `global` that no page script can
// replace or remove; false when the glue could not be set up.
[[nodiscard]] bool define_invoke(JSCContext* ctx, JSCValue* global, WebKitWebPage* page);

}  // namespace korrin_desktop::webext
