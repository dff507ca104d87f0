// The desktop shell: GtkApplication with one window holding the web view, the application menu, the
// command channel's dispatch, events to the page, window state and the quit path.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/invoke.h"
#include "app/lifecycle.h"
#include "app/logging.h"
#include "app/setup.h"
#include "app/state.h"
#include "config/app_config.h"
#include "core/log.h"
#include "core/panic.h"
#include "shell/web_view.h"
#include "shell/window_state.h"

namespace nv::shell {
namespace {

// Runs the desktop program on GTK's main loop around one Shell object. prepare_renderer sets the
// environment before threads start; run then builds the Shell and enters the loop, and on_activate
// makes the web context and hands the Shell to app::setup. Commands from the page arrive in
// Shell::on_command, which passes them to the application or to builtin, and each answer goes back
// through its Reply. Events, exit requests and window saves from other threads are queued by
// on_main_thread, since GTK and WebKit calls belong on that thread.
constexpr const char* kTarget = "norvane_shell";
// How long after the page's first paint the sound bank starts decoding (a song loaded sooner starts it).
constexpr guint kSoundBankAfterPaintMs = 1000;

// Whether the page is painted without a GPU: looked up once, by `prepare_renderer` before any thread
// starts, so the environment it sets and the web view's settings follow one answer.
bool without_gpu() {
  static const bool none = !gpu_render_node_present();
  return none;
}

// Runs `fn` on the main thread, after everything queued before it.
void on_main_thread(std::function<void()> fn) {
  // The function is moved to the heap because GLib carries only a pointer. Default priority,
  // instead of the lower idle one, keeps it from waiting behind redraws, and sources of equal
  // priority run in the order they were added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source makes this a single run and also triggers the destroy callback that
        // deletes the function.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Declared early because the classes below keep a pointer to it; their methods that use its fields
// are defined after it.
struct Shell;

// A thin view of the GTK window for the application layer. It calls GTK directly and queues
// nothing, so its methods must be called on the main thread. It holds no reference to the window.
class MainWindow final : public app::Window {
 public:
  explicit MainWindow(GtkWindow* window) : window_(window) {}
  std::string label() const override { return std::string(config::kMainWindowLabel); }
  void minimize() override { gtk_window_iconify(window_); }
  void toggle_maximize() override {
    if (is_maximized())
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }
  // This raises "delete-event" as a click on a close button would, so it leads to the quit
  // sequence and not straight to destruction.
  void close() override { gtk_window_close(window_); }
  bool is_maximized() const override { return gtk_window_is_maximized(window_); }

 private:
  GtkWindow* window_;
};

// The application's way to send events to the page. It may be called from any thread, because emit
// only copies its arguments and queues the work.
class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(Shell* shell) : shell_(shell) {}
  Status emit(std::string_view event, std::string_view payload) override;

 private:
  Shell* shell_;
};

// What the application layer holds of the shell. Its pointer back is a plain one: the Shell owns
// this handle and is never freed, so there is no ownership cycle and the pointer stays valid.
class ShellHandle final : public app::AppHandle {
 public:
  explicit ShellHandle(Shell* shell) : shell_(shell), events_(shell) {}
  EventSink& events() override { return events_; }
  std::shared_ptr<app::Window> window(std::string_view label) override;
  Status open_path(const std::filesystem::path& path) override {
    // A relative path has no file URI, so GLib returns null and the call fails before anything is
    // launched.
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return failf("not an absolute path: {}", path.string());
    return open_url(uri);
  }
  Status open_url(std::string_view url) override {
    GError* error = nullptr;
    // The copy supplies the terminating zero that a string_view does not promise.
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    // The message is copied out before the error that owns it is freed.
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return fail(message);
  }
  void request_exit() override;
  void restart() override;
  Status save_window_states() override;

