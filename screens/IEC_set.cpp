#include "screens/IEC_set.h"

#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "core/Reload.h"
#include "core/Table_fields.h"

namespace {
const std::vector<std::string> Yes_no = {"Y", "N"};
const std::vector<std::string> Parities = {"N", "E", "O"};
const std::vector<std::string> Duplex = {"D", "H"};
const std::vector<std::string> Speeds = {"200",  "300",   "600",   "1200",  "2400",  "4800",
                                         "9600", "19200", "38400", "57600", "115200"};

// A TCP channel's PORT is its TCP port; a serial channel's keeps the
// 16 bits the stored tables have always given it.
std::optional<Value_range> Port_range(const Table_editor& e, size_t row) {
  const std::optional<Db_value> protocol = e.Value(row, "PROTOKOLL");
  const bool text = protocol && std::holds_alternative<std::string>(*protocol);
  // Read as the loader reads it.
  if (text && Port_is_tcp_port(Protocol_code_of(Lower_trim(std::get<std::string>(*protocol)))))
    return Value_range{0, 65535, 0};
  return Value_range{-32768, 32767, 0};
}

Editor_column Port_column() {
  Editor_column c{"PORT", "Port", 28};
  c.range_of_row = Port_range;
  return c;
}

std::vector<Editor_column> Channel_columns() {
  return {{"KANAL", "Kanal", 31},
          {"PROTOKOLL", "Protokoll", 59,
           {"IEC", "IEC_Bal-d", "IEC_tcp_ip", "IEC_B_tcp", "IEC_gprs", "IEC_gprs_B", "IEC_gprs_4", "Ralvo",
            "ModBus", "ModBus_tcp", "ModBus_nw", "IEC_Cour", "62056-21", "62056-21_G", "Rlv_Board",
            "Num_Board", "Dial_out"}},
          Port_column(),
          {"KIIRUS", "Kiirus", 35, Speeds},
          {"PAARSUS", "Paarsus", 31, Parities},
          {"DUPLEX_D_P", "Param. (D,...)", 66, Duplex},
          {"KONTROLLEREID", "Kontrollereid", 54, {}, true},
          {"VIIDE", "Viide", 34},
          {"TOOS_J_E", "Töös (J/E)", 59, Yes_no},
          {"OLEKU_BI_IEC_S", "Oleku BI", 49},
          {"RALVO_AADR", "Ralvo aadr.", 58},
          {"OLEKU_TS", "Oleku TS", 49},
          {"KOMMENTAAR", "Kommentaar", 153},
          {"TELEFONI_NR", "Ph./ID/IP addr.", 90},
          {"KANALI_MAX_AEG", "Max.t.[s]", 50},
          {"KANALI_K_INTERV", "Inq.int.[m]", 50},
          {"LOOMISE_TJ", "Con.TC", 50},
          {"OLEMASOLU_TS", "Con.TS", 50},
          {"LOOMISE_BO_IEC_S", "Con.BO", 50},
          {"OLEMASOLU_BI_IEC_S", "Con.BI", 50},
          {"ERR_DELAY", "Err.Delay", 48},
          {"REMOVED_PERIOD", "Contr.rem.per.", 68}};
}

std::vector<Editor_column> Controller_columns() {
  return {{"KONTR", "Kontr.", 30},
          {"KANAL", "Kanal", 31},
          {"PROT_VER", "Prot. ver.", 45},
          {"RETR_AADR", "Retr. aadr.", 52},
          {"LINK_AADR", "Link aadr.", 49},
          {"ASDU_AADR", "ASDU aadr.", 59},
          {"LINK_AADR_PIKKUS", "Link aadr. pikkus", 48},
          {"ASDU_AADR_PIKKUS", "ASDU aadr. pikkus", 58},
          {"INF_OBJ_AADR_PIKKUS", "Inf. obj. aadr. pikkus", 63},
          {"AJA_KORR_J_E", "Aja korr.(J/E)", 66},
          {"AJA_AADR", "Aja aadr.", 43},
          {"TOOS_J_E", "Töös (J/E)", 58, Yes_no},
          {"JUHTIM_KANAL", "kanal", 36},
          {"OLEKU_BI_IEC_S", "Oleku BI", 44},
          {"RALVO_AADR", "Aadr.", 29},
          {"OLEKU_TS", "TS", 30},
          {"KOMMENTAAR", "Kommentaar", 153},
          {"RIKKE_TS", "Dis.per.GI", 50},
          {"RIKKE_BI_IEC_S", "Failure BI", 50}};
}

std::vector<Editor_column> Upper_channel_columns() {
  return {{"KANAL", "Kanal", 30},
          {"PROTOKOLL", "Protokoll", 45, {"IEC", "IEC_tcp_ip", "Ralvo"}},
          {"PROT_VER", "Prot. ver.", 45},
          {"PORT", "Port", 23},
          {"KIIRUS", "Kiirus", 36, Speeds},
          {"PAARSUS", "Paarsus", 40, Parities},
          {"DUPLEX_D_P", "Duplex (D/P)", 66, Duplex},
          {"TOOS_J_E", "Töös (J/E)", 58, Yes_no},
          {"LINK_AADR", "Link aadr.", 49},
          {"ASDU_AADR", "ASDU aadr.", 59},
          {"LINK_AADR_PIKKUS", "Link aadr. pikkus", 48},
          {"ASDU_AADR_PIKKUS", "ASDU aadr. pikkus", 58},
          {"INF_OBJ_AADR_PIKKUS", "Inf. obj. aadr. pikkus", 63},
          {"OLEKU_BI_IEC_S", "Oleku BI", 44},
          {"JUHTIM_BI_IEC_S", "Juht. BI", 45},
          {"JUHTIM_BO_IEC_S", "Juht. BO", 49},
          {"RALVO_AADR", "Ralvo aadr.", 59},
          {"OLEKU_TS", "Oleku TS", 47},
          {"JUHTIM_TS", "Juht. TS", 48},
          {"JUHTIM_TJ", "Juht. TJ", 47},
          {"KOMMENTAAR", "Kommentaar", 153}};
}

void Set_default_titles(Form_model& w, const std::string& grid, const Table_editor& e) {
  for (size_t i = 0; i < e.Columns().size(); ++i) w.Grid(grid).Set_title(i + 1, e.Columns()[i].title);
}
}  // namespace

