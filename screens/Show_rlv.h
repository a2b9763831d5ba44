// The Ralvo objects view: for every controller of a Ralvo field channel,
// in the order of the controller table, the raw items of its station image
// (status bytes, analog words, counters, increments) one per row, refreshed
// once a second while shown. The rows follow the reply lengths the
// channel's thread derived from each device type, so they are built only
// once every configured thread runs. Main thread only; it only reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Main_loop.h"
#include "screens/Screen.h"

class TForm5_ralvo_objects : public Screen_model {
 public:
  TForm5_ralvo_objects();
  Timer_component Timer1{"Timer1", 1000};

  struct Item {
    int16_t kontr = 0;
    int32_t link = 0;
    int32_t station = 0;  // Retr_aadr
    std::string kind;     // "BI", "BI.", "AI", "II", "CE"
    int number = 0;       // from 1
  };

  void fixed_data();
  void init_object_grid();
  void update_object_values();
  void Timer1Timer();
  void FormActivate();
  const std::vector<Item>& Items() const { return items_; }

  bool Handle(const std::string& handler) override;
  void Activated() override { FormActivate(); }

 private:
  void Rebuild_check();
  std::vector<Item> items_;
};

// The value column of one item: status bytes as two hexadecimal digits and
// "  H" (inverted for a module's "BI."), the others unsigned; empty for a
// station or item the images do not hold.
std::string Ralvo_item_value(const TForm5_ralvo_objects::Item& item);