 private:
  Shell* shell_;
  ShellEvents events_;
};

// The state shared by the callbacks below, most of which get it as their user pointer. window,
// view and main are null until create_window has run, so code that may run earlier tests them. It
// serves app::setup as ShellSetup and the quit sequence as QuitHost.
struct Shell final : app::ShellSetup, app::QuitHost {
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  std::vector<std::string> argv;
  // The program's path as started: after an update the running file is gone from it and the new
  // version sits there, so a restart executes this path, never the running file.
  std::string program;
  std::shared_ptr<ShellHandle> handle;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<MainWindow> main;
  // Called on moves, size changes and window state changes; it may be empty.
  std::function<void()> on_resize;
  std::optional<std::filesystem::path> state_file;
  WindowGeometry normal;  // the last size and position while not maximized
  app::QuitSequence quit;
  bool activated = false;
  bool paint_seen = false;  // the page has reported its first contentful paint
  bool painted = false;     // ... and kSoundBankAfterPaintMs have passed since

  // The sound bank waits for the page's first paint; asked again once the setup has made the state.
  void sound_bank_when_painted() {
    // Two events must both have happened: the delay after the paint, and the setup that makes the
    // state. Each calls this method when it is done; the earlier call finds something missing and
    // returns, and the later one starts the load.
    if (!painted) return;
    auto state = handle->managed().get<AppState>();
    if (state && state->player_threads) state->player_threads->load_sound_bank_now();
  }

  Status set_application_menu(const std::vector<app::Submenu>& menu) override;
  Result<std::shared_ptr<app::Window>> create_window(const app::WindowLook& look, std::function<void()> resized) override;
  void save_window_states() override;
  void hide_windows() override {
    if (window) gtk_widget_hide(GTK_WIDGET(window));
  }

