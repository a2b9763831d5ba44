#include "core/Common.h"
