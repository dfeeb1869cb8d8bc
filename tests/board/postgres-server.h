#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::board::testing {

// A real PostgreSQL 15 server in a temporary folder, listening only on a Unix socket there.
// One runs per test binary (started on first use, removed at exit); each test takes a fresh
// database in it. Under root the server runs as the unprivileged user "nobody".
class PostgresServer {
 public:
  static PostgresServer& shared();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database; answers its postgresql:// URI.
  std::string new_database();
  // Runs SQL through a separate session; answers the first column of the first row, if any.
  std::string query(const std::string& uri, const std::string& sql);

  void stop();
  void start();

 private:
  PostgresServer();
  void run(const std::string& command);

  std::filesystem::path dir_;
  bool as_nobody_ = false;
  int databases_ = 0;
};

}  // namespace tarnwick::board::testing