  void exit_requested(std::optional<int> code) {
    // A true result means the quit sequence holds the exit back for now; on false the main loop is
    // told to end. The code is 0 for a request from the program or a signal, and absent when the
    // user closes the window.
    if (!quit.on_exit_requested(code, *this)) g_application_quit(G_APPLICATION(gtk_app));
  }
  void on_command(std::string name, std::optional<Json> args, Reply reply);
  void builtin(const std::string& name, const std::optional<Json>& args, Reply reply);
  void file_dialog(bool save, const Json& options, Reply reply);
};

Status ShellEvents::emit(std::string_view event, std::string_view payload) {
  // Both views are copied, since the caller's text may be gone when the queued function runs. The
  // page view is tested at that moment too, so an event that runs before the window exists is
  // dropped.
  on_main_thread([shell = shell_, e = std::string(event), p = std::string(payload)] {
    if (shell->view) emit_to_page(shell->view, e, p);
  });
  // Success means that the event was queued, not that the page received it.
  return {};
}

std::shared_ptr<app::Window> ShellHandle::window(std::string_view label) {
  // Only the main label is known; other labels give null, and so does the main one before
  // create_window has finished.
  return label == config::kMainWindowLabel ? shell_->main : nullptr;
}

void ShellHandle::request_exit() {
  // Queued even when called on the main thread, so the caller returns before the quit sequence
  // begins.
  on_main_thread([shell = shell_] { shell->exit_requested(0); });
}

void ShellHandle::restart() {
  // execv takes an array of char pointers ended by null. They point into the Shell's own copy of
  // the arguments.
  std::vector<char*> args;
  for (auto& a : shell_->argv) args.push_back(a.data());
  args.push_back(nullptr);
  // On success this does not return: the process image is replaced without running destructors, so
  // whatever must be kept has to be saved before restart is called.
  execv(shell_->program.c_str(), args.data());
  log::error(kTarget, "restart failed");
  std::_Exit(1);
}

Status ShellHandle::save_window_states() {
  // A failure is logged by the window-state file writer itself. The command that installs an update
  // runs on the main thread and restarts right after, so there the state is saved at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    shell_->save_window_states();
  } else {
    // Here the save is only queued, so the success returned below does not mean that the file has
    // been written.
    on_main_thread([shell = shell_] { shell->save_window_states(); });
  }
  return {};
}

// --- menu ---------------------------------------------------------------------------------------

struct StandardEntry {
  app::StandardItem item;
  // The bare action name. The menu refers to it with "app." in front, while run_standard compares
  // it as it stands.
  const char* action;
  const char* text;
};
// Joins each standard item to its action and label. The action names must match those tested in
// run_standard, or the menu entry does nothing; an item with no row here is left out of the menu.
constexpr StandardEntry kStandard[] = {
    {app::StandardItem::About, "about", "About norvane"},   {app::StandardItem::Undo, "undo", "Undo"},
    {app::StandardItem::Redo, "redo", "Redo"},              {app::StandardItem::Cut, "cut", "Cut"},
    {app::StandardItem::Copy, "copy", "Copy"},              {app::StandardItem::Paste, "paste", "Paste"},
    {app::StandardItem::SelectAll, "select-all", "Select All"}, {app::StandardItem::Minimize, "minimize", "Minimize"},
    {app::StandardItem::Maximize, "maximize", "Zoom"},      {app::StandardItem::CloseWindow, "close-window", "Close Window"},
};

void run_standard(Shell* shell, std::string_view action) {
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  // Editing commands go to the web view, where WebKit applies them to the page's focus and
  // selection. The other names match nothing in this table and fall through to the window actions.
  for (auto [name, command] : kEditing)
    if (action == name && shell->view) return webkit_web_view_execute_editing_command(shell->view, command);
  if (!shell->main) return;
  if (action == "minimize") shell->main->minimize();
  if (action == "maximize") shell->main->toggle_maximize();
  if (action == "close-window") shell->main->close();
  if (action == "about") {
    // The property list ends at the null. The temporary strings live until the end of the call,
    // which is long enough for their pointers.
    gtk_show_about_dialog(shell->window, "program-name", "norvane", "version", std::string(config::kVersion).c_str(),
                          "comments", std::string(config::kDescription).c_str(), nullptr);
  }
}

// Registers a named action on the application that runs body when activated. An action added under
// a name already in use replaces the earlier one, so setting the menu again leaves one action per
// name.
void add_action(Shell* shell, const std::string& name, std::function<void()> body) {
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  auto* fn = new std::function<void()>(std::move(body));
  g_signal_connect_data(action, "activate",
                        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
                        fn, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(shell->gtk_app), G_ACTION(action));
  // The application now holds its own reference, so the one from creation is dropped.
  g_object_unref(action);
}

// Builds the menu model and registers an action for each entry it adds. GTK draws separators
// between sections, so a separator item ends one section and starts the next: Open, separator,
// Quit becomes two sections with one entry each.
Status Shell::set_application_menu(const std::vector<app::Submenu>& menu) {
  g_autoptr(GMenu) bar = g_menu_new();
  for (const app::Submenu& sub : menu) {
    g_autoptr(GMenu) submenu = g_menu_new();
    // Held by hand, without g_autoptr, because the variable is pointed at a new section after each
    // separator; close_section drops the reference once the submenu has its own.
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
    };
    for (const app::MenuItem& item : sub.items) {
      if (item.kind == app::MenuItem::Kind::Separator) {
        close_section();
        section = g_menu_new();
      } else if (item.kind == app::MenuItem::Kind::Custom) {
        // Actions added to a GtkApplication are addressed with the "app." prefix, although they
        // are registered without it.
        std::string action = "app." + item.id;
        g_menu_append(section, item.text.c_str(), action.c_str());
        // The id is copied into the callback, since the menu description may be gone by the time
        // the entry is chosen.
        add_action(this, item.id, [this, id = item.id] { app::on_menu_event(handle, id); });
        if (!item.accelerator.empty()) {
          const char* accels[] = {item.accelerator.c_str(), nullptr};
          // The accelerator is bound on the application, so it does not depend on the menu bar,
          // which create_window keeps out of the window.
          gtk_application_set_accels_for_action(gtk_app, action.c_str(), accels);
        }
      } else {
        for (const StandardEntry& s : kStandard) {
          if (s.item != item.standard) continue;
          g_menu_append(section, s.text, (std::string("app.") + s.action).c_str());
          add_action(this, s.action, [this, a = std::string(s.action)] { run_standard(this, a); });
        }
      }
    }
    // Adds what follows the last separator; without it those entries would be missing from the
    // submenu.
    close_section();
    g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(submenu));
  }
  gtk_application_set_menubar(gtk_app, G_MENU_MODEL(bar));
  return {};
}

