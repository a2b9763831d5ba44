/*
 * Builds the main window's menu as a tree of plain values and looks up items in it by position.
 * The small helpers take an item by value and return it changed, so they can be nested around
 * parts of the tree while it is written out. The finished top-level menus are stored in the form
 * in one assignment, and the lookup walks that stored tree, so the order of the entries matters as
 * much as their names.
 */
#include "core/Main_menu.h"

#include <string>
#include <vector>

namespace {
// Without a list of children the item is a leaf; the enabled and visible flags keep their defaults
// unless a wrapper below clears them.
Ui_menu_item Item(const std::string& name, const std::string& caption,
                  std::vector<Ui_menu_item> items = {}) {
  Ui_menu_item i;
  i.name = name;
  i.caption = caption;
  i.items = std::move(items);
  return i;
}

// Still an ordinary named item, so it takes up a position in its menu.
Ui_menu_item Separator(const std::string& name) { return Item(name, "-"); }

Ui_menu_item Disabled(Ui_menu_item i) {
  i.enabled = false;
  return i;
}

// Clears the flag of this item alone: its submenu entries keep their own, so showing the parent
// later does not show a child that was hidden separately.
Ui_menu_item Hidden(Ui_menu_item i) {
  i.visible = false;
  return i;
}
}  // namespace

// N1, N2 and N3 take positions 3, 6 and 10, which makes Muutusteaktiveerimine1 item 7 and
// Kontrolleriparameetrid1 item 12. A hidden entry holds its place too, so new entries belong at
// the end.
void Build_main_menu(Form_model& main) {
  // The positions in the first menu are fixed: "terms.txt" addresses its
  // items 1, 2, 7, 9, 11 and 12 by number, separators included.
  Ui_menu_item devices = Hidden(
      Item("Seadmine1", "Seadmine",
           {
               Item("Kanalidkontrollerid1", "Kanalid ja kontrollerid"),
               Item("Objektid1", "IEC objektid"),
               Separator("N1"),
               Item("Eksport_to_CSV", "Export to CSV",
                    {
                        Item("Channels_to_CSV1", "Channels to CSV"),
                        Item("Contr_to_CSV1", "Contr. to CSV"),
                        Item("Upper_ch_to_CSV1", "Upper ch. to CSV"),
                        Item("Objects_to_CSV1", "Objects to CSV"),
                        // Enabled by the CSV exchange once it has seen the
                        // DARSO_USE column in the object table.
                        Disabled(Item("Objects_to_DARSO_CSV1", "Objects to DARSO CSV")),
                    }),
               Item("Import_from_CSV", "Import from CSV",
                    {
                        Item("Channels_from_CSV1", "Channels from CSV"),
                        Item("Contr_from_CSV1", "Contr. from CSV"),
                        Item("Upper_ch_from_CSV1", "Upper ch. from CSV"),
                        Item("Objects_from_CSV1", "Objects from CSV"),
                    }),
               Separator("N2"),
               Item("Muutusteaktiveerimine1", "Muutused käiku !"),
               Item("GenInt1", "Gen. Int. + Time sync."),
               Item("Mnemokilp1", "Mnemo kilp",
                    {
                        Item("Kilbikviteerim1", "Board acknowledgement"),
                        Item("Testilopetamine1", "Quit from test"),
                        Item("Test1", "Test 1"),
                        Item("Test2", "Test 2"),
                        Item("NumericBoard1", "Numeric Board"),
                    }),
               Separator("N3"),
               Item("KontrolleriReset1", "Kontrolleri Reset"),
               // Shown and enabled only with the setting controller_tools_menu.
               Hidden(Disabled(Item("Kontrolleriparameetrid1", "Kontrolleri parameetrid",
                                    {
                                        Item("Analoog_sis_kontr1", "Analoog sis. kontr."),
                                        Item("Diskreetsete_sis_kontr1", "Diskreetsete sis. kontr."),
                                        Item("Juhtimise_kontr1", "Juhtimise kontr."),
                                        Item("Kombineeritud_kontr1", "Kombineeritud kontr."),
                                        Item("DNP_IEC_conv1", "DNP/IEC conv."),
                                        Item("KV81", "KV8"),
                                    }))),
           }));

  // The start and stop entries begin as for a trace that is not running: only start can be chosen.
  Ui_menu_item state = Hidden(Item("Seisund1", "Seisund",
                                   {
                                       Item("Alajaamadeseadmed1", "Alajaamade seadmed"),
                                       Item("lemisedkanalid1", "Ülemised kanalid"),
                                       Item("StartGPRSlog1", "Start GPRS log"),
                                       Disabled(Item("StopGPRSlog1", "Stop GPRS log")),
                                       Item("EraseGPRSlog1", "Erase GPRS log"),
                                   }));

  Ui_menu_item watch = Hidden(Item("Jlgimine1", "Jälgimine",
                                   {
                                       Item("Ralvo_kontr1", "Ralvo mõõtmised"),
                                       Item("IEC_objektid1", "IEC objektid"),
                                       Item("Sundmused1", "Ralvo sündmused"),
                                   }));

  Ui_menu_item about = Hidden(Item("Programmist1", "Programmist"));

  // The one top-level menu not wrapped in Hidden, so its built-in caption can show at once.
  Ui_menu_item csv_log = Item("CSV_log_1", "CSV log",
                              {
                                  Item("Start_csv_1", "Start CSV log"),
                                  Disabled(Item("Stop_csv_1", "Stop CSV log")),
                              });

  // This order gives the top-level positions 1 to 5. The old tree is replaced, so pointers got
  // earlier from Main_menu_at must not be used afterwards.
  main.menu = {std::move(devices), std::move(state), std::move(watch), std::move(about),
               std::move(csv_log)};
}

// The result points into main.menu itself: changes made through it alter the menu.
Ui_menu_item* Main_menu_at(Form_model& main, const std::vector<int>& positions) {
  std::vector<Ui_menu_item>* level = &main.menu;
  Ui_menu_item* found = nullptr;
  for (int p : positions) {
    // Testing p < 1 first keeps a negative number from turning into a huge size_t. A leaf has an
    // empty list, so going below it ends here as well.
    if (p < 1 || static_cast<size_t>(p) > level->size()) return nullptr;
    found = &(*level)[static_cast<size_t>(p) - 1];
    // For {1, 9, 5} the levels are the top menus, the items of Seadmine1 and those of Mnemokilp1,
    // ending at NumericBoard1.
    level = &found->items;
  }
  return found;
}
