#include "core/UI_terms.h"
