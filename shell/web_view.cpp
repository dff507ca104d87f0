// The web view's side of the shell: schemes, the command channel, events, navigation and file drops.
#include "shell/web_view.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "config/embedded_ui.h"
#include "core/log.h"
#include "shell/page_bridge_js.h"

namespace nv::shell {
namespace {

constexpr const char* kTarget = "norvane_shell::webview";
// Must match the detail in the "script-message-with-reply-received::norvane" signal that
// make_content_manager connects; if the two differ, messages never reach on_message.
constexpr const char* kChannelName = "norvane";

// The channel's state, one per content manager (one web view each).
struct Channel {
  CommandSink sink;
  // Null until install_view_policies fills it in. While it is null, on_app_origin is false and
  // on_message refuses each command.
  WebKitWebView* view = nullptr;
};

// Returns an empty string both when the URI does not parse and when the part is missing, so
// callers compare without null checks. `part` returns a pointer into `parsed`, so the text is
// copied out before `parsed` is released.
std::string uri_component(const char* uri, GUriFlags flags, const char* (*part)(GUri*)) {
  g_autoptr(GUri) parsed = g_uri_parse(uri, flags, nullptr);
  if (!parsed) return {};
  const char* p = part(parsed);
  return p ? p : "";
}

// The shared end of both scheme handlers, for successes and refusals alike. The stream holds its
// own reference to the body, so callers may drop theirs on return. A policy header is sent only
// when one is given: serve_app passes the asset's own, while refusals and media files have none.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body, const char* content_type,
            const std::optional<std::string>& policy) {
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void refuse(WebKitURISchemeRequest* request, guint status, const char* reason) {
  g_autoptr(GBytes) empty = g_bytes_new_static("", 0);
  finish(request, status, reason, empty, "text/plain", std::nullopt);
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The host is checked before the lookup, so the embedded files answer under one origin only. A
  // URI that does not parse gives an empty host and ends here as well.
  if (uri_component(uri, G_URI_FLAGS_NONE, g_uri_get_host) != "localhost") return refuse(request, 404, "Not Found");
  // Built on the first request and kept for the life of the process.
  static const config::EmbeddedUiAssets assets = config::embedded_ui_assets();
  auto file = assets.serve(uri_component(uri, G_URI_FLAGS_NONE, g_uri_get_path));
  if (!file) return refuse(request, 404, "Not Found");
  // The bytes move to a heap string that the GBytes points into and deletes with its last
  // reference. The response may still be reading after this function returns, so a local string
  // would not live long enough. The other fields of `file` are untouched by the move and are still
  // used below.
  auto* copy = new std::string(std::move(file->bytes));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                     [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  finish(request, 200, "OK", body, file->content_type.c_str(), file->security_policy);
}

struct AssetScope {
  // Asked again on each asset request, so a changed folder applies from the next request. No value
  // means that every asset is refused.
  std::function<std::optional<std::filesystem::path>()> media_dir;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* scope = static_cast<AssetScope*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto media = scope->media_dir();
  std::optional<std::filesystem::path> file;
  // The path is taken still percent-encoded because asset_file_in_scope decodes it. Decoding here
  // too would turn a file really named "a%20b.png" into "a b.png".
  if (media && uri_component(uri, G_URI_FLAGS_NONE, g_uri_get_host) == "localhost")
    file = asset_file_in_scope(uri_component(uri, G_URI_FLAGS_ENCODED, g_uri_get_path), *media);
  if (!file) {
    log::debug(kTarget, "asset refused: {}", uri);
    return refuse(request, 403, "Forbidden");
  }
  gchar* contents = nullptr;
  gsize length = 0;
  // A file that passed the scope check but cannot be read gives 404, while one out of scope gives
  // 403 above.
  if (!g_file_get_contents(file->c_str(), &contents, &length, nullptr)) return refuse(request, 404, "Not Found");
  // Takes over `contents`, which must not be freed here.
  g_autoptr(GBytes) body = g_bytes_new_take(contents, length);
  // With no data passed, the type is guessed from the file name alone.
  g_autofree gchar* guessed = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
  g_autofree gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  finish(request, 200, "OK", body, mime ? mime : "application/octet-stream", std::nullopt);
}

// Both tests are needed. The verdict also allows about:blank and about:srcdoc, which the prefix
// test rules out; the prefix test alone would accept a longer host that merely begins with the
// origin, which the verdict rules out.
bool on_app_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && navigation_verdict(uri, false) == Navigation::Allow && std::string_view(uri).starts_with(kAppOrigin);
}

std::string answer_text(bool ok, const Json& value) { return dump_json(Json{{"ok", ok}, {"value", value}}); }

// Every answer travels as the reply's text: JavaScript values made for a reply belong to a context
// that WebKit releases soon after the message, so an answer that comes later could not be made as a
// value. The page script tells answers from WebKit's own failures by kAnswerMark.
constexpr std::string_view kAnswerMark = "\u0001norvane-answer:";

// Successes and failures both use the error path of the reply, so the "ok" field in the text is
// what tells them apart on the page.
void send_answer(WebKitScriptMessageReply* reply, bool ok, const Json& value) {
  std::string text = std::string(kAnswerMark) + answer_text(ok, value);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Checks the sender, then the message's shape, then hands the command to the sink. Returning TRUE
// tells WebKit that the reply is taken care of, even if the answer comes later. The page is
// checked on each message because the view may have navigated since the last one.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  if (!on_app_origin(channel->view)) {
    log::warn(kTarget, "command refused: the page is not the application's own");
    send_answer(reply, false, "Commands are only accepted from the application's own pages");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    send_answer(reply, false, "malformed command message");
    return TRUE;
  }
  g_autofree gchar* text = jsc_value_to_string(value);
  auto message = parse_json_strict(text);
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    send_answer(reply, false, "malformed command message");
    return TRUE;
  }
  std::string name = (*message)["cmd"].get<std::string>();
  std::optional<Json> args;
  // Arguments that are absent or not an object are passed on as "none" rather than refused, so the
  // sink must cope with a command without them.
  if (auto it = message->find("args"); it != message->end() && it->is_object()) args = *it;