// --- window ---------------------------------------------------------------------------------------

bool on_some_monitor(GdkDisplay* display, int x, int y) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    // The right and bottom edges are exclusive: a monitor 1,920 wide at x 0 covers 0 to 1,919, and
    // x 1,920 belongs to the one beside it.
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
  }
  return false;
}

// Builds the window and its web view, connects the signals, applies the saved geometry and starts
// the page load last, so that the handlers are in place when the load reports back. The window
// stays hidden until then.
Result<std::shared_ptr<app::Window>> Shell::create_window(const app::WindowLook& look, std::function<void()> resized) {
  on_resize = std::move(resized);
  GtkWidget* widget = gtk_application_window_new(gtk_app);
  window = GTK_WINDOW(widget);
  // The page draws its own title bar and caption buttons; a menu bar would sit above it.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_title(window, look.title.c_str());
  gtk_window_set_default_size(window, look.width, look.height);
  GdkGeometry hints{};
  hints.min_width = look.min_width;
  hints.min_height = look.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The same colour is given twice, as fractions to the web view and as CSS to the window, where
  // the channels run from 0 to 255 but alpha from 0 to 1. An alpha of 255 becomes 1 in both.
  GdkRGBA background{look.background[0] / 255.0, look.background[1] / 255.0, look.background[2] / 255.0,
                     look.background[3] / 255.0};
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", look.background[0],
                                 look.background[1], look.background[2], background.alpha);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  WebKitUserContentManager* content = make_content_manager(
      [this](WebKitWebView*, std::string name, std::optional<Json> args, Reply reply) {
        on_command(std::move(name), std::move(args), std::move(reply));
      },
      [this] {
        // The page may report a paint again after a reload; only the first report starts the
        // timer.
        if (std::exchange(paint_seen, true)) return;
        log::debug(kTarget, "page painted");
        // The first screen goes on drawing for a moment after its first paint (the library, its covers).
        g_timeout_add(
            kSoundBankAfterPaintMs,
            [](gpointer p) -> gboolean {
              auto* self = static_cast<Shell*>(p);
              self->painted = true;
              self->sound_bank_when_painted();
              return G_SOURCE_REMOVE;
            },
            this);
      });
  // Without a GPU, WebKit's compositor would run on software GL: the page paints straight into the
  // window's buffer instead, which starts sooner and holds less memory. WebGL canvases still draw.
  WebKitSettings* settings = webkit_settings_new();
  if (without_gpu())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context, the content manager and the automation flag can be set only while the view is
  // made, so they are passed here and not through setters. The view takes its own references, and
  // the two below are dropped.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &background);
  // Events from the view's policies take the same queued way to the page as those of the
  // application.
  install_view_policies(view, [this](std::string_view event, std::string payload) {
    (void)handle->events().emit(event, payload);
  });
  // The window takes ownership of the new view, so the view field is a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The window first shows once its page has loaded, and every later load shows and focuses it again.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     // A load reports several stages; only the last one shows the window.
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* self = static_cast<Shell*>(p);
                     // A load that ends while the program is quitting must not bring the window
                     // back on screen.
                     if (self->quit.started()) return;
                     log::debug(kTarget, "page loaded; showing the window");
                     gtk_widget_show_all(GTK_WIDGET(self->window));
                     gtk_window_present(self->window);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::error(kTarget, "web process ended ({}); reloading the page", static_cast<int>(reason));
                     // The view outlives its web process, and loading a page starts a new one. The
                     // load then goes through the handler above, which presents the window again.
                     webkit_web_view_load_uri(v, kStartPage);
                   }),
                   nullptr);
  // Closing the last window is an exit request: held back, and the quit sequence runs once.
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Shell*>(p)->exit_requested(std::nullopt);
                     // TRUE stops GTK's default handling, which would destroy the window while the
                     // quit sequence still needs it.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(widget, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<Shell*>(p);
                     // The size of a maximized window is not recorded, so normal keeps the values
                     // to return to.
                     if (!gtk_window_is_maximized(GTK_WINDOW(w))) {
                       gtk_window_get_position(GTK_WINDOW(w), &self->normal.x, &self->normal.y);
                       gtk_window_get_size(GTK_WINDOW(w), &self->normal.width, &self->normal.height);
                     }
                     if (self->on_resize) self->on_resize();
                     // FALSE lets GTK go on with its own handling of the event.
                     return FALSE;
                   }),
                   this);
  // Maximizing and restoring are reported here as well, so the callback also learns of changes of
  // state.
  g_signal_connect(widget, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer p) -> gboolean {
                     auto* self = static_cast<Shell*>(p);
                     if (self->on_resize) self->on_resize();
                     return FALSE;
                   }),
                   this);

  // A saved size and position win over the defaults.
  if (state_file) {
    WindowStates states = load_window_states(*state_file);
    if (auto it = states.find(look.label); it != states.end()) {
      const WindowGeometry& g = it->second;
      // A size saved below the present minimum is raised to it: a saved width of 300 with a
      // minimum of 800 opens at 800.
      gtk_window_set_default_size(window, std::max(g.width, look.min_width), std::max(g.height, look.min_height));
      // The saved corner may lie on a monitor that has since been unplugged. The move is then
      // skipped, and the window manager places the window.
      if (on_some_monitor(gtk_widget_get_display(widget), g.x, g.y)) gtk_window_move(window, g.x, g.y);
      // Maximizing comes after the size is set, so leaving the maximized state returns to the
      // saved size.
      if (g.maximized) gtk_window_maximize(window);
    }
  }
  // Gives normal a usable size even if the state is saved before the first "configure-event".
  gtk_window_get_default_size(window, &normal.width, &normal.height);
  // Set before the page is loaded, so that the page's first commands find their window.
  main = std::make_shared<MainWindow>(window);
  webkit_web_view_load_uri(view, kStartPage);
  log::debug(kTarget, "main window created; loading {}", kStartPage);
  return std::shared_ptr<app::Window>(main);
}

