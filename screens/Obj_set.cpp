#include "screens/Obj_set.h"

#include <algorithm>

#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Reload.h"
#include "core/Windows.h"
#include "screens/Dialogs.h"
#include "screens/IEC_set.h"

namespace {
Opc_item_browser opc_browser;

const std::vector<std::string> Value_kinds = {"N_I", "S_P", "L_P", "PRS"};

std::vector<Editor_column> Object_columns() {
  return {{"MOOTMISE_ID", "ID", 48},
          {"KONV_TUUP", "Konv.", 50,
           {"Internal", "IEC->RLV", "RLV->IEC", "IEC->IEC", "COR->RLV", "COR->IEC", "RST_BI_F", "DNP->RLV",
            "DNP->IEC", "MOD->RLV", "MOD->IEC"}},
          {"TUUP", "Tüüp", 50,
           {"AI",      "AI_CLR",   "AI_D",     "BI",       "BI_F",    "BI_NGI",  "BI_SGL",  "BI_DBL",  "BI_RO",
            "BI_RO_NG", "BI_SGL_R", "BI_DBL_R", "BI_BIT_S", "B_PS",    "BI_ACK",  "II",      "BO_S_SE", "BO_S_E",
            "BO_D_SE", "BO_D_E",   "BO_D103",  "BO_TIQO",  "AO",      "AO_SE",   "AO_BOS",  "AO_T",    "TIME"}},
          {"AT_KONTR", "AT kontr.", 47},
          {"AT_OBJ", "AT obj.", 47},
          {"103_INF_NR", "Inf.nr.", 45},
          {"AT_VALJ_TUUP", "ATparam.", 49, Value_kinds},
          {"YT_KONTR_1", "1.ÜT k/k", 49},
          {"YT_KONTR_2", "2.ÜT kanal", 49},
          {"YT_KONTR_3", "3.ÜT kanal", 49},
          {"YT_KONTR_4", "4.ÜT kanal", 49},
          {"YT_KONTR_5", "5.ÜT kanal", 49},
          {"YT_OBJ", "ÜT obj.", 47},
          {"YT_JUHT_KANAL", "ÜT juht. kanal", 71},
          {"NIMI", "Nimi", 116},
          {"YHIK", "Ühik", 36},
          {"LOKS", "Loks", 36},
          {"MIN_MAST_V", "Min v.", 50},
          {"MAX_MAST_V", "Max v.", 50},
          {"KOHTI_PEALE_KOMA", "Kohti p. koma", 69},
          {"KILBI_KONTR", "Kilbi k.", 34},
          {"KK_VALJUND", "K.k. välj.", 43},
          {"GRUPI_ID", "Group ID", 43},
          {"DARSO_USE", "To DARSO", 43, {}, false, false}};
}

std::vector<Editor_column> Opc_columns() {
  return {{"MOOTMISE_ID", "ID", 48},
          {"TUUP", "Tüüp", 50,
           {"AI", "AI_CLR", "BI", "BI_F", "BI_NGI", "BI_BIT_S", "II", "BO_S_SE", "BO_S_E", "BO_D_SE", "BO_D_E",
            "AO", "AO_T"}},
          {"AT_KONTR", "AT kontr.", 47},
          {"AT_VALJ_TUUP", "ATparam.", 49, Value_kinds},
          {"NIMI", "Nimi", 116},
          {"YHIK", "Ühik", 36},
          {"LOKS", "Loks", 36},
          {"MIN_MAST_V", "Min v.", 50},
          {"MAX_MAST_V", "Max v.", 50},
          {"KOHTI_PEALE_KOMA", "Kohti p. koma", 69}};
}

// The fields a copy takes over, by name: an older table lacks some.
const char* const Similar_fields[] = {
    "MOOTMISE_ID",        "TUUP",          "AT_KONTR",       "AT_OBJ",       "AT_VALJ_TUUP",
    "KONV_TUUP",          "YT_KONTR_1",    "YT_OBJ",         "NIMI",         "MIN_MAST_V",
    "MAX_MAST_V",         "VAARTUS",       "MUUTUSE_AEG",    "MUUTUSI",      "NULLIMISE_AEG",
    "ALAJAAMA_ID",        "NORMAALOLEK",   "TUNNUSED",       "LOKS",         "YHIK",
    "KOHTI",              "KOHTI_PEALE_KOMA", "ALARMI_MIN",  "ALARMI_MAX",   "KRIITIL_ALARMI_MIN",
    "KRIITIL_ALARMI_MAX", "KAITSE_TUUP",   "KAITSE_RAK_VOOL", "VOOLUTRAFO_NIMIVOOL", "YT_JUHT_KANAL",
    "YT_KONTR_2",         "YT_KONTR_3",    "YT_KONTR_4",     "YT_KONTR_5",   "103_INF_NR"};

bool Is_zero(const Db_value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return false;
}
}  // namespace

