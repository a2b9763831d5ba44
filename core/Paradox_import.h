// The Paradox tables of a configuration folder (older stations keep their
// configuration so), read through pxlib into a new configuration database.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Config_schema.h"

// One table written by Import_paradox_folder.
struct Imported_table {
  std::string name;
  int64_t rows = 0;
};

// The Paradox files (table + ".db", any case) of the tables in the folder, as
// table name and path; tables without a file are left out.
std::vector<std::pair<std::string, std::string>> Find_paradox_tables(
    const std::string& folder, const std::vector<std::string>& tables = Config_table_names());

// Reads the Paradox tables of the folder and writes them into a new database
// file at target_db_path. The file appears complete or not at all: it is built
// under a temporary name and moved into place only when every table has been
// read, and never over an existing file. Configuration tables get their own
// definition, with the columns of the Paradox file that it lacks added; other
// tables take the file's fields. Text is converted from Windows-1257. False
// with the reason, naming the file, in error.
bool Import_paradox_folder(const std::string& folder, const std::string& target_db_path,
                           std::string& error, std::vector<Imported_table>* imported = nullptr,
                           const std::vector<std::string>& tables = Config_table_names());
