/*
 * Provides the clipboard, shortcuts, tray icon and monitor lookup of the GTK shell. Much of it
 * runs through callbacks from the main loop: GTK asks for clipboard text when a program pastes, a
 * GDK filter compares key events with the list of grabs, and tray signals lead to the handlers in
 * the TraySpec. Those callbacks hold raw pointers to their objects, so the objects must stay in
 * place while registered. make_hotkeys and make_tray choose an implementation and fall back to the
 * X11 grabs and GtkStatusIcon defined here.
 */
#include "shell/gtk/desktop_services.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "common/secure_buffer.hpp"
#include "platform/desktop_session.hpp"

namespace morvalen::shell::gtk {
namespace {

// ---- clipboard ----

enum TargetInfo : guint { kText = 0, kHint = 1 };

// The last number in a row is what provide receives as info, so the text names share one value and
// the hint has its own. GtkTargetEntry wants a non-const name, hence the casts.
const GtkTargetEntry kTargets[] = {
    {const_cast<gchar*>("UTF8_STRING"), 0, kText},
    {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
    {const_cast<gchar*>("TEXT"), 0, kText},
    {const_cast<gchar*>("STRING"), 0, kText},
    {const_cast<gchar*>("text/plain"), 0, kText},
    // Clipboard managers leave a copy carrying this target out of their history.
    {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHint},
};

// Runs when a program asks for the contents, which can be long after set_secret_text has returned,
// so owner has to live until release_text.
void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* text = static_cast<const SecureBuffer*>(owner);
  if (info == kHint) {
    // Units of 8 bits, and 6 of them: the length of "secret" without its terminator.
    gtk_selection_data_set(data, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 8,
                           reinterpret_cast<const guchar*>("secret"), 6);
    return;
  }
  gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(text->data()), static_cast<gint>(text->size()));
}

// GTK calls this when the selection is replaced or cleared; it ends the life of the buffer made in
// set_secret_text.
void release_text(GtkClipboard*, gpointer owner) { delete static_cast<SecureBuffer*>(owner); }

class GtkClipboardGuard final : public Clipboard {
 public:
  bool set_secret_text(std::string_view text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The selection can be briefly unavailable; six attempts 5 ms apart.
    for (int attempt = 0; attempt < 6; ++attempt) {
      // On success the buffer belongs to GTK and release_text frees it. On failure GTK ignores the
      // callbacks, so it is deleted here and the next attempt makes another.
      auto* owned = new SecureBuffer(SecureBuffer::from_text(text));
      if (gtk_clipboard_set_with_data(cb, kTargets, G_N_ELEMENTS(kTargets), provide, release_text, owned)) {
        return true;
      }
      delete owned;
      // No wait after the last attempt, so a complete failure sleeps 25 ms in total, on the
      // calling thread.
      if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::optional<std::string> text() override {
    // This runs the main loop while it waits for the owner of the selection, so other handlers can
    // run before it returns. Null means there was no text to be had.
    gchar* current = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!current) return std::nullopt;
    std::string out(current);
    // Wipes GTK's copy before it goes back to the heap; the returned string is a further copy,
    // left to the caller.
    secure_wipe(current, out.size());
    g_free(current);
    return out;
  }

  void clear() override {
    // Take the selection with nothing in it, then give it up: the clipboard is empty.
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Clearing works on a selection this program owns, so taking it first also displaces text
    // another program put there. It releases an earlier secret of ours as well.
    gtk_clipboard_set_text(cb, "", 0);
    gtk_clipboard_clear(cb);
  }
};

// ---- hotkeys ----

unsigned x_modifiers(std::uint32_t m) {
  unsigned x = 0;
  if (m & kHotkeyShift) x |= ShiftMask;
  if (m & kHotkeyControl) x |= ControlMask;
  // On the usual X11 modifier map Alt is Mod1 and Super is Mod4.
  if (m & kHotkeyAlt) x |= Mod1Mask;
  if (m & kHotkeySuper) x |= Mod4Mask;
  return x;
}

// Caps Lock and Num Lock must not stop a shortcut from working.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<GtkClipboardGuard>(); }

// Turns a key name into an X keysym name: "A" gives "a", "Enter" gives "Return" and "NumpadAdd"
// gives "KP_Add". A name it does not know comes back unchanged, so a wrong one shows up only when
// grab cannot resolve it.
std::string keysym_for(const std::string& key) {
  // Letters use the unshifted keysym, because Shift is carried in the modifiers.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  static const std::pair<const char*, const char*> kNames[] = {
      {"Space", "space"}, {"Enter", "Return"}, {"Tab", "Tab"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"},
      {"Insert", "Insert"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Prior"}, {"PageDown", "Next"},
      {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"Escape", "Escape"},
      {"Plus", "plus"}, {"Minus", "minus"}, {"Equal", "equal"}, {"Comma", "comma"}, {"Period", "period"},
      {"Slash", "slash"}, {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Backquote", "grave"}};
  for (const auto& [name, sym] : kNames) {
    if (key == name) return sym;
  }
  if (key.rfind("Numpad", 0) == 0) return "KP_" + key.substr(6);
  return key;  // digits and F1..F24 are keysym names already
}

// Control and Shift with "K" give "CTRL+SHIFT+k". The order of the modifiers follows the list
// below, not their bit values.
std::string portal_trigger(const Hotkey& hotkey) {
  std::string out;
  for (const auto& [bit, name] : {std::pair{kHotkeyControl, "CTRL"}, std::pair{kHotkeyAlt, "ALT"},
                                  std::pair{kHotkeyShift, "SHIFT"}, std::pair{kHotkeySuper, "LOGO"}}) {
    if (hotkey.modifiers & bit) out += std::string(name) + "+";
  }
  return out + keysym_for(hotkey.key);
}

namespace {

// Shortcuts held as key grabs on the X root window. Without an X11 display both pointers stay
// null, no filter is installed and grab returns false.
class X11Hotkeys final : public Hotkeys {
 public:
  X11Hotkeys(HotkeyHandler on_key, HotkeyReach reach) : on_key_(std::move(on_key)), reach_(reach) {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd && GDK_IS_X11_DISPLAY(gd)) {
      display_ = GDK_DISPLAY_XDISPLAY(gd);
      root_ = gdk_get_default_root_window();
      // The grabs are made on the root window, so their key events are looked for there. The
      // filter gets this as a raw pointer, which is why the destructor removes it.
      gdk_window_add_filter(root_, filter, this);
    }
  }
  ~X11Hotkeys() override {
    if (root_) gdk_window_remove_filter(root_, filter, this);
  }

  bool grab(const Hotkey& hotkey) override;
  bool release(const Hotkey& hotkey) override;
  HotkeyStatus status(const Hotkey&) const override { return {reach_, std::nullopt}; }

 private:
  struct Grab {
    std::uint32_t id;
    KeyCode code;
    unsigned mods;
  };

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* hotkeys = static_cast<X11Hotkeys*>(self);
    const XEvent* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Drops the lock bits that grab added as variants, so one stored entry matches all four of
    // them.
    const unsigned state = ev->xkey.state & ~(LockMask | Mod2Mask);
    for (const auto& g : hotkeys->grabs_) {
      if (g.code == ev->xkey.keycode && g.mods == state) {
        // Press and release both reach the handler. The function returns right after it, so the
        // loop does not go on over a list that the handler may have changed.
        hotkeys->on_key_(g.id, ev->type == KeyPress);
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  HotkeyHandler on_key_;
  HotkeyReach reach_;
  std::vector<Grab> grabs_;
  Display* display_ = nullptr;
  GdkWindow* root_ = nullptr;
};

}  // namespace

// Takes the shortcut in all its lock variants or in none. The entry is stored only after the
// server has accepted them.
bool X11Hotkeys::grab(const Hotkey& hotkey) {
  if (!display_) return false;
  for (const auto& g : grabs_) {
    if (g.id == hotkey.id) return false;  // this program holds it already
  }
  const KeySym sym = XStringToKeysym(keysym_for(hotkey.key).c_str());
  // XKeysymToKeycode gives 0 when the current keyboard has no such key, so one test covers an
  // unknown name and an absent key.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  if (code == 0) return false;
  const unsigned mods = x_modifiers(hotkey.modifiers);
  const ::Window root = DefaultRootWindow(display_);
  GdkDisplay* gd = gdk_display_get_default();
  // Another client's grab shows up as BadAccess; trap it instead of dying.
  gdk_x11_display_error_trap_push(gd);
  // X matches the modifiers of a grab exactly, so Control+K needs four: plain, with Caps Lock,
  // with Num Lock and with both.
  for (unsigned extra : kIgnored) XGrabKey(display_, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests and errors arrive later; the sync brings them in while the trap is still
  // set.
  XSync(display_, False);
  if (gdk_x11_display_error_trap_pop(gd) != 0) {
    gdk_x11_display_error_trap_push(gd);
    // Some of the four may have succeeded, so all are released. Ungrabbing one that another client
    // holds leaves that client's grab alone.
    for (unsigned extra : kIgnored) XUngrabKey(display_, code, mods | extra, root);
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return false;
  }
  grabs_.push_back({hotkey.id, code, mods});
  return true;
}

// Finds the entry by id and uses its stored key code and modifiers, so it undoes exactly what grab
// did even if the keyboard map has changed since. Returns false when the id is not held.
bool X11Hotkeys::release(const Hotkey& hotkey) {
  for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
    if (it->id != hotkey.id) continue;
    const ::Window root = DefaultRootWindow(display_);
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kIgnored) XUngrabKey(display_, it->code, it->mods | extra, root);
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    grabs_.erase(it);
    return true;
  }
  return false;
}

std::unique_ptr<Hotkeys> make_x11_hotkeys(HotkeyHandler on_key, HotkeyReach reach) {
  return std::make_unique<X11Hotkeys>(std::move(on_key), reach);
}

std::unique_ptr<Hotkeys> make_hotkeys(HotkeyHandler on_key, const std::string& app_id) {
  if (!platform::wayland_session()) return make_x11_hotkeys(std::move(on_key), HotkeyReach::global);
  // on_key is not moved here, because the fallback below needs it when there is no portal.
  if (auto portal = make_portal_hotkeys(on_key, app_id)) return portal;
  // XWayland hands a grab only the keys typed into this program's own windows.
  return make_x11_hotkeys(std::move(on_key), HotkeyReach::window);
}

// ---- tray ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A tray icon with its menu, built on GtkStatusIcon. The constructor cannot report failure, so
// ok() has to be asked before the icon is relied on.
class StatusIcon final : public Tray {
 public:
  explicit StatusIcon(TraySpec spec) : spec_(std::move(spec)) {
    menu_ = gtk_menu_new();
    // A new widget starts with a floating reference; sinking it gives this object a reference of
    // its own, which the destructor drops.
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.items) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        // Each id has its own heap allocation, so the pointer given to the signal stays valid when
        // the vector grows.
        ids_.push_back(std::make_unique<std::string>(item.id));
        // The signal's one user pointer is taken by the id, so the way back to this object is
        // stored on the menu item.
        g_object_set_data(G_OBJECT(w), "morvalen-tray", this);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                           auto* self = static_cast<StatusIcon*>(g_object_get_data(G_OBJECT(mi), "morvalen-tray"));
                           self->spec_.on_item(*static_cast<std::string*>(id));
                         }),
                         ids_.back().get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);

    GdkPixbuf* pixbuf = nullptr;
    if (!spec_.icon_png.empty()) {
      // The stream reads the PNG bytes in place without copying them; spec_ keeps them alive until
      // it is released.
      GInputStream* in = g_memory_input_stream_new_from_data(spec_.icon_png.data(),
                                                             static_cast<gssize>(spec_.icon_png.size()), nullptr);
      pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
      g_object_unref(in);
    }
    // Image data that cannot be decoded leaves pixbuf null and gives an icon without an image, the
    // same as no data at all.
    icon_ = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf) g_object_unref(pixbuf);
    if (!icon_) return;
    gtk_status_icon_set_name(icon_, spec_.id.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    g_signal_connect(icon_, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                       static_cast<StatusIcon*>(self)->spec_.on_icon(ev->button == 1 ? TrayIconEvent::left_click_up
                                                                                     : TrayIconEvent::other);
                       // FALSE lets GTK go on handling the click.
                       return FALSE;
                     }),
                     this);
    // The menu opens on a right click only.
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       // With a null event GTK uses the one it is handling now.
                       gtk_menu_popup_at_pointer(GTK_MENU(static_cast<StatusIcon*>(self)->menu_), nullptr);
                     }),
                     this);
  }

  ~StatusIcon() override {
    if (icon_) g_object_unref(icon_);
    if (menu_) g_object_unref(menu_);
  }

  bool ok() const override { return icon_ != nullptr && menu_ != nullptr; }

 private:
  TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<std::string>> ids_;
};

}  // namespace

