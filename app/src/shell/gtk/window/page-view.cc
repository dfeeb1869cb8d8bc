/*
 * Hosts the settings page in a WebKit view, serves its files through a custom URI scheme and
 * connects its script calls to the program. A page request goes through SchemeServer::serve, a
 * script message through Impl::on_message to the gate and then to dispatch, and a navigation
 * through Impl::on_decide_policy. The constructor sets up the context, the content manager and the
 * view in that order, since the view takes the other two when it is created; load comes after all
 * of it. WebKit's callbacks hold a raw pointer to Impl, which the destructor disconnects.
 */
#include "page-view.h"

#include <libsoup/soup.h>

#include <optional>
#include <utility>

#include "paths.h"

namespace tarnwick {
namespace {

constexpr const char* kScheme = "tarnwick";
constexpr const char* kHandlerName = "tarnwick";
constexpr const char* kBridgeScriptResource = "/bridge.js";

// What the scheme handler needs; owned by the web context, which may outlive the PageView.
struct SchemeServer {
  PageSource source;
  bool with_policy = true;

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static void destroy(gpointer data) { delete static_cast<SchemeServer*>(data); }
};

void SchemeServer::serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<const SchemeServer*>(data);
  PageResponse answer =
      page_response(self->source, webkit_uri_scheme_request_get_uri(request), self->with_policy);

  // g_bytes_new copies the body, so the stream stays readable after answer goes out of scope;
  // WebKit may read it after this function has returned. The stream keeps its own reference to the
  // bytes.
  const auto length = static_cast<gint64>(answer.body.size());
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

struct PageView::Impl {
  PageViewOptions options;
  BridgeGate gate;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  // Bridge calls not yet answered; shared with the answers, which may come after the view.
  std::shared_ptr<int> in_flight = std::make_shared<int>(0);

  // The gate reads options, not opts, which has been moved from by then. This relies on options
  // being declared before gate, because members are initialized in declaration order.
  explicit Impl(PageViewOptions opts) : options(std::move(opts)), gate(options.bridge_secret) {}

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
};

// Accepted and refused calls are answered through the same closure, so the page gets an envelope
// either way. A refused call raises in_flight by one and lowers it again before this returns; an
// accepted one keeps it raised until the dispatcher answers.
gboolean PageView::Impl::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  g_autofree char* json = jsc_value_to_json(value, 0);
  Result<BridgeCall> call = self->gate.admit(json != nullptr ? json : "");

  // The reply may come later (pick_folder answers when its dialog closes): keep the reply and
  // the script context alive until then.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  ++*self->in_flight;
  // Must run exactly once per call: it lowers the count and drops both references taken above, so
  // a second run would release them twice, and a missing run would leave the call counted as in
  // flight. It captures the counter and not self, which lets it run after the PageView is gone.
  auto answer = [reply, context, in_flight = self->in_flight](Result<CommandResult> result) {
    --*in_flight;
    const std::string text = reply_envelope(result);
    g_autoptr(JSCValue) js_text = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, js_text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };

  if (!call.ok()) {
    answer(Error{call.error()});
  } else {
    self->options.dispatch(call.value().name, call.value().args_json, std::move(answer));
  }
  // TRUE tells WebKit that the message is handled here and that the reply may follow later.
  return TRUE;
}

// Returning FALSE leaves response decisions to WebKit's default. The remaining types, navigation
// and new window, both carry a navigation action, which makes the cast below valid.
gboolean PageView::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<Impl*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Both conditions are needed for a user's click: a script calling click() on a link can give the
  // link type without a user gesture, and such a request is passed on as not clicked.
  const NavigationRequest request{
      uri != nullptr ? uri : "",
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          webkit_navigation_action_is_user_gesture(action)};

  switch (self->options.navigation(request)) {
    case NavigationDecision::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::kOpenInBrowser:
      webkit_policy_decision_ignore(decision);
      // Without an open_url handler the navigation is just dropped.
      if (self->options.open_url) self->options.open_url(std::string(request.uri));
      break;
    case NavigationDecision::kRefuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

PageView::PageView(PageViewOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& im = *impl_;
  // Has to come before resource_text below, which looks up the bridge script.
  register_resources();

  // The web view's own storage goes to folders of the application, not ones named after the
  // program (where other tools of the same name keep their data).
  g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), kAppId, "webkit", nullptr);
  g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), kAppId, "webkit", nullptr);
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  im.context = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  // The context frees the SchemeServer through destroy, so the destructor here must not.
  // Registration comes before any load, or the first page address would have no handler.
  webkit_web_context_register_uri_scheme(
      im.context, kScheme, &SchemeServer::serve,
      new SchemeServer{im.options.source, im.options.send_content_security_policy},
      &SchemeServer::destroy);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(im.context);
  // Marks the scheme as a secure context, as https is, so that web features limited to such
  // contexts work; the next call lets requests to it take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  im.content = webkit_user_content_manager_new();
  const std::string script = im.gate.page_script(resource_text(kBridgeScriptResource).value_or(""));
  const std::string allowed = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  // The script runs before the page's own scripts, so they can rely on the bridge from their first
  // line. It goes into the top frame only, and only for addresses under kPageOrigin, so a frame or
  // a foreign page does not receive it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(im.content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so that no message can arrive without a listener.
  // The part after "::" has to equal kHandlerName, or the signal would not fire for this handler.
  g_signal_connect(im.content, "script-message-with-reply-received::tarnwick",
                   G_CALLBACK(&Impl::on_message), &im);
  webkit_user_content_manager_register_script_message_handler_with_reply(im.content, kHandlerName,
                                                                         nullptr);

  im.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", im.context,
                                         "user-content-manager", im.content, nullptr));
  // A new widget's reference is floating; sinking it gives this object its own, so the view stays
  // valid until the destructor even if its container is destroyed first.
  g_object_ref_sink(im.view);
  WebKitSettings* settings = webkit_web_view_get_settings(im.view);
  // The page's copy buttons put invite links on the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // A form page gains nothing from GPU compositing, which costs an OpenGL stack in both
  // processes (tens of megabytes, more with a software renderer) and time before first paint.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(im.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &im);
}

// The container may still hold the view after this, so the handlers that point at im are removed
// before im is freed. Unanswered calls keep their own references and can still finish.
PageView::~PageView() {
  Impl& im = *impl_;
  g_signal_handlers_disconnect_by_data(im.view, &im);
  g_signal_handlers_disconnect_by_data(im.content, &im);
  webkit_user_content_manager_unregister_script_message_handler(im.content, kHandlerName);
  g_object_unref(im.view);
  g_object_unref(im.content);
  g_object_unref(im.context);
}

GtkWidget* PageView::widget() const {
  return GTK_WIDGET(impl_->view);
}

WebKitWebView* PageView::web_view() const {
  return impl_->view;
}

int PageView::calls_in_flight() const {
  return *impl_->in_flight;
}

void PageView::load(const std::string& uri) {
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

}  // namespace tarnwick
