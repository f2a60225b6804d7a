#include "desktop/credential_store.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

// Items are matched by their attributes alone, so that an item another tool made for the same
// pair is found too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Takes the error and gives its message without D-Bus's remote-error prefix.
std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& service, const std::string& user, bool full) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    if (!full) return;
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(kCredentialTarget.data()));
    g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>(kCredentialApplication.data()));
  }
  Attributes(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The unique bus name that owns the Secret Service's name now, none when nobody does (or there
// is no session bus). A store that went away and came back has another one.
std::optional<std::string> secrets_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kSecretsName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

// The process's one open session with the store. Opening one costs the store a key exchange
// (some 10 ms here, more than the lookup it serves), so it is kept while the same store owns the
// name: a token is read on every cloud call.
struct OpenService {
  std::mutex mutex;
  SecretService* service = nullptr;  // owned reference
  std::string owner;
};

OpenService& open_service() {
  static OpenService* shared = new OpenService;  // never freed: worker threads may use it at exit
  return *shared;
}

// A new reference to the kept session when its store still owns the name.
SecretService* kept_service(const std::optional<std::string>& owner) {
  if (!owner) return nullptr;
  auto& open = open_service();
  std::scoped_lock lock(open.mutex);
  if (open.service == nullptr || open.owner != *owner) return nullptr;
  return SECRET_SERVICE(g_object_ref(open.service));
}

void keep_service(SecretService* service, std::optional<std::string> owner) {
  if (!owner) return;
  auto& open = open_service();
  std::scoped_lock lock(open.mutex);
  if (open.service != nullptr) g_object_unref(open.service);
  open.service = SECRET_SERVICE(g_object_ref(service));
  open.owner = std::move(*owner);
}

}  // namespace

CredentialEntry::CredentialEntry(SecretService* service, std::string service_name, std::string user)
    : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}

CredentialEntry::CredentialEntry(CredentialEntry&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      service_name_(std::move(other.service_name_)),
      user_(std::move(other.user_)) {}

CredentialEntry& CredentialEntry::operator=(CredentialEntry&& other) noexcept {
  if (this == &other) return *this;
  if (service_ != nullptr) g_object_unref(service_);
  service_ = std::exchange(other.service_, nullptr);
  service_name_ = std::move(other.service_name_);
  user_ = std::move(other.user_);
  return *this;
}

CredentialEntry::~CredentialEntry() {
  if (service_ != nullptr) g_object_unref(service_);
}

std::expected<CredentialEntry, std::string> CredentialEntry::open(std::string service, std::string user) {
  assert_off_main_thread("the credential store");
  if (service.empty() || user.empty()) return std::unexpected("the credential entry needs a service and a user name");
  if (SecretService* kept = kept_service(secrets_owner()))
    return CredentialEntry(kept, std::move(service), std::move(user));
  GError* error = nullptr;
  // A session of its own rather than libsecret's shared one, so that a store that went away and
  // came back is found again; opening it fails at once when there is no store (and starts one
  // that the bus can start).
  SecretService* connection =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (connection == nullptr) return std::unexpected(take_error(error, "no Secret Service"));
  keep_service(connection, secrets_owner());
  return CredentialEntry(connection, std::move(service), std::move(user));
}

std::string CredentialEntry::label() const {
  return user_ + "@" + service_name_ + ":" + std::string(kCredentialTarget) + " (" +
         std::string(kCredentialApplication) + ")";
}

std::expected<void, std::string> CredentialEntry::set_secret(std::string_view secret) const {
  assert_off_main_thread("the credential store");
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) return std::unexpected(take_error(error, "the store has no default collection"));
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  // Storing into a locked collection would ask the person to unlock it, with no window to answer in.
  if (locked) return std::unexpected("the default collection is locked");

  Attributes attributes(service_name_, user_, true);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string item_label = label();
  const gboolean stored = secret_service_store_sync(service_, &kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    item_label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (!stored) return std::unexpected(take_error(error, "the store refused the secret"));
  return {};
}

std::expected<std::string, std::string> CredentialEntry::secret() const {
  assert_off_main_thread("the credential store");
  Attributes attributes(service_name_, user_, false);
  GError* error = nullptr;
  // No unlocking: a locked item is reported, not prompted for.
  GList* items = secret_service_search_sync(service_, &kSchema, attributes.table, SECRET_SEARCH_LOAD_SECRETS,
                                            nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, ""));
  if (items == nullptr) return std::unexpected("no item");
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    free_items(items);
    return std::unexpected("the item is locked");
  }
  SecretValue* value = secret_item_get_secret(item);
  free_items(items);
  if (value == nullptr) return std::unexpected("the item has no secret");
  gsize length = 0;
  const gchar* text = secret_value_get_text(value);
  std::expected<std::string, std::string> result = std::unexpected("the secret is not text");
  if (text != nullptr) {
    const gchar* raw = secret_value_get(value, &length);
    result = std::string(raw, length);
  }
  secret_value_unref(value);
  return result;
}

std::expected<void, std::string> CredentialEntry::remove() const {
  assert_off_main_thread("the credential store");
  Attributes attributes(service_name_, user_, false);
  GError* error = nullptr;
  const gboolean removed = secret_service_clear_sync(service_, &kSchema, attributes.table, nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, ""));
  if (!removed) return std::unexpected("no item");
  return {};
}

}  // namespace korrin_desktop::platform
