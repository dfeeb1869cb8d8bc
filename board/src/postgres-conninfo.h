#pragma once

#include <string>
#include <string_view>

namespace tarnwick::board::pg {

// True when `db` is a libpq key=value connection string ("host=db.example dbname=tarnwick"):
// it starts with one of libpq's own keywords and "=". A SQLite path never starts so unless its
// name is chosen to ("dbname=x" in the working folder).
bool is_conninfo(std::string_view db);

// True when `db` names a PostgreSQL database (a postgresql:// URI or a key=value string)
// rather than a SQLite file.
bool is_postgres(std::string_view db);

// `db` with any password in it written as "****": in a URI's user part, in its password=
// parameter, or as a key=value string's password. Works on text libpq cannot read too.
std::string redacted(std::string_view db);

// `message` with `db` written as redacted() gives it, and any other copy of its password
// replaced too, so that an error line never shows the password.
std::string without_password(std::string message, std::string_view db);

}  // namespace tarnwick::board::pg