  // The reply is kept alive until answered; an unanswered call is released with the last copy.
  struct Pending {
    WebKitScriptMessageReply* reply;
    bool answered = false;
    ~Pending() { webkit_script_message_reply_unref(reply); }
  };
  // Copies of the callback share this one Pending, and with it the `answered` flag and the single
  // reference to the reply.
  auto pending = std::make_shared<Pending>(webkit_script_message_reply_ref(reply));
  channel->sink(channel->view, std::move(name), std::move(args), [pending](bool ok, const Json& v) {
    // Only the first answer is sent; later calls do nothing.
    if (std::exchange(pending->answered, true)) return;
    send_answer(pending->reply, ok, v);
  });
  return TRUE;
}

bool scheme_is(std::string_view uri, std::string_view scheme) {
  return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation decision, so the cast below would be wrong for it.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Both conditions are required, so a click made by a script without a user gesture does not
  // count and cannot open an outside program.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action);
  Navigation verdict = navigation_verdict(uri ? uri : "", clicked);
  // Only navigation within the view may go ahead. A request for a new window is ignored even for
  // an allowed address, though a clicked outside link that asks for one still opens externally.
  if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::OpenExternally) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      log::warn(kTarget, "open link: {}", error ? error->message : "failed");
      g_clear_error(&error);
    }
  } else {
    log::debug(kTarget, "navigation refused: {}", uri ? uri : "");
  }
  return TRUE;
}

// Files dragged in from the desktop become "norvane://file-drop" events; drags inside the page stay
// the page's own.
struct DropState {
  std::function<void(std::string_view, std::string)> emit;
  FileDropSequence sequence;
  guint leave_source = 0;  // the idle callback that settles a leave
};

// Returns GDK_NONE for drags this code should not touch. The handlers then return without acting,
// which leaves the drag to the web view's own handling.
GdkAtom uri_list_target(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return GDK_NONE;  // a drag that started in this program
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return uri_list;
  return GDK_NONE;
}

void send_drop_events(DropState* state, const std::vector<FileDropSequence::Event>& events) {
  for (const auto& e : events)
    state->emit(kFileDropEvent, dump_json(Json{{"type", e.type}, {"paths", e.paths}, {"position", Json{{"x", e.x}, {"y", e.y}}}}));
}

void cancel_pending_leave(DropState* state) {
  // The id is zeroed along with the removal, so a second call does not remove a source that is
  // already gone.
  if (state->leave_source) g_source_remove(std::exchange(state->leave_source, 0));
}

