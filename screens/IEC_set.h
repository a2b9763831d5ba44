// The channel and controller editor: the tables Kanal (DBGrid1), Kontr
// (DBGrid2) and Ylem_kanal (DBGrid4) in editing grids, read afresh each time
// the window opens; hiding it (the menu, the border icon, the idle hide,
// a reload) posts a pending edit first. "Muutused käiku" applies the stored
// tables to the running concentrator. Main thread only.
#pragma once
#include "screens/Screen.h"
#include "screens/Table_editor.h"

class TForm1 : public Screen_model {
 public:
  TForm1();
  Table_editor DBGrid1;  // Kanal
  Table_editor DBGrid2;  // Kontr
  Table_editor DBGrid4;  // Ylem_kanal

  void FormShow();
  void FormHide();
  void Button1Click();

  void Show() override;
  // The program's hide (idle, reload, end) gives up a row that cannot be
  // saved; the operator's close keeps the window open on it.
  void Hide() override;
  void Closed() override;
  bool Handle(const std::string& handler) override;
  // The editor of a grid by its name, nullptr for none.
  Table_editor* Editor(const std::string& grid);

 private:
  void Take_titles();
};

// Copies the window's current grid titles (the built-in ones, or those of
// "terms.txt") into the editor's columns, in the grid's order.
void Take_grid_titles(Form_model& window, const std::string& grid, Table_editor& editor);
