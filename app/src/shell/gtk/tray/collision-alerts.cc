#include "collision-alerts.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "status-item.h"
#include "text.h"

namespace tarnwick {

struct CollisionAlerts::Target {
  GApplication* app;
  StatusItem& item;
  const AppState& state;
  std::vector<std::string> overlap_lines;  // status_menu_lines: the cycle's state, graded overlaps
  std::vector<std::string> upstream_lines;
  std::vector<std::string> shown;        // the menu's lines
  std::set<std::string> told_conflicts;  // the upstream conflicts already notified
  bool alive = true;                     // read and written on the UI thread only
  // Whether the notification service reads the body as markup. Until it has said that it
  // does not, names and paths are escaped: they come from other people, and a service that
  // reads markup would show "<b>x</b>" bold and a link as a link.
  bool body_markup = true;

  void apply(const PanelView& view);
  void apply(const UpstreamReport& report);
  void show_lines();
};

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";

void send_notification(GApplication* app, const char* id, const char* title,
                       const std::string& text, bool markup) {
  g_autoptr(GNotification) notification = g_notification_new(title);
  // A path or a commit subject may be any length: the body is cut like the menu's lines.
  const std::string body = notification_body(text);
  g_notification_set_body(notification, (markup ? escape_markup(body) : body).c_str());
  g_notification_set_default_action(notification,
                                    (std::string("app.") + kShowStatusAction).c_str());
  g_application_send_notification(app, id, notification);
}

}  // namespace

void CollisionAlerts::Target::show_lines() {
  std::vector<std::string> lines = overlap_lines;
  lines.insert(lines.end(), upstream_lines.begin(), upstream_lines.end());
  if (lines == shown) return;
  shown = std::move(lines);
  item.set_overlap_lines(shown);
}

void CollisionAlerts::Target::apply(const PanelView& view) {
  if (!alive) return;
  item.set_title(view.title);
  // A cycle that is not current shows the last known overlaps as such, with their time.
  overlap_lines = view.menu_lines;
  show_lines();
  if (!view.notification.empty())
    send_notification(app, "collision", "Collision", view.notification, body_markup);
}

// A failed check shows its reason and changes nothing else: no notification, and conflicts
// told before stay told.
void CollisionAlerts::Target::apply(const UpstreamReport& report) {
  if (!alive) return;
  upstream_lines = upstream_menu_lines(report);
  show_lines();
  if (!report.failure.empty()) return;
  const std::set<std::string> now(report.conflicts.begin(), report.conflicts.end());
  const bool news = std::any_of(now.begin(), now.end(),
                                [&](const std::string& f) { return !told_conflicts.contains(f); });
  told_conflicts = now;
  if (news && state.copy().notify_collisions) {
    send_notification(app, "upstream", "Conflict upstream", upstream_conflict_message(report),
                      body_markup);
  }
}

CollisionAlerts::CollisionAlerts(GApplication* app, StatusItem& item, const AppState& state)
    : target_(std::make_shared<Target>(Target{app, item, state, {}, {}, {}, {}, true, true})) {
  ask_for_markup();
}

// Asks the notification service for its capabilities ("body-markup"); the answer arrives on
// the UI thread. A service that cannot be asked leaves the body escaped.
void CollisionAlerts::ask_for_markup() {
  GDBusConnection* bus = g_application_get_dbus_connection(target_->app);
  if (bus == nullptr) return;
  g_dbus_connection_call(
      bus, kNotifications, "/org/freedesktop/Notifications", kNotifications, "GetCapabilities",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Target>> weak(static_cast<std::weak_ptr<Target>*>(data));
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto target = weak->lock();
        if (!target || reply == nullptr) return;
        g_autofree const gchar** caps = nullptr;
        g_variant_get(reply, "(^a&s)", &caps);
        bool markup = false;
        for (const gchar** cap = caps; cap != nullptr && *cap != nullptr; ++cap)
          markup = markup || g_strcmp0(*cap, "body-markup") == 0;
        target->body_markup = markup;
      },
      new std::weak_ptr<Target>(target_));
}

CollisionAlerts::~CollisionAlerts() {
  target_->alive = false;
}

void CollisionAlerts::apply(const PanelView& view) {
  target_->apply(view);
}

namespace {

// Carries a value from any thread to the target's apply() on the UI thread; dropped when the
// target is gone by then.
template <typename Value>
void post(std::weak_ptr<CollisionAlerts::Target> weak, const Value& value) {
  struct Posted {
    std::shared_ptr<CollisionAlerts::Target> target;
    Value value;
  };
  auto target = weak.lock();
  if (!target) return;
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
        posted->target->apply(posted->value);
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(target), value});
}

}  // namespace

StatusSetter CollisionAlerts::status_setter() const {
  std::weak_ptr<Target> weak = target_;
  const AppState* state = &target_->state;
  return [weak, state](const CycleStatus& status) {
    const Config config = state->copy();
    post(weak, panel_view(status, config.notify_collisions));
  };
}

UpstreamSetter CollisionAlerts::upstream_setter() const {
  std::weak_ptr<Target> weak = target_;
  return [weak](const UpstreamReport& report) { post(weak, report); };
}

}  // namespace tarnwick
