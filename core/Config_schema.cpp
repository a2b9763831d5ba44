#include "core/Config_schema.h"

#include <cstring>

#include "core/Config_store.h"

namespace {

constexpr Column_kind I = Column_kind::integer;
constexpr Column_kind T = Column_kind::text;
constexpr Column_kind R = Column_kind::real;
constexpr Column_kind D = Column_kind::date_time;

const std::vector<Config_column> Objektid_columns = {
    {"MOOTMISE_ID", I, 0},        {"TUUP", T, 8},
    {"AT_KONTR", I, 0, 16},           {"AT_OBJ", I, 0},
    {"AT_VALJ_TUUP", T, 3},       {"KONV_TUUP", T, 8},
    {"YT_KONTR_1", I, 0, 16},         {"YT_OBJ", I, 0},
    {"NIMI", T, 64},              {"MIN_MAST_V", R, 0},
    {"MAX_MAST_V", R, 0},         {"VAARTUS", R, 0},
    {"MUUTUSE_AEG", D, 0},        {"MUUTUSI", I, 0},
    {"NULLIMISE_AEG", D, 0},      {"ALAJAAMA_ID", I, 0},
    {"NORMAALOLEK", R, 0},        {"TUNNUSED", I, 0},
    {"LOKS", R, 0},               {"YHIK", T, 4},
    {"KOHTI", I, 0, 16},              {"KOHTI_PEALE_KOMA", I, 0, 16},
    {"ALARMI_MIN", R, 0},         {"ALARMI_MAX", R, 0},
    {"KRIITIL_ALARMI_MIN", R, 0}, {"KRIITIL_ALARMI_MAX", R, 0},
    {"KAITSE_TUUP", T, 4},        {"KAITSE_RAK_VOOL", R, 0},
    {"VOOLUTRAFO_NIMIVOOL", R, 0}, {"YT_JUHT_KANAL", I, 0, 16},
    {"YT_KONTR_2", I, 0, 16},         {"YT_KONTR_3", I, 0, 16},
    {"YT_KONTR_4", I, 0, 16},         {"YT_KONTR_5", I, 0, 16},
    {"GRUPI_ID", I, 0},           {"DSIGN_ID", I, 0},
    {"PRIORITEET", I, 0, 16},         {"NULLI_PIIR", R, 0},
    {"SUNDMUSE_SALV", T, 1},      {"PERIOODIL_SALV", T, 1},
    {"PERIOODIL_SALV_INTERV", I, 0, 16}, {"GLOBAALNE_ID", I, 0},
    {"KOMMENTAAR", T, 20},        {"PASS_NIMI", T, 16},
    {"AKT_NIMI", T, 16},          {"PASS_NIMI2", T, 16},
    {"AKT_NIMI2", T, 16},         {"NIMI_SKEEMIL", T, 30},
    {"KILBI_KONTR", I, 0, 16},        {"KK_VALJUND", I, 0, 16},
    {"103_INF_NR", I, 0},         {"ALARM", T, 1},
    {"INVERSIOON", T, 1},         {"DARSO_USE", T, 1},
};

const std::vector<Config_table>& Tables() {
  static const std::vector<Config_table> tables = {
      {"Kanal",
       "KANAL",
       {{"KANAL", I, 0},           {"PROTOKOLL", T, 10},
        {"PORT", I, 0, 16, true},      {"KIIRUS", I, 0},
        {"PAARSUS", T, 1},         {"DUPLEX_D_P", T, 1},
        {"KONTROLLEREID", I, 0, 16},   {"TOOS_J_E", T, 1},
        {"VIIDE", I, 0, 16},           {"RALVO_AADR", I, 0, 16},
        {"OLEKU_TS", I, 0},        {"OLEKU_BI_IEC_S", I, 0},
        // An OPC channel's server endpoint: a whole URL with host and port.
        {"KOMMENTAAR", T, Channel_comment_chars}, {"TELEFONI_NR", T, 20},
        {"KANALI_MAX_AEG", I, 0},  {"KANALI_K_INTERV", I, 0},
        {"LOOMISE_TJ", I, 0, 16},      {"OLEMASOLU_TS", I, 0, 16},
        {"LOOMISE_BO_IEC_S", I, 0}, {"OLEMASOLU_BI_IEC_S", I, 0},
        {"ERR_DELAY", I, 0},       {"REMOVED_PERIOD", I, 0}},
       {}},
      {"Kontr",
       "KONTR",
       {{"KONTR", I, 0},            {"KANAL", I, 0, 16},
        {"PROT_VER", I, 0, 16},         {"RETR_AADR", I, 0, 16},
        {"LINK_AADR", I, 0, 16},        {"ASDU_AADR", I, 0},
        {"LINK_AADR_PIKKUS", I, 0, 16}, {"ASDU_AADR_PIKKUS", I, 0, 16},
        {"INF_OBJ_AADR_PIKKUS", I, 0, 16}, {"TOOS_J_E", T, 1},
        {"AJA_KORR_J_E", T, 1},     {"AJA_AADR", I, 0},
        {"JUHTIM_KANAL", I, 0, 16},     {"RALVO_AADR", I, 0, 16},
        {"OLEKU_TS", I, 0, 16},         {"OLEKU_BI_IEC_S", I, 0, 16},
        {"KOMMENTAAR", T, 20},      {"RIKKE_TS", I, 0},
        {"RIKKE_BI_IEC_S", I, 0}},
       {}},
      {"Objektid", "MOOTMISE_ID", Objektid_columns, {"ALAJAAMA_ID", "GLOBAALNE_ID"}},
      {"Ylem_kanal",
       "KANAL",
       {{"KANAL", I, 0},            {"PORT", I, 0, 16},
        {"KIIRUS", I, 0},           {"PAARSUS", T, 1},
        {"DUPLEX_D_P", T, 1},       {"PROTOKOLL", T, 10},
        {"PROT_VER", I, 0, 16},         {"LINK_AADR_PIKKUS", I, 0, 16},
        {"ASDU_AADR_PIKKUS", I, 0, 16}, {"INF_OBJ_AADR_PIKKUS", I, 0, 16},
        {"TOOS_J_E", T, 1},         {"RALVO_AADR", I, 0, 16},
        {"JUHTIM_TS", I, 0, 16},        {"JUHTIM_TJ", I, 0, 16},
        {"OLEKU_TS", I, 0, 16},         {"JUHTIM_BI_IEC_S", I, 0, 16},
        {"JUHTIM_BO_IEC_S", I, 0, 16},  {"OLEKU_BI_IEC_S", I, 0, 16},
        {"KOMMENTAAR", T, 20},      {"LINK_AADR", I, 0, 16},
        {"ASDU_AADR", I, 0}},
       {}},
      {"Objektid_p", "MOOTMISE_ID", Objektid_columns, {"ALAJAAMA_ID", "GLOBAALNE_ID"}},
  };
  return tables;
}

const char* Sql_type(Column_kind k) {
  switch (k) {
    case Column_kind::integer:
      return "INTEGER";
    case Column_kind::text:
      return "TEXT";
    default:
      return "REAL";
  }
}

std::string Table_sql(const Config_table& t, const std::string& name) {
  std::string sql = "CREATE TABLE " + Sql_name(name) + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const Config_column& c = t.columns[i];
    sql += std::string(i ? ",\n  " : "\n  ") + Sql_name(c.name) + " " + Sql_type(c.kind);
    if (Same_name(c.name, t.key)) sql += " NOT NULL PRIMARY KEY";
  }
  sql += "\n);\n";
  for (const char* column : t.indexes)
    sql += "CREATE INDEX " + Sql_name(name + "_" + column) + " ON " + Sql_name(name) + " (" +
           Sql_name(column) + ");\n";
  return sql;
}

}  // namespace

const std::vector<Config_table>& Config_tables() { return Tables(); }

const Config_table* Find_config_table(const std::string& name) {
  for (const auto& t : Tables())
    if (Same_name(t.name, name)) return &t;
  return nullptr;
}

std::vector<std::string> Config_table_names() {
  std::vector<std::string> v;
  for (const auto& t : Tables()) v.push_back(t.name);
  return v;
}

std::string Config_schema_sql() {
  std::string sql;
  for (const auto& t : Tables())
    if (std::strcmp(t.name, "Objektid_p") != 0) sql += Table_sql(t, t.name);
  return sql;
}

std::string Config_table_sql(const std::string& table) {
  const Config_table* t = Find_config_table(table);
  return t ? Table_sql(*t, t->name) : std::string();
}

std::string Config_table_sql(const Config_table& table) { return Table_sql(table, table.name); }
