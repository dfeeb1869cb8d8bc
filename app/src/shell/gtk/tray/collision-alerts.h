#pragma once

#include <memory>
#include <vector>

#include <gio/gio.h>

#include "config.h"
#include "reporter.h"
#include "status-text.h"
#include "upstream.h"

namespace tarnwick {

class StatusItem;

// Name of the application action that a notification's click runs.
inline constexpr const char* kShowStatusAction = "show-status";

// Brings each cycle and each upstream check where the user looks: the title, the menu's lines
// at the top (status_menu_lines, then what the upstream holds), rebuilt only when they
// change, and a desktop notification for a new "same lines" overlap (a new "same file" one
// too with notify_same_file) and for new conflicts waiting upstream, when the settings allow.
// Notifications go through GApplication, so they reach whichever notification service the
// desktop runs; a click runs the application action "show-status". The body is escaped as
// markup unless the service says it does not read markup.
class CollisionAlerts {
 public:
  CollisionAlerts(GApplication* app, StatusItem& item, const AppState& state);
  ~CollisionAlerts();
  CollisionAlerts(const CollisionAlerts&) = delete;
  CollisionAlerts& operator=(const CollisionAlerts&) = delete;

  // UI thread only.
  void apply(const PanelView& view);

  // For the reporter: callable from any thread; the cycle's panel view is made there and
  // carried to the UI thread in one post, dropped if these alerts are gone by then.
  StatusSetter status_setter() const;

  // The same for the upstream checker's reports.
  UpstreamSetter upstream_setter() const;

  // What runs on the UI thread; posted work holds it while the alerts may go away.
  struct Target;

 private:
  void ask_for_markup();

  std::shared_ptr<Target> target_;
};

}  // namespace tarnwick
