// Builds a configuration database from its SQL text: demo_db_tool SQL-FILE
// DATABASE-FILE. The database is written beside its place and moved there
// when complete, so a failed run leaves no half database behind.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_db_tool SQL-FILE DATABASE-FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string target = argv[2];
  const std::string temp = target + ".new";
  std::remove(temp.c_str());
  std::remove((temp + "-journal").c_str());
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::cerr << "cannot create " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* err = nullptr;
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, ("BEGIN;\n" + text.str() + "\nCOMMIT;").c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::cerr << argv[1] << ": " << (err ? err : sqlite3_errmsg(db)) << "\n";
    sqlite3_free(err);
    sqlite3_close(db);
    std::remove(temp.c_str());
    return 1;
  }
  sqlite3_close(db);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::cerr << "cannot move " << temp << " to " << target << "\n";
    return 1;
  }
  return 0;
}
