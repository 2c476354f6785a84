// Opens a database of the system from outside the running program (another
// process, as a backup tool or a curious user would) and prints the answers
// of SQLite's integrity check, one line each. Exit 0 when it answers "ok".
//
//   VELMORANT_DB_KEY_FILE=<key file> db_integrity_check <database>
#include <cstdio>
#include <string>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: db_integrity_check <database>\n");
    return 2;
  }
  auto conn = db::open_connection(argv[1]);
  if (!conn) {
    std::printf("%s\n", conn.error().message.c_str());
    return 1;
  }
  auto check = conn->prepare("PRAGMA integrity_check");
  if (!check) {
    std::printf("%s\n", check.error().message.c_str());
    return 1;
  }
  std::string answer;
  for (;;) {
    auto row = check->step();
    if (!row) {
      std::printf("%s\n", row.error().message.c_str());
      return 1;
    }
    if (!*row) break;
    answer += check->column_text(0) + "\n";
  }
  std::fputs(answer.c_str(), stdout);
  return answer == "ok\n" ? 0 : 1;
}