void Shell::save_window_states() {
  // Nothing to save before the window exists, or when there is no data folder to hold the file.
  if (!window || !state_file) return;
  // The file is read again and one entry replaced, so entries under other labels are kept.
  WindowStates states = load_window_states(*state_file);
  // The size and position are those from before maximizing, with the maximized flag beside them;
  // create_window needs both to restore the window.
  WindowGeometry g = normal;
  g.maximized = gtk_window_is_maximized(window);
  states[std::string(config::kMainWindowLabel)] = g;
  // The namespace is written out because the plain name would find this method instead of the
  // function that writes the file.
  if (!shell::save_window_states(*state_file, states))
    log::warn("norvane_app_lib::updater", "save_window_state: could not write {}", state_file->string());
}

// --- commands -------------------------------------------------------------------------------------

void Shell::on_command(std::string name, std::optional<Json> args, Reply reply) {
  // The prefix separates the shell's own commands from the application's. builtin applies the
  // permission check; this path does not.
  if (name.starts_with("plugin:")) return builtin(name, args, std::move(reply));
  // The answer may come from any thread; the page is answered on the main thread.
  auto answer = [reply](app::CommandAnswer a) {
    on_main_thread([reply, a = std::move(a)] { reply(a.ok, a.value); });
  };
  app::CommandCall call{name, std::move(args), main, std::move(answer)};
  // False means that no command has this name. The page is then answered here directly, so that
  // its call does not wait forever.
  if (!app::invoke_handler(handle, std::move(call))) reply(false, fmt::format("Command {} not found", name));
}

