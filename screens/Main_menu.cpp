#include "screens/Main_menu.h"
