/*
 * Stores, finds and deletes secrets through libsecret, each under a service and a user string. An
 * operation first gets the shared service connection, then builds an attribute table and searches
 * or creates items with it. Callers see two main outcomes: ok, where a read without a value means
 * there is no entry, and unavailable. Locked entries and a locked default collection count as
 * unavailable, so a caller does not mistake a locked keyring for an empty one. Smart pointers with
 * GLib deleters release what the calls return, on early returns too.
 */
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credential_backend.hpp"

namespace morvalen::platform {
namespace {

// unique_ptr skips its deleter for a null pointer, so this and the deleters below need no null
// check.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// A search result owns its list nodes and one reference to each item, and this releases both. Item
// pointers taken from the list in the loops below are borrowed and must not be unreferenced there.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

class GErrorSlot {
 public:
  // GLib expects the target to be null when a call starts, so use a fresh slot for each call, as
  // the delete loops do.
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  ~GErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

// Entries made by other tools (secret-tool, older versions) carry no schema name,
// so lookups match the two attributes only.
const SecretSchema* schema() {
  // Static because callers receive a pointer to it; the entry with a null name ends the attribute
  // list.
  static const SecretSchema kSchema = {
      "orvendal.morvalen.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  Read read(std::string_view service, std::string_view user) override {
    auto svc = connect();
    if (!svc) return {unavailable(), std::nullopt};
    const Attributes attrs(service, user);
    GErrorSlot error;
    // Without SECRET_SEARCH_ALL only one match would come back, and a locked one could then stand
    // in for a readable one. No unlock flag is passed, so locked matches stay locked and are
    // skipped below.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc.get(), schema(), attrs.table(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        error.out()));
    // The list is null both after an error and when nothing matched, so the error has to be tested
    // first.
    if (error) return {failure(), std::nullopt};
    if (!items) return {absent_or_unavailable(svc.get()), std::nullopt};
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) return {unavailable(), std::nullopt};
      gsize length = 0;
      // The bytes belong to value, and the length comes separately, so a secret may contain zero
      // bytes.
      const gchar* bytes = secret_value_get(value.get(), &length);
      return {kStatusOk,
              SecureBuffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length))};
    }
    // Only locked entries match: they exist but cannot be read now.
    return {unavailable(), std::nullopt};
  }

  Status write(std::string_view service, std::string_view user,
               std::span<const std::uint8_t> secret) override {
    auto svc = connect();
    if (!svc) return unavailable();
    auto collection = default_collection(svc.get());
    // A missing default collection is treated like a locked one: nothing is created or unlocked
    // here.
    if (!collection || secret_collection_get_locked(collection.get())) return unavailable();
    const Attributes attrs(service, user);
    // A display name only, which searches do not look at: user "ann" and service "mail" give
    // "ann.mail".
    const std::string label = std::string(user) + "." + std::string(service);
    // Passing the size keeps embedded zero bytes; a negative length would make libsecret look for
    // a terminator instead.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream"));
    GErrorSlot error;
    GObjectPtr<SecretItem> item(
        secret_item_create_sync(collection.get(), schema(), attrs.table(), label.c_str(),
                                value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!item) return failure();
    // Replacing matches the schema's name too, so an entry another tool made for the
    // same service and user would stay beside the new one, and a read could find
    // either. Only the one just written is kept.
    const char* kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
    GErrorSlot search_error;
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc.get(), schema(), attrs.table(), SECRET_SEARCH_ALL, nullptr, search_error.out()));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* other = static_cast<SecretItem*>(l->data);
      // The search may hand back a different proxy object for the same stored item, so the object
      // paths are compared by text, not the pointers.
      if (std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(other))) == kept) continue;
      GErrorSlot delete_error;
      if (!secret_item_delete_sync(other, nullptr, delete_error.out())) return failure();
    }
    return kStatusOk;
  }

  Status remove(std::string_view service, std::string_view user) override {
    auto svc = connect();
    if (!svc) return unavailable();
    const Attributes attrs(service, user);
    GErrorSlot error;
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc.get(), schema(), attrs.table(), SECRET_SEARCH_ALL, nullptr, error.out()));
    if (error) return failure();
    // Removing an entry that does not exist succeeds, provided the default collection is not
    // locked.
    if (!items) return absent_or_unavailable(svc.get());
    // A separate pass before the deletes: one locked match refuses the whole removal while all
    // entries are still there.
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return unavailable();
    }
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      GErrorSlot delete_error;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr,
                                   delete_error.out())) {
        return failure();
      }
    }
    return kStatusOk;
  }

 private:
  // The attribute table borrows its strings, which live as long as this object.
  class Attributes {
   public:
    // Copies both views, since the table needs null-terminated strings and a view need not be. Do
    // not move an Attributes: a short string keeps its characters inside the object, so the table
    // would still point into the old one.
    Attributes(std::string_view service, std::string_view user)
        : service_(service), user_(user), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
      g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
      g_hash_table_insert(table_.get(), const_cast<char*>("user"), user_.data());
    }
    GHashTable* table() const { return table_.get(); }

   private:
    std::string service_;
    std::string user_;
    std::unique_ptr<GHashTable, TableUnref> table_;
  };

  static Status unavailable() { return to_status(ErrorCode::keychain_unavailable); }

  // After a failed call the shared connection may be stale (the service restarted);
  // dropping it lets the next call connect afresh.
  static Status failure() {
    secret_service_disconnect();
    return unavailable();
  }

  // Returns a reference to the connection libsecret shares within the process, or null on error.
  // The open session is what secrets are transferred through.
  static GObjectPtr<SecretService> connect() {
    GErrorSlot error;
    GObjectPtr<SecretService> svc(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (error) {
      secret_service_disconnect();
      return nullptr;
    }
    return svc;
  }

  // Null means either a failed lookup or no default collection; write() treats both alike.
  static GObjectPtr<SecretCollection> default_collection(SecretService* svc) {
    GErrorSlot error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) return nullptr;
    return collection;
  }

  // Nothing matched. That means "no entry" only when the collection new entries go to
  // is open; a locked one may hide the entry from searches.
  static Status absent_or_unavailable(SecretService* svc) {
    // Looked up here directly, not through default_collection(), because the two null cases
    // differ: an error is a failure, while a missing collection counts as "no entry".
    GErrorSlot error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) return failure();
    if (collection && secret_collection_get_locked(collection.get())) return unavailable();
    return kStatusOk;
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace morvalen::platform
