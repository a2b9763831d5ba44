// The KV8 gateway's formula objects: up to 20 computed objects, each served
// upward with its type, ports, up address and limits, and each with its
// formula text. The table is edited in the KV8 window's formula grid and
// written into the formula area of the configuration image before a
// download; after a read it is rebuilt from that area, the texts rendered
// back from the gateway's items.
//
// How to use it: a formula_class works on the window model it is handed
// (the grid "FormulaGrid", the labels "Label24", "Label_formula_result",
// "Label12", "Label26", the edit "EditFormulaCount", the button "BitBtn4")
// and asks its host whether the window is idle and to mark the formulas
// changed. The type list over a cell is Type_combo(). Main thread only.
//
// Formula area, from Formula_area_start = 80 + 8N + 8T: 8 words per
// formula object, then 3 words per item of all formulas in table order;
// word 9 counts the objects, word 10 the items. Bit 15 of word 1 of a device
// object record marks an object that some formula reads.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas_calc_final.h"
#include "core/Form_model.h"

namespace kv8_formulas {

constexpr int Max_formulas = 20;
// Past this many items of all formulas together the page warns; the
// download still writes them all.
constexpr int Formula_items_warning = 180;

enum Formula_type : int32_t {
  Formula_DI = 0,
  Formula_DI_DOUBLE = 1,
  Formula_AI16 = 2,
  Formula_AI32FLOAT = 3,
};
constexpr std::array<const char*, 4> Formula_type_texts = {"DI", "DI_DOUBLE", "AI16", "AI32FLOAT"};

// Grid columns.
enum Formula_column : int {
  Col_number = 0,
  Col_type = 1,
  Col_deadband = 2,
  Col_min = 3,
  Col_max = 4,
  Col_port1 = 5,  // to Col_port1 + 3
  Col_up_address = 9,
  Col_DO = 10,
  Col_alarm = 11,
  Col_name = 12,
  Col_formula = 13,
  Formula_columns = 14,
};

struct formula_object {
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t type = Formula_DI;
  std::array<uint8_t, 4> ports = {1, 1, 1, 1};
  int32_t up_address = 0;
  int32_t deadband = 0;  // hundredths of a percent
  uint16_t min = 0;
  uint16_t max = 0;
  uint16_t DO = 0;
  uint16_t alarm = 0;
  int32_t item_count = 0;
  std::string formula;
  std::string object_name;
  bool operator==(const formula_object&) const = default;
};

// The image's objects as formulas name them: read once, in device and
// object order, through the image's own lock.
class Image_objects : public Formula_objects {
 public:
  explicit Image_objects(TKV8_class& image);
  std::optional<uint16_t> Find_object_by_up_addr(uint32_t up_address) const override;
  std::optional<Up_address> Up_addr_of_object(uint16_t index) const override;

  struct Record {
    uint16_t index;    // (device << 11) | object
    int32_t word;      // first word of the record
    uint32_t up;
    bool digital;
  };
  const std::vector<Record>& Records() const { return records_; }

 private:
  std::vector<Record> records_;
  std::unordered_map<uint32_t, uint16_t> by_up_;
  std::unordered_map<uint16_t, size_t> by_index_;
};

// What the window hosting the table gives it.
class Formula_host {
 public:
  virtual ~Formula_host() = default;
  virtual bool Kv8_idle() const = 0;
  // Sets the window's Formulas_changed and Changed_since_reset.
  virtual void Mark_formulas_changed() = 0;
};

// The type list that drops over a type cell.
struct Type_list {
  bool visible = false;
  bool dropped = false;
  int selected = -1;
  size_t column = 0, row = 0;
};

class formula_class {
 public:
  using Image_source = std::function<std::shared_ptr<TKV8_class>()>;
  formula_class(Form_model& form, Formula_host& host, Image_source image = KV8_config);

  void Set_formula_count(int n);
  int Formula_count() const { return static_cast<int>(objects_.size()); }
  void Insert_formula(int r);
  void Delete_formula(int r);
  void Fill_formula_grid();
  void Size_formula_grid();
  void Set_up_formula_grid();
  void Formula_cell_edited(size_t column, size_t row);
  void Place_type_button(size_t column, size_t row);
  void Hide_type_combo();
  void Type_combo_closed();
  void Mark_formulas_changed() { host_.Mark_formulas_changed(); }
  // Returns the first word after the formula area. A formula goes in whole
  // or not at all: one whose record or items would reach past the
  // gateway's memory is left out (Left_out_text names it).
  int32_t Write_formulas_to_image();
  // The formulas the last Write_formulas_to_image left out, for the
  // operator; "" when every one went in.
  const std::string& Left_out_text() const { return left_out_; }
  void Read_formulas_from_image();

  std::vector<formula_object>& Objects() { return objects_; }
  Type_list& Type_combo() { return combo_; }
  // The button that opens the type list sits over this cell while shown.
  std::pair<size_t, size_t> Type_button_cell() const { return button_cell_; }

 private:
  Ui_grid& Grid() { return form_.Grid("FormulaGrid"); }
  void Fill_row(size_t row);
  void Show_count();
  bool Editable(const std::shared_ptr<TKV8_class>& image) const;
  void Validate_all(size_t row, const std::string& text);

  Form_model& form_;
  Formula_host& host_;
  Image_source image_;
  std::vector<formula_object> objects_;
  Type_list combo_;
  std::pair<size_t, size_t> button_cell_{0, 0};
  std::string left_out_;
};

// Which formulas of these item counts (table order) fit whole into the
// formula area of the image: each takes its object record, and its items
// go in table order after all records; one that does not fit is left out
// and the next one is tried.
std::vector<bool> Formulas_that_fit(TKV8_class& image, const std::vector<int32_t>& item_counts);
// "Formulas #17 (9 items), #18 (9 items) do not fit in the gateway's
// memory", "" when every one fits.
std::string Not_fitting_text(const std::vector<bool>& fit, const std::vector<int32_t>& item_counts);

// The formula area's first word: 80 + 8N + 8 × (all device objects).
int32_t Formula_area_start(TKV8_class& image);

}  // namespace kv8_formulas
