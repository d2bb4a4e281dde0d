// The asset protocol as WebKit serves it (the shell's own header, beside WebKit's).
#pragma once

#include <webkit2/webkit2.h>

namespace klipso_desktop::shell::asset_protocol {

// Registers asset:// with the web context: answered from `scope()`, streamed a slice at a
// time, readable by our pages' origin.
void install(WebKitWebContext* web);

}  // namespace klipso_desktop::shell::asset_protocol