void Take_grid_titles(Form_model& w, const std::string& grid, Table_editor& e) {
  const std::vector<std::string>& titles = w.Grid(grid).column_titles;
  for (size_t i = 0; i < titles.size() && i < e.Columns().size(); ++i) e.Set_title(i, titles[i]);
}

TForm1::TForm1()
    : Screen_model("TForm1", "Kanalite ja kontrollerite seaded"),
      DBGrid1("Kanal", Channel_columns()),
      DBGrid2("Kontr", Controller_columns()),
      DBGrid4("Ylem_kanal", Upper_channel_columns()) {
  Comp("Label1").text = "Alumise taseme kanalid";
  Comp("Label2").text = "Küsitletavad kontrollerid";
  Comp("Label4").text = "Ülemise taseme kanalid";
  Comp("Button1").text = "Muutused käiku";
  // The group panels; "terms.txt" may rename them.
  Comp("Panel1").text = "Oleku ülekanne";
  Comp("Panel12").text = "Offline channel";
  Comp("Panel4").text = "Ralvo";
  Comp("Panel6").text = "IEC";
  Comp("Panel7").text = "IEC aadresside pikkused";
  Comp("Panel8").text = "IEC";
  Comp("Panel10").text = "Oleku ülekanne";
  Comp("Panel11").text = "Juhtim.";
  Comp("Panel16").text = "IEC";
  Comp("Panel14").text = "IEC aadr. pikkused";
  Comp("Panel17").text = "Olek ja juht. haaram. IEC-s";
  Comp("Panel2").text = "Olek ja juhtimiste haaramine Ralvois";
  Set_default_titles(*this, "DBGrid1", DBGrid1);
  Set_default_titles(*this, "DBGrid2", DBGrid2);
  Set_default_titles(*this, "DBGrid4", DBGrid4);
  layout_.stack_grids = true;
  layout_.grids = {
      {"DBGrid1", {}, true, "", &DBGrid1, "Label1",
       {{"Panel1", 9, 3}, {"Panel12", 13, 7}}, true},
      {"DBGrid2", {}, true, "", &DBGrid2, "Label2",
       {{"Panel6", 2, 4}, {"Panel7", 6, 3}, {"Panel8", 9, 2}, {"Panel11", 12, 1}, {"Panel10", 13, 1},
        {"Panel4", 14, 2}},
       true},
      {"DBGrid4", {}, true, "", &DBGrid4, "Label4",
       {{"Panel16", 8, 2}, {"Panel14", 10, 3}, {"Panel17", 13, 3}, {"Panel2", 16, 4}}, true}};
  layout_.buttons = {"Button1"};
}

Table_editor* TForm1::Editor(const std::string& grid) {
  if (grid == "DBGrid1") return &DBGrid1;
  if (grid == "DBGrid2") return &DBGrid2;
  if (grid == "DBGrid4") return &DBGrid4;
  return nullptr;
}

void TForm1::Take_titles() {
  Take_grid_titles(*this, "DBGrid1", DBGrid1);
  Take_grid_titles(*this, "DBGrid2", DBGrid2);
  Take_grid_titles(*this, "DBGrid4", DBGrid4);
  for (Table_editor* e : {&DBGrid1, &DBGrid2, &DBGrid4}) e->Set_texts(Window_editor_texts(Class_name()));
}

void TForm1::FormShow() {
  Take_titles();
  DBGrid1.Open();
  DBGrid2.Open();
  DBGrid4.Open();
}

void TForm1::FormHide() {
  DBGrid1.Close();
  DBGrid2.Close();
  DBGrid4.Close();
}

void TForm1::Show() {
  if (!visible) FormShow();
  Screen_model::Show();
}

void TForm1::Hide() {
  FormHide();
  Screen_model::Hide();
}

void TForm1::Closed() {
  if (!Table_editor::Leave({&DBGrid1, &DBGrid2, &DBGrid4})) {
    Changed_something();
    return;
  }
  Hide();
}

void TForm1::Button1Click() { Refresh_data(); }

bool TForm1::Handle(const std::string& h) {
  if (h == "Button1") {
    Button1Click();
    return true;
  }
  return false;
}
