#include "core/Small_files.h"
