// The object editor: the table Objektid in an editing grid (DBGrid1), or in
// the OPC column set (DBGrid_OPC) while the "OPC" box is ticked. F9 inserts
// a copy of the current record, F6 posts an edited one, F12 takes an
// object's name from its OPC server's item list. "To DARSO" shows only when
// the table has that column. Main thread only.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screens/Screen.h"
#include "screens/Table_editor.h"

// The item names of an OPC server, nullopt when it cannot be reached; cut
// when the browse stopped at its ceiling before the server's end. Set by
// the OPC client once it can browse; unset, browsing fails.
struct Opc_items {
  std::vector<std::string> names;
  bool cut = false;
};
using Opc_item_browser = std::function<std::optional<Opc_items>(const std::string& server)>;
void Set_opc_item_browser(Opc_item_browser browser);

class TForm7_object_config : public Screen_model {
 public:
  TForm7_object_config();
  Table_editor DBGrid1;
  Table_editor DBGrid_OPC;

  void FormCreate();
  void FormShow();
  void FormHide();
  void FormActivate();
  void Button1Click();
  void Insert_similar_record();
  void Post_edit();  // F6
  void BrowseOPCItemsClick();
  void CheckBox_OPCClick();

  // The grid the operator works in now.
  Table_editor& Current_editor() { return opc_ ? DBGrid_OPC : DBGrid1; }

  void Show() override;
  // The program's hide (idle, reload, end) gives up a row that cannot be
  // saved; the operator's close keeps the window open on it.
  void Hide() override;
  void Closed() override;
  void Activated() override { FormActivate(); }
  bool Handle(const std::string& handler) override;
  bool Checked(const std::string& box) const override { return box == "CheckBox_OPC" && opc_; }

 private:
  void Show_DARSO_column();
  bool opc_ = false;
};
