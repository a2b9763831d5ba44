#include "core/Config_store.h"

#include "core/Stand_in.h"

bool Connect_database(const std::string& alias) {
  (void)alias;
  Stand_in_called("Connect_database");
  return true;
}

void Close_database() {
  Stand_in_called("Close_database");
}
