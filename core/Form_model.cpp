#include "core/Form_model.h"

void Ui_grid::Set_header(size_t column, const std::string& s) {
  if (column == 0) return;
  if (header.size() < column) header.resize(column);
  header[column - 1] = s;
}

void Ui_grid::Set_title(size_t column, const std::string& s) {
  if (column == 0) return;
  if (column_titles.size() < column) column_titles.resize(column);
  column_titles[column - 1] = s;
}

std::string Ui_grid::Cell(size_t column, size_t row) const {
  if (row == 0) return column < header.size() ? header[column] : std::string();
  const auto it = cells.find({row, column});
  return it == cells.end() ? std::string() : it->second;
}

void Ui_grid::Set_cell(size_t column, size_t row, const std::string& s) {
  if (row == 0) {
    Set_header(column + 1, s);
    return;
  }
  cells[{row, column}] = s;
}

Ui_colour Ui_grid::Colour(size_t column, size_t row) const {
  if (const auto c = cell_colours.find({row, column}); c != cell_colours.end()) return c->second;
  if (const auto c = column_colours.find(column); c != column_colours.end()) return c->second;
  return Ui_white;
}

Ui_menu_item* Ui_menu_item::Find(const std::string& item_name) {
  if (name == item_name) return this;
  for (auto& i : items)
    if (Ui_menu_item* f = i.Find(item_name)) return f;
  return nullptr;
}

Form_model::Form_model(std::string class_name, std::string cap)
    : caption(std::move(cap)), class_name_(std::move(class_name)), built_in_caption_(caption) {}

Ui_menu_item* Form_model::Menu_item(const std::string& name) {
  for (auto& i : menu)
    if (Ui_menu_item* f = i.Find(name)) return f;
  return nullptr;
}
