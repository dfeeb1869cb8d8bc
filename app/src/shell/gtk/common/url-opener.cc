/*
 * Launches the address through GIO; a failure only fills a local error, freed on return.
 */
#include "url-opener.h"

#include <gio/gio.h>

namespace tarnwick {

void open_with_default_handler(const std::string& uri) {
  g_autoptr(GError) ignored = nullptr;
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &ignored);
}

}  // namespace tarnwick
