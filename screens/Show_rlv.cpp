#include "screens/Show_rlv.h"

#include "core/Channel_table.h"
#include "core/Common.h"
#include "core/Config_store.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"

namespace {
constexpr const char* Items_grid = "StringGrid1";
// Module device types: their status bits are active low.
constexpr int Module_types = 80;
// Analog modules without analog or increment replies.
bool Analogless(int t) { return t == 88 || t == 98; }

Controller_record* Ralvo_slot(int64_t kanal, int64_t kontr) {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use || ch.Kanal != kanal || ch.Protocol_code != Protocol_ralvo) continue;
    for (int k = 1; k <= Controller_slots; ++k)
      if (ch.Slot[k].In_use && ch.Slot[k].Kontr == kontr) return &ch.Slot[k];
    return nullptr;
  }
  return nullptr;
}
}  // namespace

std::string Ralvo_item_value(const TForm5_ralvo_objects::Item& it) {
  const int s = it.station, n = it.number;
  if (s < 1 || s > RLV_station_count || n < 1) return "";
  if (it.kind == "BI" || it.kind == "BI.") {
    if (n > RLV_status_byte_count) return "";
    uint8_t b = RLV_status_bytes[s][n - 1];
    if (it.kind == "BI.") b = static_cast<uint8_t>(~b);
    return Byte_to_hex2(b) + "  H";
  }
  if (it.kind == "AI") return n <= RLV_analog_points ? std::to_string(RLV_analog_image[s][n - 1].load()) : "";
  if (it.kind == "II")
    return n <= RLV_counter_points ? std::to_string(static_cast<uint32_t>(RLV_counter_image[s][n - 1].load())) : "";
  if (it.kind == "CE")
    return n <= RLV_increment_points ? std::to_string(RLV_increment_image[s][n - 1].load()) : "";
  return "";
}

TForm5_ralvo_objects::TForm5_ralvo_objects() : Screen_model("TForm5_ralvo_objects", "Ralvo kanalite objektid") {
  Comp("Label1").text = "";
  Comp("Label2").text = "";
  layout_.label_rows = {{"Label1", "Label2"}};
  layout_.grids = {{Items_grid, {31, 58, 56, 29, 38, 45}, false, ""}};
  Timer1.Set_handler([this] { Timer1Timer(); });
  Timer1.Set_enabled(true);
}

void TForm5_ralvo_objects::fixed_data() { init_object_grid(); }

void TForm5_ralvo_objects::init_object_grid() {
  items_.clear();
  Config_database* db = Config_db();
  if (db) {
    try {
      auto rows = db->Read("Kontr", "KONTR");
      while (rows->Next()) {
        Controller_record* c = Ralvo_slot(rows->Int("KANAL").value_or(-1), rows->Int("KONTR").value_or(-1));
        if (!c) continue;
        const int t = c->Prot_ver;
        auto add = [&](const char* kind, int count) {
          for (int n = 1; n <= count; ++n) items_.push_back({c->Kontr, c->Link_aadr, c->Retr_aadr, kind, n});
        };
        add(t < Module_types ? "BI" : "BI.", c->Status_reply_length - 3);
        const int a = c->Analog_reply_length - 3;
        add("AI", t >= 2 && t <= 5 ? a : t == 6 ? a / 2 : Analogless(t) ? 0 : a * c->Analog_groups);
        if (t < Module_types) add("II", (c->Counter_reply_length - 3) / 4);
        if (!Analogless(t)) add("CE", (c->Increment_reply_length - 3) / 2);
      }
    } catch (const std::exception& e) {
      // The rows read so far stay; the table comes back with the next load.
      Write_cs_log(std::string("Ralvo objects view: ") + e.what());
    }
  }
  Ui_grid& g = Grid(Items_grid);
  g.cells.clear();
  Set_row_count(Items_grid, items_.size());
  for (size_t r = 1; r <= items_.size(); ++r) {
    const Item& it = items_[r - 1];
    g.Set_cell(0, r, std::to_string(it.kontr));
    g.Set_cell(1, r, std::to_string(it.link));
    g.Set_cell(2, r, std::to_string(it.station));
    g.Set_cell(3, r, it.kind);
    g.Set_cell(4, r, std::to_string(it.number));
    g.Set_cell(5, r, " ");
  }
  Changed_something();
}

void TForm5_ralvo_objects::update_object_values() {
  Ui_grid& g = Grid(Items_grid);
  for (size_t r = 1; r <= items_.size(); ++r) g.Set_cell(5, r, Ralvo_item_value(items_[r - 1]));
  Changed_something();
}

void TForm5_ralvo_objects::Rebuild_check() {
  if (Take_rebuild_flag(Ralvo_objects_rebuild_flag)) fixed_data();
}

void TForm5_ralvo_objects::Timer1Timer() {
  Rebuild_check();
  if (!visible) return;
  const Time_record now = Current_time_record.Get();
  Comp("Label1").text = std::to_string(now.wDay) + "." + std::to_string(now.wMonth) + "." + std::to_string(now.wYear);
  Comp("Label2").text =
      std::to_string(now.wHour) + ":" + std::to_string(now.wMinute) + ":" + std::to_string(now.wSecond);
  update_object_values();
}

void TForm5_ralvo_objects::FormActivate() {
  Form_hide_minutes = 0;
  Rebuild_check();
}

bool TForm5_ralvo_objects::Handle(const std::string&) { return false; }