void Set_opc_item_browser(Opc_item_browser browser) { opc_browser = std::move(browser); }

TForm7_object_config::TForm7_object_config()
    : Screen_model("TForm7_object_config", "IEC objektide seaded"),
      DBGrid1("Objektid", Object_columns()),
      DBGrid_OPC("Objektid", Opc_columns()) {
  Comp("Label1").text = "";
  Comp("Button1").text = "Muutused käiku !";
  Comp("Button3").text = "+ Sarnane kirje  F9";
  Comp("CheckBox_OPC").text = "OPC";
  Comp("DBGrid_OPC").visible = false;
  for (size_t i = 0; i < DBGrid1.Columns().size(); ++i) Grid("DBGrid1").Set_title(i + 1, DBGrid1.Columns()[i].title);
  layout_.stack_grids = true;
  layout_.grids = {{"DBGrid1", {}, true, "", &DBGrid1, "", {}, true},
                   {"DBGrid_OPC", {}, true, "", &DBGrid_OPC, "", {}, true}};
  layout_.check_boxes = {"CheckBox_OPC"};
  layout_.buttons = {"Button1", "Button3"};
  layout_.shortcuts = {{"F9", "Similarrec1", "Similar rec."},
                       {"F6", "Post1", "Post"},
                       {"F12", "BrowseOPCItems1", "Browse OPC items"}};
  FormCreate();
}

void TForm7_object_config::Show_DARSO_column() {
  auto& cols = DBGrid1.Columns_to_change();
  for (Editor_column& c : cols)
    if (c.field == "DARSO_USE") c.visible = DARSO_USE_present != 0;
  DBGrid1.Columns_changed();
  if (Form_model* main = Window("TForm2_main"))
    if (Ui_menu_item* item = main->Menu_item("Objects_to_DARSO_CSV1")) item->enabled = DARSO_USE_present != 0;
}

void TForm7_object_config::FormCreate() { Show_DARSO_column(); }

void TForm7_object_config::FormShow() {
  // A reload may have found or lost the column.
  Show_DARSO_column();
  Take_grid_titles(*this, "DBGrid1", DBGrid1);
  for (Table_editor* e : {&DBGrid1, &DBGrid_OPC}) e->Set_texts(Window_editor_texts(Class_name()));
  Current_editor().Open();
}

void TForm7_object_config::FormHide() {
  DBGrid1.Close();
  DBGrid_OPC.Close();
}

void TForm7_object_config::Show() {
  if (!visible) FormShow();
  Screen_model::Show();
}

void TForm7_object_config::Hide() {
  FormHide();
  Screen_model::Hide();
}

void TForm7_object_config::Closed() {
  if (!Table_editor::Leave({&DBGrid1, &DBGrid_OPC})) {
    Changed_something();
    return;
  }
  Hide();
}

void TForm7_object_config::FormActivate() { Form_hide_minutes = 0; }

void TForm7_object_config::Button1Click() { Refresh_data(); }