// Answers the commands that the shell handles itself. The permission test comes first, so a
// refused name has no effect whether or not it exists. Most branches answer before they return;
// the dialogs answer when the user closes them.
void Shell::builtin(const std::string& name, const std::optional<Json>& args, Reply reply) {
  if (!config::capability_allows(config::kMainWindowLabel, name)) {
    log::warn(kTarget, "refused {}: not granted to the window", name);
    return reply(false, fmt::format("{} not allowed: the window `{}` has no permission for it", name,
                                    config::kMainWindowLabel));
  }
  // Options that are missing or of the wrong type become an empty object, so later lookups need no
  // test of their own. contains comes before each index because reading an absent key of a
  // constant Json is not allowed.
  const Json options = args && args->contains("options") && (*args)["options"].is_object() ? (*args)["options"] : Json::object();
  if (name == "plugin:app|version" || name == "plugin:app|shell_version") return reply(true, config::kVersion);
  if (name == "plugin:app|name") return reply(true, config::kProductName);
  if (name == "plugin:app|identifier") return reply(true, config::kIdentifier);
  // Only acknowledged: the shell keeps no list of listeners, and emit sends events to the page
  // without one.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return reply(true, nullptr);
  if (name == "plugin:dialog|open") return file_dialog(false, options, std::move(reply));
  if (name == "plugin:dialog|save") return file_dialog(true, options, std::move(reply));
  // Before the window exists these tests fail, and the command falls through to the "not
  // available" answer at the end.
  if (main && name == "plugin:window|is_maximized") return reply(true, main->is_maximized());
  if (main && name == "plugin:window|internal_toggle_maximize") {
    main->toggle_maximize();
    return reply(true, nullptr);
  }
  if (window && name == "plugin:window|start_dragging") {
    // The message from the page carries no GDK event, so the pointer is asked for its position on
    // the screen. The drag is then begun as if the primary button, 1, were held there.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return reply(true, nullptr);
  }
  reply(false, fmt::format("{} is not available in this shell", name));
}

