#include "core/Logs.h"
