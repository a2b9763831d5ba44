// Objects as the program builds them: rows of Objektid, column by column as
// the table holds them, in a configuration database in memory, through the
// table's load. The database is let go again; the objects stay.
#pragma once
#include <vector>

#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "core/Object_table.h"
#include "tests/Config_fixture.h"

inline void Load_objects_from_rows(const std::vector<Row>& rows) {
  auto db = Config_database::Open_memory();
  if (!db->Has_table("Objektid")) db->Exec(Config_schema_sql());
  for (const Row& r : rows) Insert_row(*db, "Objektid", r);
  Set_config_db(std::move(db));
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
  Set_config_db(nullptr);
  Set_measurement_source(nullptr);
}

// The one object of row as loaded.
inline Object_record Loaded_object(const Row& row) {
  Load_objects_from_rows({row});
  const Object_record o = Object_table[1];
  Allocate_object_table(0);
  return o;
}
