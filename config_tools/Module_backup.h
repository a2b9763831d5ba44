// Backups of the RTU module's tables: a zip file holding one SQLite database
// ("Rlv_c_cfg.sqlite") with Com_conf and the tables of the module's type. A
// backup is made in memory and installed in one step; a restore reads only
// the entries it expects, by their exact name (no folders), checks them and
// replaces the live tables in one transaction, so that a failure leaves them
// as they were. An older backup of the Paradox files (com_conf.db,
// Ana_conf.db/.px/.val, ...) restores through the Paradox importer. Main
// thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config_tools/Ralvo_module.h"
#include "core/Config_store.h"

// The entry of our backups.
inline constexpr const char* Module_backup_entry = "Rlv_c_cfg.sqlite";
// The most bytes the tables of a backup may take, as one database entry or
// as the files of an older backup together: every row the module kinds'
// blocks have, each on a page of its own at the largest page a database or
// a Paradox table has, and four more pages a table. An entry larger (a zip
// may claim any size) is refused before it is read.
int64_t Module_backup_max_bytes();
// The most bytes a backup file may have: its tables and what the zip adds
// to them. A larger file is refused before it is read.
int64_t Module_backup_archive_max_bytes();

// The zip bytes of a backup of Com_conf and the tables; false with the
// reason.
bool Make_module_backup(Config_database& live, const std::vector<std::string>& tables, std::string& zip,
                        std::string& error);
// Writes a backup of the tables to the file (written aside, moved into place).
bool Write_module_backup(Config_database& live, const std::vector<std::string>& tables, const std::string& path,
                         std::string& error);

// Restores the tables a backup holds into the live database; false (the
// live tables unchanged) with the reason. A table must have every column
// the module's table has and no more rows than a module of the kind holds
// (Com_conf one). work_folder: where the Paradox files of an older backup
// are put for the importer for the time of the restore.
bool Restore_module_backup(const std::string& zip, Config_database& live, Module_kind kind,
                           const std::string& work_folder, std::string& error,
                           std::vector<std::string>* restored = nullptr);
bool Read_module_backup(const std::string& path, Config_database& live, Module_kind kind,
                        const std::string& work_folder, std::string& error,
                        std::vector<std::string>* restored = nullptr);
