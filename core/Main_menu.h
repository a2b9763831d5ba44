// The main window's menu: what it holds, in the order the operator sees it.
// The first four top-level menus stay hidden until the user-interface texts
// have been loaded, so that no built-in caption flashes up before its
// replacement from "terms.txt".
#pragma once
#include <vector>

#include "core/Form_model.h"

// Fills main.menu afresh (anything in it before is dropped).
void Build_main_menu(Form_model& main);

// An item by its positions counted from 1: {2} is the second top-level menu,
// {1, 12} the twelfth item of the first menu, {1, 12, 3} the third item of
// that item's submenu. Separators count. nullptr when a position does not
// exist (or the list is empty).
Ui_menu_item* Main_menu_at(Form_model& main, const std::vector<int>& positions);
