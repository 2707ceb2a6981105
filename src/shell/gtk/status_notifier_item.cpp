// The tray as today's desktops show it: a StatusNotifierItem on the session bus, registered
// with the desktop's StatusNotifierWatcher, whose Activate is the left click and whose menu is
// a com.canonical.dbusmenu object that the desktop draws itself.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "shell/gtk/desktop_services.hpp"

namespace morvalen::shell::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus answers introspection from this text and passes on only the calls and properties it
// declares, so a member added here needs a branch in on_item_call or on_item_property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The same holds for the menu: argument types given here are checked by GDBus before on_menu_call
// runs, which is why that method unpacks its parameters without testing them.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The icon in the sizes panels draw, as ARGB32 in network byte order.
GVariant* icon_pixmaps(const std::vector<std::uint8_t>& png) {
  // Decodes the PNG once and scales it to each size. Empty or unreadable data leaves source null,
  // and the result is then a valid but empty list.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* source = nullptr;
  if (!png.empty()) {
    // The stream does not copy the bytes; png outlives it, as both are done with inside this
    // function.
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    source = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
  }
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    if (source == nullptr) break;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) continue;
    // Both branches yield one reference to four-channel pixels, so the loop can read 4 bytes per
    // pixel and release rgba the same way in either case.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Source rows may be padded, so they are stepped by stride, while the target is packed. At
        // size 16 the target holds 16 * 16 * 4 = 1024 bytes, and the pixel at x = 3, y = 2 starts
        // at (2 * 16 + 3) * 4 = 140.
        const guchar* p = pixels + y * stride + x * 4;
        std::uint8_t* q = argb.data() + (static_cast<std::size_t>(y) * size + x) * 4;
        // Moves alpha from the end to the front: the RGBA bytes 255, 128, 0, 200 become 200, 255,
        // 128, 0. Writing single bytes makes the order the same on any machine.
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    // The pixels are copied into the variant, so argb may end with this turn of the loop.
    g_variant_builder_add(&list, "(ii@ay)", size, size,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(rgba);
    g_object_unref(scaled);
  }
  if (source != nullptr) g_object_unref(source);
  // Sinking the floating reference makes the caller its owner, so the value can be kept and handed
  // out many times.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// dbusmenu labels take "_" as the mnemonic mark; a literal one is doubled.
std::string menu_label(const std::string& text) {
  // "save_as" becomes "save__as". Going byte by byte is fine for UTF-8, where the underscore byte
  // never occurs inside a longer character.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Tells whether the caller asked for this property. An empty list asks for all of them, as does
// the null that GetProperty passes.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; *n != nullptr && !found; ++n) found = g_strcmp0(*n, name) == 0;
  // Only the array is freed; the strings in it belong to names.
  g_free(list);
  return found;
}