std::unique_ptr<Tray> make_status_icon(TraySpec spec) { return std::make_unique<StatusIcon>(std::move(spec)); }

std::unique_ptr<Tray> make_tray(TraySpec spec) {
  // spec is passed without a move, so it is still whole for the fallback. That fallback is
  // returned even if its icon could not be made; ok() tells.
  if (auto item = make_status_notifier_item(spec)) return item;
  return make_status_icon(std::move(spec));
}

#pragma GCC diagnostic pop

// ---- monitors ----

namespace {
// GDK reports geometry in logical pixels, and the result is in device pixels: a 1920 by 1080 area
// at scale 2 becomes 3840 by 2160, with the origin scaled the same way. A null monitor gives
// nullopt.
std::optional<Monitor> describe(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int s = gdk_monitor_get_scale_factor(m);
  return Monitor{g.x * s, g.y * s, g.width * s, g.height * s, static_cast<double>(s)};
}
}  // namespace

std::optional<Monitor> monitor_at_cursor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The pointer position and this lookup both use logical pixels, so x and y go in unscaled. A
  // point outside the monitors gives a nearby one.
  return describe(gdk_display_get_monitor_at_point(display, x, y));
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // A display may have no primary monitor; the first one then stands in. With no monitors m stays
  // null and describe returns nullopt.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return describe(m);
}

}  // namespace morvalen::shell::gtk