void TForm7_object_config::Insert_similar_record() {
  Table_editor& e = Current_editor();
  const std::optional<Db_value> key = e.Current_key();
  Config_database* db = Config_db();
  if (!key || std::holds_alternative<std::monostate>(*key) || !db || !e.Post()) return;
  std::vector<std::pair<std::string, Db_value>> values;
  try {
    auto rows = db->Read("Objektid", "MOOTMISE_ID");
    while (rows->Next()) {
      const Config_table& t = e.Definition();
      if (rows->Int("MOOTMISE_ID") != std::get<int64_t>(*key)) continue;
      for (const char* name : Similar_fields) {
        if (!rows->Has_column(name)) continue;
        const Config_column* c = nullptr;
        for (const Config_column& k : t.columns)
          if (Same_name(k.name, name)) c = &k;
        if (!c) continue;
        Db_value v;
        if (c->kind == Column_kind::text) {
          if (auto s = rows->Text(name)) v = *s;
        } else if (c->kind == Column_kind::integer) {
          if (auto i = rows->Int(name)) v = *i;
        } else if (auto d = rows->Float(name)) {
          v = *d;
        }
        // Zeros stay empty in the copy; the key is always taken over.
        if (Is_zero(v) && std::string(name) != "MOOTMISE_ID") v = {};
        values.push_back({name, v});
      }
      break;
    }
  } catch (const std::exception& ex) {
    Dialogs().Message(ex.what());
    return;
  }
  if (values.empty()) return;
  e.Insert_with(values);
  Changed_something();
}

void TForm7_object_config::Post_edit() {
  Table_editor& e = Current_editor();
  // A record being inserted is not posted here: the navigator or leaving
  // the row posts it.
  if (e.State() == Edit_state::edit) e.Post();
  Changed_something();
}

void TForm7_object_config::BrowseOPCItemsClick() {
  Table_editor& e = Current_editor();
  const std::optional<Db_value> at = e.Value(e.Current_row(), "AT_KONTR");
  if (!at) return;
  const auto* contr = std::get_if<int64_t>(&*at);
  if (!contr) return;
  const Channel_record* found = nullptr;
  for (int c = 1; c <= Channel_count && !found; ++c) {
    if (Channel_table[c].Protocol_code != Protocol_opc) continue;
    for (int s = 1; s <= Controller_slots; ++s)
      if (Channel_table[c].Slot[s].Kontr == *contr) {
        found = &Channel_table[c];
        break;
      }
  }
  if (!found) return;
  const std::optional<Opc_items> found_items = opc_browser ? opc_browser(found->KOMMENTAAR) : std::nullopt;
  if (!found_items) {
    Dialogs().Message("Unable to connect OPC server");
    return;
  }
  const std::vector<std::string>* items = &found_items->names;
  // The list opens on the object's item as it is now.
  size_t current = 0;
  if (const std::optional<Db_value> name = e.Value(e.Current_row(), "NIMI"))
    if (const auto* text = std::get_if<std::string>(&*name)) {
      const auto at = std::find(items->begin(), items->end(), *text);
      if (at != items->end()) current = static_cast<size_t>(at - items->begin());
    }
  // A list cut short says so: the item sought may be among those left out.
  const std::string note = found_items->cut ? "The list stops at " + std::to_string(items->size()) +
                                                  " items: the server has more than were browsed."
                                            : "";
  const std::optional<size_t> chosen = Dialogs().Pick("Select OPC Item", *items, current, note);
  if (chosen && *chosen < items->size()) e.Set_field("NIMI", (*items)[*chosen]);
  Changed_something();
}

void TForm7_object_config::CheckBox_OPCClick() {
  // The other grid waits until the row being edited is saved or cancelled.
  if (!Table_editor::Leave({&Current_editor()})) {
    Changed_something();
    return;
  }
  opc_ = !opc_;
  Comp("DBGrid1").visible = !opc_;
  Comp("DBGrid_OPC").visible = opc_;
  if (visible) Current_editor().Open();
  Changed_something();
}

bool TForm7_object_config::Handle(const std::string& h) {
  if (h == "Button1")
    Button1Click();
  else if (h == "Button3" || h == "Similarrec1")
    Insert_similar_record();
  else if (h == "Post1")
    Post_edit();
  else if (h == "BrowseOPCItems1")
    BrowseOPCItemsClick();
  else if (h == "CheckBox_OPC")
    CheckBox_OPCClick();
  else
    return false;
  return true;
}