// Shows a native file dialog and returns at once; the answer is sent later by the "response"
// handler. reply moves into that handler's data, so it must not be used here afterwards.
void Shell::file_dialog(bool save, const Json& options, Reply reply) {
  // A missing key or one of the wrong type reads as empty text, and for flag below as false, so
  // bad options fall back to defaults.
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  // Saving takes precedence over "directory", which therefore matters only for the open dialog.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window, action,
                                                             nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // A save dialog gives one path, so "multiple" is ignored for it.
  bool multiple = !save && flag("multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (std::string path = text("defaultPath"); !path.empty()) {
    std::filesystem::path p(path);
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined is treated as a file
    // name.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      // For "/music/a.mid" the dialog opens in /music, and a save dialog also proposes the name
      // a.mid. An open dialog takes the folder alone.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const Json& f : *it) {
      // A malformed filter is skipped, and the rest are still added.
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>().c_str() : "");
      for (const Json& ext : f["extensions"]) {
        if (!ext.is_string()) continue;
        std::string e = ext.get<std::string>();
        // A pattern built from "*" would be "*.*" and miss names without a dot, so it is added as
        // the plain "*".
        if (e == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Extensions match in any letter case.
        std::string pattern = "*.";
        // Each letter becomes a pair in brackets, so "mid" gives "*.[mM][iI][dD]", and other
        // characters stay as they are. The unsigned type keeps isalpha defined for bytes above
        // 127.
        for (unsigned char c : e)
          pattern += std::isalpha(c) ? fmt::format("[{}{}]", char(std::tolower(c)), char(std::toupper(c))) : std::string(1, char(c));
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  // Data for the response handler, which runs after this method has returned. It is deleted
  // together with the signal connection.
  struct Pending {
    Reply reply;
    bool multiple;
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                          auto* pending = static_cast<Pending*>(p);
                          // Null stands for a cancelled dialog, which is still a successful
                          // answer. An accepted one gives an array when "multiple" was asked, even
                          // for one file, and otherwise a single string.
                          Json answer = nullptr;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            Json paths = Json::array();
                            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            for (GSList* f = files; f; f = f->next) {
                              paths.push_back(static_cast<const char*>(f->data));
                              // The list and its names belong to the caller. Each name is freed
                              // once the Json has its copy, and the list nodes after the loop.
                              g_free(f->data);
                            }
                            g_slist_free(files);
                            if (pending->multiple)
                              answer = paths;
                            else if (!paths.empty())
                              answer = paths[0];
                          }
                          pending->reply(true, answer);
                          // A native dialog is not owned by its parent window, so the reference
                          // from its creation is dropped here, once the answer has been sent.
                          g_object_unref(d);
                        }),
                        new Pending{std::move(reply), multiple},
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// --- start-up -------------------------------------------------------------------------------------

[[noreturn]] void fail_setup(const Error& error) {
  // The log file may be out of sight: whoever started the program reads the reason here too.
  std::fprintf(stderr, "norvane: Failed to setup app: %s\n", error_text(error).c_str());
  logging::report_exception(
      std::make_exception_ptr(PanicError("Failed to setup app: " + error_text(error), SourceLocation::current())));
  // _Exit flushes nothing, so the log has to be written out first. With a sink of another type
  // this step is skipped.
  if (auto sink = std::dynamic_pointer_cast<logging::LogSink>(log::sink())) sink->flush_and_wait();
  std::_Exit(1);
}

// The GL vendor list (libglvnd's) that this process reads once, at its first GL display. Without a GPU
// nothing in this process draws with GL, yet the web context opens a display as it is made, which would
// load the software driver first (about 0.1 s before the web process can start): while the context is
// made, this process is shown no vendor, and the web processes, started after, get the list as it was.
constexpr const char* kGlVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
std::optional<std::string> g_gl_vendor_files;  // the user's own value, if any
// Tells restore_gl_vendors that there is something to undo. It is needed beside the saved value,
// which is also empty when the variable was never set.
bool g_gl_vendors_hidden = false;

void restore_gl_vendors() {
  // Clearing the flag in the same step makes a second call do nothing, as does a call when nothing
  // was hidden.
  if (!std::exchange(g_gl_vendors_hidden, false)) return;
  // A variable that was unset is removed again, since an empty value would not be the same to its
  // readers.
  if (g_gl_vendor_files)
    g_setenv(kGlVendorFiles, g_gl_vendor_files->c_str(), TRUE);
  else
    g_unsetenv(kGlVendorFiles);
}

// Makes the context that holds the page's storage. Without a data folder it is an ephemeral one
// that keeps nothing on disk; otherwise the data goes under that folder and the cache under the
// user's cache folder.
WebKitWebContext* make_context() {
  auto dir = data_dir();
  if (!dir) return webkit_web_context_new_ephemeral();
  const char* cache_home = g_get_user_cache_dir();
  std::filesystem::path cache = std::filesystem::path(cache_home) / std::string(config::kIdentifier) / "webview";
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", (*dir / "webview").c_str(), "base-cache-directory", cache.c_str(), nullptr);
  return webkit_web_context_new_with_website_data_manager(data);
}

// Runs the start-up inside the main loop. The context must exist before its schemes are
// registered, and both must come before app::setup, because create_window uses the context and
// loads the page.
void on_activate(GtkApplication* gtk_app, gpointer p) {
  auto* shell = static_cast<Shell*>(p);
  // GTK may activate an application more than once; a second pass would build everything again.
  if (shell->activated) return;
  shell->activated = true;
  // Keeps the main loop running even with no window, so the program ends by an explicit quit.
  g_application_hold(G_APPLICATION(gtk_app));

  shell->context = make_context();
  // Placed right after the context is made and before a page is loaded, so the web processes
  // inherit the restored list.
  restore_gl_vendors();
  // The media folder is looked up when asked for, not now, because the state does not exist until
  // the setup has run.
  register_schemes(shell->context, [shell]() -> std::optional<std::filesystem::path> {
    auto state = shell->handle->managed().get<AppState>();
    if (!state) return std::nullopt;
    return state->media_dir;
  });
  if (shell->automation) {
    webkit_web_context_set_automation_allowed(shell->context, TRUE);
    g_signal_connect(shell->context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "norvane");
                       webkit_application_info_set_version(info, 0, 1, 5);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          // Automation drives the program's own view instead of
                                          // opening another. The field is read when the session
                                          // asks, as it is still null at this point.
                                          return static_cast<Shell*>(d)->view;
                                        }),
                                        data);
                       log::info(kTarget, "automation session started");
                     }),
                     shell);
  }

  log::debug(kTarget, "shell started; running the setup");
  app::SetupOptions options;
  options.state.start_player_threads = true;  // the program sounds; tests that need no sound leave it off
  // Holds the sound bank back until load_sound_bank_now is called, which sound_bank_when_painted
  // does.
  options.state.sound_bank_start.when_asked = true;
  // The setup gets the Shell as well as the handle, so that it can ask for the menu and the
  // window. A failure here ends the process.
  if (auto done = app::setup(shell->handle, *shell, options); !done) fail_setup(done.error());
  log::debug(kTarget, "setup done");
  shell->sound_bank_when_painted();
}

}  // namespace

