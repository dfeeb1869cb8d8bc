/*
 * Keeps one access token per account in the desktop's secret service, through libsecret's blocking
 * calls. Reading, writing and removing all name the item by the same schema and account attribute,
 * so they meet the same item. Failures arrive as a GError, which take_error turns into an error
 * text and frees.
 */
#include <libsecret/secret.h>

#include "credential-store.h"

namespace tarnwick {
namespace {

constexpr const char* kAccountAttribute = "account";

const SecretSchema* token_schema() {
  // Static because callers use the pointer after this returns; the entry with a null name ends the
  // attribute list.
  static const SecretSchema schema = {
      "com.quillfen.tarnwick.Token",
      SECRET_SCHEMA_NONE,
      {
          {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// Takes ownership of a GError and turns it into an error text.
Error take_error(GError* error) {
  // Built before the clear below, which frees the message.
  Error out{error != nullptr && error->message != nullptr ? error->message
                                                          : "the credential store failed"};
  g_clear_error(&error);
  return out;
}

class LibsecretCredentialStore : public CredentialStore {
 public:
  explicit LibsecretCredentialStore(std::string account) : account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, kAccountAttribute,
                                                account_.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return take_error(error);
    }
    // Null without an error means no token is stored, which is a success with an empty value.
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> token(secret);
    // The token has its own copy by now; libsecret's buffer needs libsecret's own free function.
    secret_password_free(secret);
    return token;
  }

  Status write(const std::string& token) override {
    GError* error = nullptr;
    // An item with the same attributes is updated, so a new token takes the old one's place.
    const gboolean stored = secret_password_store_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, "tarnwick access token", token.c_str(), nullptr,
        &error, kAccountAttribute, account_.c_str(), nullptr);
    if (error != nullptr) return take_error(error);
    if (!stored) return Error{"the credential store refused the token"};
    return ok_status();
  }

  Status remove() override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(token_schema(), nullptr, &error, kAccountAttribute, account_.c_str(),
                               nullptr);
    if (error != nullptr) return take_error(error);
    return ok_status();
  }

 private:
  std::string account_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store(std::string account) {
  return std::make_unique<LibsecretCredentialStore>(std::move(account));
}

}  // namespace tarnwick