// Serves two objects on one connection, the item and its menu, both drawn from the same fixed
// spec_. Clicks on the icon go to spec_.on_icon and chosen entries to spec_.on_item. Construction
// can fail halfway, so ok must be asked before use; the destructor copes with either outcome.
class StatusNotifierItem final : public Tray {
 public:
  StatusNotifierItem(GDBusConnection* bus, TraySpec spec) : bus_(bus), spec_(std::move(spec)) {
    pixmaps_ = icon_pixmaps(spec_.icon_png);
    // The process id keeps the names of different programs apart: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1. The last number is fixed, so the name suits one item per
    // process.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // The empty third slot is the property setter; the properties in both descriptions are
    // read-only.
    static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    // Leaving early keeps ok_ false, and the ids still at 0 tell the destructor what was never set
    // up.
    if (item_info_ == nullptr || menu_info_ == nullptr) return;
    // Both objects are in place before the name is requested, so a desktop that hears of the item
    // can read its properties and menu at once.
    item_object_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vtable, this,
                                                     nullptr, nullptr);
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vtable, this,
                                                     nullptr, nullptr);
    if (item_object_ == 0 || menu_object_ == 0) return;
    // The name and the watcher are reported separately and in no fixed order. Each callback sets
    // its own flag and tries to register, and the later one succeeds.
    owner_ = g_bus_own_name_on_connection(
        bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* item = static_cast<StatusNotifierItem*>(self);
          item->owned_ = true;
          item->register_with_watcher();
        },
        nullptr, this, nullptr);
    // A panel that restarts brings a new watcher, which knows nothing of the item.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* item = static_cast<StatusNotifierItem*>(self);
          item->watcher_ = true;
          item->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->watcher_ = false; },
        this, nullptr);
    ok_ = true;
  }

  ~StatusNotifierItem() override {
    // The watch and the name go first, as their callbacks hold a bare pointer to this object; the
    // two D-Bus objects, which hold it too, follow.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
    if (item_info_ != nullptr) g_dbus_node_info_unref(item_info_);
    if (menu_info_ != nullptr) g_dbus_node_info_unref(menu_info_);
    // Set on the constructor's first line, so it is never null here, even after a failed
    // construction.
    g_variant_unref(pixmaps_);
    g_object_unref(bus_);
  }

  bool ok() const override { return ok_; }

 private:
  void register_with_watcher() {
    // Registering takes both a name to announce and a watcher to hear it. When the watcher
    // disappears its flag falls, and the next one to appear triggers a new registration.
    if (!owned_ || !watcher_) return;
    g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  // Returns a new value for each read, and GDBus takes over the reference.
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer self) {
    const auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(item->spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(item->spec_.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    // The pixmaps are kept for later reads, so GDBus gets an extra reference rather than ours.
    if (n == "IconPixmap") return g_variant_ref(item->pixmaps_);
    // An empty array still needs its element type, or the value would not match a(iiay).
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and text; the tooltip goes into the title.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           item->spec_.tooltip.c_str(), "");
    }
    // The left click is Activate: the item is no menu of its own.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names: none
  }

  // Scroll is declared and gets its empty reply, but reports nothing to the handler.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view m(method);
    // The desktop draws the menu from /MenuBar itself; the other buttons do nothing here.
    if (m == "Activate") {
      item->spec_.on_icon(TrayIconEvent::left_click_up);
    } else if (m == "SecondaryActivate" || m == "ContextMenu") {
      item->spec_.on_icon(TrayIconEvent::other);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer) {
    const std::string_view n(name);
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // IconThemePath is the only declared property left, and it is a list of strings.
    return g_variant_new_strv(nullptr, 0);
  }

  // Item 0 is the menu itself; items 1… are the entries in their order.
  GVariant* item_properties(int id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    // The root has no entry in spec_.items, so it must be dealt with before the index below. Its
    // one property says that it has children.
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      return g_variant_builder_end(&props);
    }
    // Callers check known first: id 1 is items[0], and an id out of range would read past the
    // vector.
    const TrayItem& entry = spec_.items[static_cast<std::size_t>(id - 1)];
    if (entry.separator) {
      // A separator carries a type and no label; an ordinary entry carries a label and leaves the
      // type out.
      if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(entry.text).c_str()));
    }
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  // With three entries the ids 0 to 3 are known. The sign is tested before the cast, which would
  // turn a negative id into a huge number.
  bool known(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec_.items.size(); }

  // Builds a node of id, properties and children. The result is floating, and the g_variant_new
  // call or builder it is passed to takes it over.
  GVariant* layout(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, so the recursion ends after one level. A depth of 0 asks for the
    // node alone, while -1, meaning no limit, passes this test.
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= spec_.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
  }

  // Turns a menu number into the entry's own id: a click on 2 calls on_item with the id of
  // items[1]. The root, separators and unknown numbers are ignored.
  void chosen(int id) {
    if (id < 1 || !known(id)) return;
    const TrayItem& entry = spec_.items[static_cast<std::size_t>(id - 1)];
    if (!entry.separator) spec_.on_item(entry.id);
  }

  // Answers the desktop's questions about the menu and takes its clicks. Each branch replies
  // exactly once, and clicks are acted on only after the reply, so the desktop does not wait for
  // the handler.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string_view m(method);
    if (m == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // An unknown parent gets the whole menu rather than an error.
      if (!item->known(parent)) parent = 0;
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", kRevision, item->layout(parent, depth, names)));
      g_variant_unref(names);
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      // The array points into ids, which therefore must not be released before the loop is over.
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      for (gsize i = 0; i < count; ++i) {
        // Unknown ids are left out of the answer; the others still get theirs.
        if (item->known(list[i])) g_variant_builder_add(&out, "(i@a{sv})", list[i], item->item_properties(list[i], names));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      g_variant_unref(ids);
      g_variant_unref(names);
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // The floating result is sunk so that it is owned here and can be released after the lookup.
      GVariant* props = item->known(id) ? g_variant_ref_sink(item->item_properties(id, nullptr)) : nullptr;
      // The value comes with a reference of its own and outlives props.
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(props);
      // Covers an unknown id as well as a property the entry lacks, such as the label of a
      // separator.
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such property");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      }
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The desktop also reports events such as hovering or opening; they are acknowledged and
      // otherwise ignored.
      const bool clicked = g_strcmp0(event, "clicked") == 0;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) item->chosen(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are collected first, because the reply has to list the failed ids before any
      // handler runs.
      std::vector<int> clicked;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        // With three entries, clicks on 2 and 9 put 9 into the errors and leave only 2 to be
        // chosen.
        if (!item->known(id)) g_variant_builder_add(&errors, "i", id);
        else if (g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const int c : clicked) item->chosen(c);
    } else if (m == "AboutToShow") {
      // False says that the layout need not be read again, which holds because the entries stay
      // fixed.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // The desktop compares revisions to see whether its copy of the layout is stale. Entries that
  // could change would need a rising number and a LayoutUpdated signal.
  static constexpr guint32 kRevision = 1;  // the menu never changes

  GDBusConnection* bus_;
  TraySpec spec_;
  // One owned reference, shared with the desktop through on_item_property.
  GVariant* pixmaps_ = nullptr;
  std::string name_;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  bool owned_ = false;
  bool watcher_ = false;
  bool ok_ = false;
};

// Asks the bus itself whether somebody owns the watcher's name. It blocks for up to 2000
// milliseconds, and a failed call counts as no watcher.
bool watcher_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present;
}

}  // namespace

// Returns nullptr without a session bus, without a watcher or when the objects could not be
// registered. The watcher is checked before the item is built, so nothing is put on the bus that
// no panel would show.
std::unique_ptr<Tray> make_status_notifier_item(TraySpec spec) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  if (!watcher_present(bus)) {
    g_object_unref(bus);
    return nullptr;
  }
  // The item now owns the bus reference, so the failure path below releases it through the
  // destructor.
  auto item = std::make_unique<StatusNotifierItem>(bus, std::move(spec));
  if (!item->ok()) return nullptr;
  return item;
}

}  // namespace morvalen::shell::gtk