// Must run before other threads start, because changing the environment while another thread reads
// it is not safe. With a GPU present it changes nothing.
void prepare_renderer() {
  if (!without_gpu()) return;
  // FALSE leaves a value the user has set in place; the same holds for GDK_GL below.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Nothing in this process draws with GL then: the toolkit does not probe its visuals, and the web
  // context's display finds no GL vendor (the web processes get the vendors back).
  g_setenv("GDK_GL", "disable", FALSE);
  // The user's list is saved before the next line overwrites it, which must happen even when a
  // value is set.
  if (const char* files = g_getenv(kGlVendorFiles)) g_gl_vendor_files = files;
  g_setenv(kGlVendorFiles, "/nonexistent", TRUE);
  g_gl_vendors_hidden = true;
}

// Starts the toolkit, fills in the Shell and stays in the main loop until the application quits.
// The Shell's fields are set before the loop starts, since on_activate relies on them.
int run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  // The models load while the toolkit, the window and the web view's processes start; the setup
  // takes them when it builds the application state.
  start_model_preload();
  // The check form reports a missing display to the caller, where gtk_init would end the process
  // itself.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("norvane: no display to open the window on (DISPLAY or WAYLAND_DISPLAY)\n", stderr);
    log::error(kTarget, "no display to open the window on");
    if (auto sink = std::dynamic_pointer_cast<logging::LogSink>(log::sink())) sink->flush_and_wait();
    std::_Exit(1);  // the model loading may still run: no static destructors under it
  }

  // The shell lives until the process ends: the exit thread ends it without unwinding.
  auto* shell = new Shell();
  shell->automation = automation;
  shell->argv.assign(argv, argv + argc);
  std::error_code ec;
  shell->program = std::filesystem::canonical("/proc/self/exe", ec).string();
  // If the link cannot be resolved, the link itself serves as the path to restart.
  if (ec) shell->program = "/proc/self/exe";
  shell->handle = std::make_shared<ShellHandle>(shell);
  if (auto dir = data_dir()) shell->state_file = *dir / kWindowStateFile;
  // Non-unique: each launch is a process of its own and does not hand over to one that is already
  // running.
  shell->gtk_app = gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell->gtk_app, "activate", G_CALLBACK(on_activate), shell);
  // GLib calls this from the main loop and not inside the signal handler, so it may allocate
  // memory and queue work.
  auto on_signal = +[](gpointer p) -> gboolean {
    static_cast<Shell*>(p)->handle->request_exit();
    // Keeps the source installed, so a second signal also becomes an exit request.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, shell);
  g_unix_signal_add(SIGTERM, on_signal, shell);

  // Only the program name is passed on, because GApplication would refuse "--automation" as an
  // unknown option.
  char* args[] = {argv[0], nullptr};
  return g_application_run(G_APPLICATION(shell->gtk_app), 1, args);
}

}  // namespace nv::shell
