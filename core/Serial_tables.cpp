#include "core/Serial_tables.h"
