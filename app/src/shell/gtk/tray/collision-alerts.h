#pragma once

#include <memory>
#include <vector>

#include <gio/gio.h>

#include "config.h"
#include "cycle-status.h"
#include "reporter.h"

namespace tarnwick {

class StatusItem;

// Name of the application action that a notification's click runs.
inline constexpr const char* kShowStatusAction = "show-status";

// Brings each cycle's overlaps where the user looks: the menu's status lines (status_menu_lines),
// rebuilt only when they change, and a desktop notification for new overlaps when the settings
// allow.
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
  void apply(const CycleStatus& status);

  // For the reporter: callable from any thread; the status is carried to the UI thread and
  // dropped if these alerts are gone by then.
  StatusSetter status_setter() const;

 private:
  struct Target;
  void ask_for_markup();

  std::shared_ptr<Target> target_;
};

}  // namespace tarnwick
