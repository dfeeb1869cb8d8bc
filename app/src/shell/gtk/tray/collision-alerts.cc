#include "collision-alerts.h"

#include <string>

#include "status-item.h"

namespace tarnwick {

struct CollisionAlerts::Target {
  GApplication* app;
  StatusItem& item;
  const AppState& state;
  std::vector<std::string> shown;  // the menu's lines
  bool alive = true;               // read and written on the UI thread only

  void apply(const CycleStatus& status);
};

namespace {

void send_notification(GApplication* app, const std::string& text) {
  g_autoptr(GNotification) notification = g_notification_new("Collision");
  g_notification_set_body(notification, text.c_str());
  g_notification_set_default_action(notification,
                                    (std::string("app.") + kShowStatusAction).c_str());
  g_application_send_notification(app, "collision", notification);
}

}  // namespace

void CollisionAlerts::Target::apply(const CycleStatus& status) {
  if (!alive) return;
  // A cycle without an answer knows nothing new: the overlap lines stay as they were.
  if (!status.reachable) return;
  if (std::vector<std::string> lines = status_menu_lines(status); lines != shown) {
    shown = std::move(lines);
    item.set_overlap_lines(shown);
  }
  if (!status.fresh.empty() && state.copy().notify_collisions)
    send_notification(app, overlap_message(status.fresh));
}

CollisionAlerts::CollisionAlerts(GApplication* app, StatusItem& item, const AppState& state)
    : target_(std::make_shared<Target>(Target{app, item, state, {}, true})) {}

CollisionAlerts::~CollisionAlerts() {
  target_->alive = false;
}

void CollisionAlerts::apply(const CycleStatus& status) {
  target_->apply(status);
}

StatusSetter CollisionAlerts::status_setter() const {
  struct Posted {
    std::shared_ptr<Target> target;
    CycleStatus status;
  };
  std::weak_ptr<Target> weak = target_;
  return [weak](const CycleStatus& status) {
    auto target = weak.lock();
    if (!target) return;
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
          posted->target->apply(posted->status);
          return G_SOURCE_REMOVE;
        },
        new Posted{std::move(target), status});
  };
}

}  // namespace tarnwick
