/*
 * Stores, reads and removes secrets through libsecret's blocking calls. Each operation first makes
 * a TimedCancellable, which bounds the call, then names the item by the same schema and the
 * service and account attributes, so all three reach the same item. Failures arrive as a GError,
 * which take_error turns into the returned Error and frees.
 */
#include "account/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillo::desktop::secret_store {

namespace {

const SecretSchema* schema() {
    // With SECRET_SCHEMA_NONE the schema name is matched along with the attributes, so changing it
    // would hide items already stored. The entry with a null name ends the attribute list.
    static const SecretSchema kSchema = {
        "app.quillo.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// A cancellable that cancels itself once the limit has passed, so a call waiting on an unlock
// prompt (or a store that never answers) gives up.
class TimedCancellable {
public:
    explicit TimedCancellable(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        // Started in the body, when the mutex, the condition variable and done_ are already
        // initialised; the thread uses all three at once.
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    // Setting done_ under the mutex keeps the watchdog from missing the wake-up between its check
    // and its wait. The join comes before the unref because the watchdog may still be cancelling
    // the object.
    ~TimedCancellable() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    TimedCancellable(const TimedCancellable&) = delete;
    TimedCancellable& operator=(const TimedCancellable&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Takes ownership of error: the message is copied before the GError is freed, so callers must not
// use it again.
Error take_error(GError* error, std::string_view fallback) {
    Error e(error && error->message ? std::string(error->message) : std::string(fallback));
    if (error) g_error_free(error);
    return e;
}

}  // namespace

Status LibsecretStore::store(std::string_view service, std::string_view account, std::string_view secret) {
    TimedCancellable cancel(limit_);
    // The views need not end in a null byte, which the C call expects of its strings.
    const std::string s(service), a(account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quillo desktop sign-in",
                                                          value, cancel.get(), &error, "service", s.c_str(),
                                                          "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(error, "the secret could not be stored"));
    return {};
}

Result<std::optional<std::string>> LibsecretStore::lookup(std::string_view service, std::string_view account) {
    TimedCancellable cancel(limit_);
    const std::string s(service), a(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), cancel.get(), &error, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    // A null value can mean failure or no such item, so the error is checked first.
    if (error) {
        if (value) secret_value_unref(value);
        return std::unexpected(take_error(error, "the secret could not be read"));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::string(bytes, length));
    secret_value_unref(value);
    return out;
}

Status LibsecretStore::remove(std::string_view service, std::string_view account) {
    TimedCancellable cancel(limit_);
    const std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE without an error: there was nothing to remove.
    secret_password_clear_sync(schema(), cancel.get(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "the secret could not be removed"));
    return {};
}

}  // namespace quillo::desktop::secret_store