// Returning TRUE claims the drag, so the web view's default motion handler does not run for it.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  GdkAtom target = uri_list_target(context);
  if (target == GDK_NONE) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // Back over the view before a leave was settled: the drag never really left.
  cancel_pending_leave(state);
  bool request_paths = false;
  send_drop_events(state, state->sequence.motion(x, y, request_paths));
  // The answer arrives later in on_drag_data. The sequence asks only on the first motion of a
  // drag, not on each one.
  if (request_paths) gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (uri_list_target(context) == GDK_NONE) return;
  state->sequence.leave();
  cancel_pending_leave(state);
  // GTK also emits drag-leave just before drag-drop, so a leave cannot be reported at once.
  // Waiting for idle lets a following drop or motion cancel it; otherwise the page would see
  // "leave" in the middle of a drop.
  state->leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<DropState*>(p);
        // Cleared first because the source ends with this call; a later cancel_pending_leave must
        // not try to remove it.
        s->leave_source = 0;
        send_drop_events(s, s->sequence.settle_leave());
        return G_SOURCE_REMOVE;
      },
      state);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  GdkAtom target = uri_list_target(context);
  if (target == GDK_NONE) return FALSE;
  cancel_pending_leave(state);
  // No event is sent yet: "drop" goes out from on_drag_data once the paths requested below arrive.
  state->sequence.drop(x, y);
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  auto* state = static_cast<DropState*>(user);
  if (uri_list_target(context) == GDK_NONE) return;
  // Keeps the web view's default handler from also processing the data that was requested here.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // URIs that do not name a local file are skipped, so the list may be shorter than what was
      // dragged, or empty.
      if (g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) paths.push_back(path);
    }
    g_strfreev(uris);
  }
  const bool any = !paths.empty();
  bool finish = false;
  send_drop_events(state, state->sequence.paths_arrived(std::move(paths), finish));
  // Success is reported only if at least one path was found. The FALSE tells the source not to
  // delete its files.
  if (finish) gtk_drag_finish(context, any, FALSE, time);
}

}  // namespace

// The first motion moves Outside to Entering and asks for the paths, with no event yet. Motions
// that come before the paths only update the position: after motions at (10, 20) and (12, 22), the
// later "enter" carries (12, 22). Once Inside, each motion gives an "over".
std::vector<FileDropSequence::Event> FileDropSequence::motion(int x, int y, bool& request_paths) {
  request_paths = false;
  x_ = x;
  y_ = y;
  leave_pending_ = false;
  switch (phase_) {
    case Phase::Outside:
      phase_ = Phase::Entering;
      entered_ = false;
      request_paths = true;
      return {};
    case Phase::Inside:
      return {Event{"over", Json::array(), x, y}};
    case Phase::Entering:
    case Phase::Dropping:
      return {};
  }
  return {};
}

// What the paths mean depends on the phase. In Entering they produce "enter"; in Dropping they
// produce "drop" and ask the caller to finish the drag. In the other phases they are ignored, so
// if both the motion and the drop requested data, the first answer after the drop completes it and
// the second yields nothing.
std::vector<FileDropSequence::Event> FileDropSequence::paths_arrived(Json paths, bool& finish) {
  finish = false;
  std::vector<Event> out;
  if (phase_ == Phase::Entering) {
    phase_ = Phase::Inside;
    entered_ = true;
    out.push_back(Event{"enter", std::move(paths), x_, y_});
  } else if (phase_ == Phase::Dropping) {
    // A drop that came before the paths of its enter still starts with an enter.
    if (!entered_) out.push_back(Event{"enter", paths, x_, y_});
    out.push_back(Event{"drop", std::move(paths), x_, y_});
    phase_ = Phase::Outside;
    entered_ = false;
    finish = true;
  }
  return out;
}

// Does nothing if a motion or drop has cleared the pending flag. A drag that leaves while still
// Entering goes back to Outside silently, as the page never got an "enter" for it to match.
std::vector<FileDropSequence::Event> FileDropSequence::settle_leave() {
  if (!std::exchange(leave_pending_, false) || phase_ == Phase::Outside || phase_ == Phase::Dropping) return {};
  phase_ = Phase::Outside;
  if (!std::exchange(entered_, false)) return {};
  return {Event{"leave", Json::array(), 0, 0}};
}

// Leaves `entered_` as it is, so that paths_arrived can tell whether the page still needs an
// "enter" first.
void FileDropSequence::drop(int x, int y) {
  leave_pending_ = false;
  x_ = x;
  y_ = y;
  phase_ = Phase::Dropping;
}

