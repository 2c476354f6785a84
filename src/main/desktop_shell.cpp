/*
 * Runs the GTK side of the program: a window with a WebKit view on the UI server, a tray icon with
 * its menu, desktop notifications and modal dialogs. Work on widgets belongs to the thread of the
 * default main context; other threads queue closures there and, when they need an answer, wait on
 * a promise. open_display has to succeed before a shell is created, and run then blocks until the
 * window is destroyed. Termination signals go through one replaceable action: the shell points it
 * at the tray's Quit, the headless loop at its own end.
 */
#include "main/desktop_shell.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "db/core/connection.hpp"
#include "db/tasks/recurrence.hpp"
#include "main/app_context.hpp"
#include "main/shell_events.hpp"
#include "main/ui_assets.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/instance_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/build_info.hpp"

namespace app {

namespace {

constexpr int kDefaultWidth = 1200;
constexpr int kDefaultHeight = 800;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 720;

// Runs `fn` on the thread of the default main context: at once when this
// thread may own it, else queued to the GTK loop.
void on_main_thread(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap; the destroy callback
  // given below deletes it once the source is done with.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes this a one-time call; otherwise a queued function would run
        // again on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What a termination signal does right now (main thread only).
std::function<void()>& termination_action() {
  // Empty while neither a shell nor the headless loop has installed something, so callers test it
  // before calling.
  static std::function<void()> action;
  return action;
}

bool on_main_context() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Like on_main_thread, but waits for the answer; nothing when the loop does not
// answer in time (a window call must never hang a worker).
template <typename T>
std::optional<T> ask_main_thread(std::function<T()> fn) {
  if (on_main_context()) return fn();
  // Shared, because the caller may give up after five seconds while the closure is still queued.
  // Giving up does not cancel it: fn still runs later and sets a promise nobody reads.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  on_main_thread([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The window as other threads see it. Requests hop to the main thread and look at destroyed_
// there, so one that arrives after the widget is gone does nothing. The widget pointer is
// borrowed: GTK owns the window, and on_destroy reports its end through mark_destroyed.
class GtkMainWindow : public platform::MainWindow {
 public:
  explicit GtkMainWindow(GtkWidget* window) : window_(window) {}

  std::optional<bool> is_visible() override {
    // Two layers of optional come back: the outer is empty when the loop did not answer in time,
    // the inner when the window is destroyed. value_or folds both into one "unknown".
    return ask_main_thread<std::optional<bool>>([this]() -> std::optional<bool> {
             if (destroyed_) return std::nullopt;
             return gtk_widget_get_visible(window_) != 0;
           })
        .value_or(std::nullopt);
  }
  void show() override {
    with_window([](GtkWidget* w) { gtk_widget_show(w); });
  }
  void hide() override {
    with_window([](GtkWidget* w) { gtk_widget_hide(w); });
  }
  void focus() override {
    with_window([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }
  void unminimize() override {
    with_window([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  void close() override {
    with_window([](GtkWidget* w) {
      if (gtk_widget_get_realized(w)) {
        gtk_window_close(GTK_WINDOW(w));
        return;
      }
      // A window that was never shown has no native window to send the close
      // request to; the request goes through the same handler directly.
      gboolean keep = FALSE;
      // Stands in for what GTK does with a real close request: on_delete answers TRUE to keep the
      // window, and only on FALSE is it destroyed, which leads to on_destroy.
      g_signal_emit_by_name(w, "delete-event", nullptr, &keep);
      if (!keep) gtk_widget_destroy(w);
    });
  }

  // Null once the window is destroyed; the dialogs below then open without a parent.
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : GTK_WINDOW(window_); }
  void mark_destroyed() { destroyed_ = true; }

 private:
  // Takes a plain function pointer, so the actions above cannot capture anything. The destroyed_
  // test sits inside the closure because the window may go away between the call and its turn in
  // the loop.
  void with_window(void (*fn)(GtkWidget*)) {
    on_main_thread([this, fn] {
      if (!destroyed_) fn(window_);
    });
  }

  GtkWidget* window_;
  std::atomic<bool> destroyed_{false};  // written on the main thread only
};

// The tray icon must be a file: the embedded PNG goes to a private folder.
std::optional<std::filesystem::path> write_tray_icon() {
  const EmbeddedAsset* icon = app_icon_asset();
  if (icon == nullptr) return std::nullopt;
  auto body = asset_body(*icon);
  if (!body) return std::nullopt;
  // The temporary folder is shared between users, so the user id is part of the folder name: user
  // 1000 gets one ending in "-1000-icons".
  const auto base = platform::runtime_dir().value_or(platform::temp_dir());
  const auto dir = base / (std::string(platform::kAppIdentifier) + "-" + std::to_string(::geteuid()) + "-icons");
  if (!platform::create_private_dirs(dir)) return std::nullopt;
  // The stem of this file name also serves as the icon name that build_tray hands to the
  // indicator.
  const auto path = dir / "velmorant-rozor.png";
  if (!platform::write_file_synced(path, *body, platform::FileMode::Private)) return std::nullopt;
  return path;
}

// Decodes the embedded icon and scales it to 32 by 32. The result is a new reference that the
// caller must release, or null when the asset is absent or cannot be decoded.
GdkPixbuf* icon_pixbuf() {
  const EmbeddedAsset* icon = app_icon_asset();
  if (icon == nullptr) return nullptr;
  auto body = asset_body(*icon);
  if (!body) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(body->data()), body->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // This pixbuf belongs to the loader and may go with it; the scaled copy is independent and
    // outlives the unref below.
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      pixbuf = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// State shared by the GTK callbacks, which receive it as a raw pointer. Its address therefore must
// not change: the unique_ptr holding it may move, the object may not.
struct DesktopShell::Impl {
  platform::AppHandlePtr app;
  std::string origin;
  GtkWidget* window = nullptr;
  std::shared_ptr<GtkMainWindow> main_window;
  AppIndicator* indicator = nullptr;
  std::optional<std::filesystem::path> icon_path;
  // Work posted to the main thread checks this first: the shell may be gone
  // by the time it runs. Reset on the main thread only.
  std::shared_ptr<Impl> alive;

  // Handles the menu items and, through the termination action, SIGINT and SIGTERM. _Exit runs no
  // destructors or exit handlers and does not flush the C streams, so on ExitNow the tray, the
  // recurrence maintenance, the idle connections and the output are dealt with by hand first.
  void handle_tray(TrayEventKind kind, std::string_view item) {
    if (on_tray_event(*app, kind, item) == TrayOutcome::ExitNow) {
      remove_tray();
      db::tasks::stop_recurrence_maintenance();
      db::close_idle_connections();
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  // Clearing the pointer makes a second call do nothing and tells the tooltip setter that no
  // indicator is left.
  void remove_tray() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
  }

  void build_tray() {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* toggle = gtk_menu_item_new_with_label(std::string(kTrayToggleLabel).c_str());
    GtkWidget* quit = gtk_menu_item_new_with_label(std::string(kTrayQuitLabel).c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), toggle);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    g_signal_connect(toggle, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<Impl*>(self)->handle_tray(TrayEventKind::MenuItem, kTrayToggleId);
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<Impl*>(self)->handle_tray(TrayEventKind::MenuItem, kTrayQuitId);
                     }),
                     this);
    gtk_widget_show_all(menu);

    icon_path = write_tray_icon();
    const std::string id(platform::kAppIdentifier);
    if (icon_path) {
      // The indicator looks icons up by name in a folder, so the path is split: "dir/a.png" is
      // passed as the name "a" and the folder "dir". Without a file, the call below uses a name
      // from the icon theme.
      indicator = app_indicator_new_with_path(id.c_str(), icon_path->stem().c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              icon_path->parent_path().c_str());
    } else {
      indicator = app_indicator_new(id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    app_indicator_set_title(indicator, std::string(util::build_info::kProductName).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Indicators deliver no plain click on the icon; a middle click toggles.
    app_indicator_set_secondary_activate_target(indicator, toggle);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go on to
    // on_destroy.
    return on_window_close_requested(*impl->main_window) == CloseDecision::HideInstead ? TRUE : FALSE;
  }

  // Others may still hold main_window, so it is marked dead before the app lets go of it. The
  // cleared window pointer makes a later run return at once.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->main_window->mark_destroyed();
    impl->app->set_main_window(nullptr);
    impl->window = nullptr;
    gtk_main_quit();  // no window is left
  }

  // The view stays on the UI server: links elsewhere do not open inside it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    // Other decisions, such as those about responses, keep WebKit's default; FALSE means "not
    // handled here".
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string uri = webkit_uri_request_get_uri(request);
    const auto& origin = static_cast<Impl*>(self)->origin;
    // The slash is part of the test because a bare prefix would let in other servers: an origin
    // ending in port 80 would also match port 8080. Requests for a new window are refused even for
    // the UI's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (uri == origin || uri.starts_with(origin + "/"))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Builds the window but leaves it hidden; create decides whether to show it. The view is marked
  // visible already, so showing the window later is enough to reveal it.
  void build_window(const DesktopShellOptions& options) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = icon_pixbuf()) {
      // The window takes its own reference, so the one from icon_pixbuf is released here.
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    // on_delete and on_destroy dereference main_window without a test, so it has to be set before
    // the main loop can deliver either signal.
    main_window = std::make_shared<GtkMainWindow>(window);
  }

};

// Returns false when there is no display to use, leaving the caller free to go on without a
// window. An empty variable counts as unset, and one of the two is enough. gtk_init_check reports
// failure where gtk_init would end the program.
bool open_display(int& argc, char**& argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  // Window grouping and the desktop entry's StartupWMClass go by this name.
  g_set_prgname(std::string(platform::kAppIdentifier).c_str());
  return gtk_init_check(&argc, &argv) != 0;
}

// The window comes first, as it is the one part whose absence makes creation fail. The tray and
// the termination action keep raw pointers to impl, which stay valid when its ownership passes to
// the shell at the end.
std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(platform::AppHandlePtr app,
                                                                               const DesktopShellOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  impl->origin = options.origin;
  impl->build_window(options);
  if (impl->window == nullptr) return std::unexpected(std::string("the main window cannot be created"));
  impl->app->set_main_window(impl->main_window);

  notify_init(std::string(platform::kAppIdentifier).c_str());
  impl->app->set_notifier([app = impl->app, icon = impl->icon_path](const std::string& summary,
                                                                    const std::string& body)
                              -> std::expected<void, std::string> {
    platform::register_toast_identity(platform::kAppIdentifier);
    using Shown = std::expected<void, std::string>;
    auto shown = ask_main_thread<Shown>([app, summary, body]() -> Shown {
      NotifyNotification* note = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
      notify_notification_set_hint(note, "desktop-entry",
                                   g_variant_new_string(std::string(platform::kAppIdentifier).c_str()));
      // A heap copy of the handle keeps the app alive for as long as the notification may be
      // clicked; libnotify frees it through the last callback.
      auto* keep = new platform::AppHandlePtr(app);
      notify_notification_add_action(
          note, "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            platform::on_toast_activated(**static_cast<platform::AppHandlePtr*>(data));
          },
          keep, [](gpointer data) { delete static_cast<platform::AppHandlePtr*>(data); });
      // The notification must outlive this closure for its action to work, so its reference is
      // dropped only on "closed". If showing fails, the reference is released below instead.
      g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }),
                       nullptr);
      GError* error = nullptr;
      if (notify_notification_show(note, &error)) return {};
      std::string text = error != nullptr ? error->message : "the notification service refused it";
      if (error != nullptr) g_error_free(error);
      g_object_unref(note);
      return std::unexpected(std::move(text));
    });
    // An empty outer optional means the five seconds ran out, and the notification may still
    // appear later. Otherwise the inner value says whether it was shown.
    if (!shown) return std::unexpected(std::string("the desktop did not answer in time"));
    return *shown;
  });

  impl->build_tray();
  // A termination request quits the way the tray's "Quit" does.
  termination_action() = [raw = impl.get()] { raw->handle_tray(TrayEventKind::MenuItem, kTrayQuitId); };
  if (!options.minimized) gtk_widget_show(impl->window);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Owns nothing: the empty deleter leaves impl_ the sole owner. The pointer exists so that weak
  // copies can tell whether the shell is still there.
  impl_->alive = std::shared_ptr<Impl>(impl_.get(), [](Impl*) {});
}

// The returned function may outlive the shell and be called from other threads. It locks the weak
// pointer only inside the main-thread closure, the same thread on which alive is reset, so the
// shell cannot vanish between test and use. The text is set as the indicator's title.
std::function<void(const std::string&)> DesktopShell::tray_tooltip_setter() {
  return [weak = std::weak_ptr<Impl>(impl_->alive)](const std::string& text) {
    on_main_thread([weak, text] {
      if (auto impl = weak.lock(); impl && impl->indicator != nullptr) {
        app_indicator_set_title(impl->indicator, text.c_str());
      }
    });
  };
}

DesktopShell::~DesktopShell() {
  // Reset first, so tooltip updates still queued find no shell. The termination action is cleared
  // next because it holds a raw pointer to impl_.
  impl_->alive.reset();
  termination_action() = nullptr;
  impl_->app->set_notifier({});
  impl_->app->set_main_window(nullptr);
  impl_->remove_tray();
}

void DesktopShell::run() {
  // With the window already destroyed, nothing would be left to call gtk_main_quit, so the loop is
  // not entered.
  if (impl_->window != nullptr) gtk_main();
}

// GLib runs these callbacks from the main loop, not inside the signal handler itself, so they may
// allocate memory and call GTK. A signal is therefore acted on only while a loop is running.
void install_termination_handlers() {
  auto on_signal = +[](gpointer) -> gboolean {
    // Set even when no action is installed, so the request is still on record.
    QUIT_REQUESTED.exchange(true);
    if (termination_action()) termination_action()();
    // Keeps the source installed, so a second signal is handled too.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
}

void run_headless_loop() {
  // A null context means the default one, where the signal sources and on_main_thread closures are
  // queued; a loop on another context would serve neither.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  termination_action() = [loop] { g_main_loop_quit(loop); };
  // A signal that came before the loop is dispatched once it runs.
  g_main_loop_run(loop);
  // Cleared before the unref, since the action holds the bare loop pointer.
  termination_action() = nullptr;
  g_main_loop_unref(loop);
}

// Asks a yes/no question and blocks until it is answered, with no time limit, as the user may take
// a while. A worker thread needs the main loop to be running; on the main thread the closure runs
// at once and gtk_dialog_run turns its own nested loop.
std::expected<bool, std::string> gtk_confirm_dialog(const platform::AppHandle& app, const std::string& title,
                                                const std::string& text) {
  auto window = std::dynamic_pointer_cast<GtkMainWindow>(app.main_window());
  if (!window) return std::unexpected(std::string("no window to show the dialog in"));
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  on_main_thread([window, title, text, answer] {
    GtkWindow* parent = window->gtk_window();
    // The text goes through "%s" because GTK expects a printf format here: a percent sign in a
    // message such as "50% done" would otherwise be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // No, the close box and Escape all count as No.
    answer->set_value(response == GTK_RESPONSE_YES);
  });
  return future.get();
}

// Has three outcomes: an error when there is no window, an empty optional when the user cancels,
// and otherwise the chosen path. It waits the same way as gtk_confirm_dialog.
std::expected<std::optional<std::string>, std::string> gtk_choose_path(const platform::AppHandle& app,
                                                                       const PathDialogRequest& request) {
  auto window = std::dynamic_pointer_cast<GtkMainWindow>(app.main_window());
  if (!window) return std::unexpected(std::string("no window to show the dialog in"));
  using Chosen = std::optional<std::string>;
  auto answer = std::make_shared<std::promise<Chosen>>();
  auto future = answer->get_future();
  on_main_thread([window, request, answer] {
    const GtkFileChooserAction action = request.kind == PathDialogKind::Folder     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : request.kind == PathDialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.kind == PathDialogKind::SaveFile ? "_Save" : "_Select";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), window->gtk_window(), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request.kind == PathDialogKind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    // The extension is given without its dot: "pdf" becomes the pattern "*.pdf". An empty one adds
    // no filter, so all files are listed.
    if (!request.extension.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      gtk_file_filter_add_pattern(filter, ("*." + request.extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    Chosen chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path, which then looks like a cancelled dialog. The
      // string is GLib's to allocate, hence g_free.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    answer->set_value(std::move(chosen));
  });
  return future.get();
}

}  // namespace app
