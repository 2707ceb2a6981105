#include "platform/dbus_types.hpp"

#include <gio/gio.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <libsecret/secret.h>

namespace morvalen::platform {

void register_dbus_client_types() {
  // Properties' types before the classes that hold them, as GLib's own list does.
  const GType types[] = {
      G_TYPE_DBUS_CONNECTION_FLAGS,
      G_TYPE_DBUS_CAPABILITY_FLAGS,
      G_TYPE_DBUS_PROXY_FLAGS,
      G_TYPE_BUS_TYPE,
      G_TYPE_CANCELLABLE,
      G_TYPE_TASK,
      G_TYPE_SIMPLE_ASYNC_RESULT,
      G_TYPE_SOCKET_ADDRESS,
      G_TYPE_UNIX_SOCKET_ADDRESS,
      G_TYPE_SOCKET,
      G_TYPE_SOCKET_CLIENT,
      G_TYPE_SOCKET_CONNECTION,
      G_TYPE_UNIX_CONNECTION,
      G_TYPE_CREDENTIALS,
      G_TYPE_UNIX_CREDENTIALS_MESSAGE,
      G_TYPE_UNIX_FD_LIST,
      G_TYPE_DBUS_AUTH_OBSERVER,
      G_TYPE_DBUS_MESSAGE,
      G_TYPE_DBUS_CONNECTION,
      G_TYPE_DBUS_PROXY,
      G_TYPE_DBUS_METHOD_INVOCATION,
      G_TYPE_MEMORY_INPUT_STREAM,
      SECRET_TYPE_SERVICE_FLAGS,
      SECRET_TYPE_SEARCH_FLAGS,
      SECRET_TYPE_COLLECTION_FLAGS,
      SECRET_TYPE_ITEM_FLAGS,
      SECRET_TYPE_ITEM_CREATE_FLAGS,
      SECRET_TYPE_SCHEMA_FLAGS,
      SECRET_TYPE_SCHEMA_ATTRIBUTE_TYPE,
      SECRET_TYPE_ERROR,
      SECRET_TYPE_VALUE,
      secret_schema_get_type(),
      SECRET_TYPE_RETRIEVABLE,
      SECRET_TYPE_SERVICE,
      SECRET_TYPE_COLLECTION,
      SECRET_TYPE_ITEM,
      SECRET_TYPE_PROMPT,
  };
  for (const GType type : types) {
    // Classed types are initialised too (a class initialised later on a worker may look up
    // types of its own); the class of a static type is never freed.
    if (G_TYPE_IS_CLASSED(type)) g_type_class_unref(g_type_class_ref(type));
  }
  // The types of a connection's streams and of its authentication are GIO's own, made only
  // by connecting: the session bus, which the Secret Service is reached on, is connected
  // here once and kept for the run. Without a bus the workers find none either.
  static GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  (void)session;
}

}  // namespace morvalen::platform