Navigation navigation_verdict(std::string_view uri, bool user_clicked_link) {
  // The origin must be the whole address or be followed by '/', so a host or port that merely
  // continues the origin's text does not match.
  if (uri.starts_with(kAppOrigin) && (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/'))
    return Navigation::Allow;
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  bool linkable = scheme_is(uri, "http") || scheme_is(uri, "https") || scheme_is(uri, "mailto") || scheme_is(uri, "tel");
  return linkable && user_clicked_link ? Navigation::OpenExternally : Navigation::Refuse;
}

// Turns a request path into a real file inside the media folder, or nothing. One leading slash is
// dropped and the rest decoded, so "/%2Fm%2Fa%2Fx.png" becomes "/m/a/x.png"; the result must be
// absolute.
std::optional<std::filesystem::path> asset_file_in_scope(std::string_view url_path, const std::filesystem::path& media_dir) {
  std::string encoded(url_path.starts_with('/') ? url_path.substr(1) : url_path);
  g_autofree gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  if (!decoded || decoded[0] != '/') return std::nullopt;  // also refuses an encoded NUL
  // Resolving both paths removes ".." and symbolic links before they are compared. realpath gives
  // null for a path that does not exist, which ends in a refusal.
  char* real_file = realpath(decoded, nullptr);
  char* real_media = realpath(media_dir.c_str(), nullptr);
  std::optional<std::filesystem::path> out;
  if (real_file && real_media) {
    std::string_view f(real_file), m(real_media);
    struct stat st {};
    // With the media folder "/m/a" (4 characters), "/m/a/x.png" passes because index 4 is '/',
    // while "/m/ab/x.png" has 'b' there and fails. "/m/a/../b.png" has already resolved to
    // "/m/b.png" and lacks the prefix. Directories, devices and other entries that are not regular
    // files are refused too.
    if (f.size() > m.size() + 1 && f.starts_with(m) && f[m.size()] == '/' && stat(real_file, &st) == 0 &&
        S_ISREG(st.st_mode))
      out = std::filesystem::path(real_file);
  }
  std::free(real_file);
  std::free(real_media);
  return out;
}

// A missing or unreadable /dev/dri counts as no GPU. Only "renderD" entries count; a "card" node
// alone does not.
bool gpu_render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir))
    if (g_str_has_prefix(name, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

void register_schemes(WebKitWebContext* context, std::function<std::optional<std::filesystem::path>()> media_dir) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app, nullptr, nullptr);
  // Marks the scheme as secure so that WebKit does not treat its content as insecure; the asset
  // scheme is marked below for the same reason, as the application's pages load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Owned by the registration, which deletes it through the destroy callback.
  auto* scope = new AssetScope{std::move(media_dir)};
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, scope,
                                         [](gpointer p) { delete static_cast<AssetScope*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
}

WebKitUserContentManager* make_content_manager(CommandSink commands, std::function<void()> painted) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Runs at document start, before the page's own scripts, so they can rely on the bridge being
  // there. Frames inside the page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* channel = new Channel{std::move(commands)};
  // The manager owns the channel, so the raw pointer given to on_message stays valid as long as
  // the manager exists.
  g_object_set_data_full(G_OBJECT(manager), "norvane-channel", channel, [](gpointer p) { delete static_cast<Channel*>(p); });
  // Connected before the handler is registered, so that no message can arrive without a listener.
  g_signal_connect(manager, "script-message-with-reply-received::norvane", G_CALLBACK(on_message), channel);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName, nullptr);
  auto* on_painted = new std::function<void()>(std::move(painted));
  // This message carries no reply and its content is ignored; only its arrival matters. The
  // closure owns the function and deletes it when the signal is disconnected.
  g_signal_connect_data(manager, "script-message-received::norvanePainted",
                        G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer p) {
                          auto& fn = *static_cast<std::function<void()>*>(p);
                          if (fn) fn();
                        }),
                        on_painted, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(manager, "norvanePainted");
  return manager;
}

// Completes what make_content_manager began: the view must have been created with that manager, or
// no channel is found and commands stay refused.
void install_view_policies(WebKitWebView* view, std::function<void(std::string_view event, std::string payload)> emit) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (auto* channel = static_cast<Channel*>(g_object_get_data(G_OBJECT(manager), "norvane-channel")))
    channel->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  auto* drops = new DropState{std::move(emit), {}, 0};
  g_object_set_data_full(G_OBJECT(view), "norvane-drops", drops, [](gpointer p) {
    auto* state = static_cast<DropState*>(p);
    // The idle callback holds a raw pointer to this state, so it must be removed before the state
    // is deleted.
    cancel_pending_leave(state);
    delete state;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), drops);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), drops);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drops);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), drops);
}

// Event and payload travel as arguments, not as part of the script text, so quotes or line breaks
// in them need no escaping. The payload reaches the page as a string. If the page has not defined
// its receiver yet, the event is dropped, and with no callback given the caller does not learn of
// it.
void emit_to_page(WebKitWebView* view, std::string_view event, std::string_view payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(std::string(payload).c_str()));
  webkit_web_view_call_async_javascript_function(view, "if (window.__norvane_emit) window.__norvane_emit(event, payload);",
                                                 -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace nv::shell
