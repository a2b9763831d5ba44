#include "core/Code_tables.h"

#include "core/Common.h"

namespace {

struct Name_code {
  const char* name;
  uint8_t code;
};

constexpr Name_code type_table[] = {
    {"AI", Type_AI},           {"AI_D", Type_AI_D},         {"AI_CLR", Type_AI_CLR},
    {"II", Type_II},           {"BI", Type_BI},             {"BI_F", Type_BI_F},
    {"BI_BIT_S", Type_BI_BIT_S}, {"BI_NGI", Type_BI_NGI},   {"BI_RO", Type_BI_RO},
    {"BI_RO_NG", Type_BI_RO_NG}, {"BI_SGL", Type_BI_SGL},   {"BI_DBL", Type_BI_DBL},
    {"BI_SGL_R", Type_BI_SGL_R}, {"BI_DBL_R", Type_BI_DBL_R}, {"B_PS", Type_B_PS},
    {"BI_ACK", Type_BI_ACK},   {"BO_S_SE", Type_BO_S_SE},   {"BO_S_E", Type_BO_S_E},
    {"BO_D_SE", Type_BO_D_SE}, {"BO_D_E", Type_BO_D_E},     {"BO_D103", Type_BO_D103},
    {"BO_TIQO", Type_BO_TIQO}, {"AO", Type_AO},             {"AO_BOS", Type_AO_BOS},
    {"AO_SE", Type_AO_SE},     {"AO_T", Type_AO_T},         {"TIME", Type_TIME},
};

constexpr Name_code mode_table[] = {
    {"INTERNAL", Mode_INTERNAL}, {"RLV->IEC", Mode_RLV_IEC}, {"IEC->RLV", Mode_IEC_RLV},
    {"IEC->IEC", Mode_IEC_IEC},  {"COR->RLV", Mode_COR_RLV}, {"COR->IEC", Mode_COR_IEC},
    {"DNP->RLV", Mode_DNP_RLV},  {"DNP->IEC", Mode_DNP_IEC}, {"MOD->RLV", Mode_MOD_RLV},
    {"MOD->IEC", Mode_MOD_IEC},  {"RST_BI_F", Mode_RST_BI_F},
};

// The first 8 characters of a UTF-8 text.
std::string First_8(const std::string& s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 8) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

uint8_t Object_type_code(const std::string& name) {
  const std::string n = First_8(name);
  for (const Name_code& e : type_table)
    if (n == e.name) return e.code;
  return Type_unknown;
}

std::string Object_type_name(uint8_t code, uint8_t ai_clr_flag) {
  if (code == Type_AI) return ai_clr_flag == 1 ? "AI_CLR" : "AI";
  if (code == Type_AI_CLR) return "--";
  for (const Name_code& e : type_table)
    if (code == e.code) return e.name;
  return "--";
}

int32_t Output_type_code(const std::string& name) {
  const std::string n = First_8(name);
  if (n == "N_I") return 0;
  if (n == "S_P") return 1;
  if (n == "L_P") return 2;
  if (n == "PRS") return 3;
  int32_t code = Digits_to_int(n);
  if (code > 0 && !n.empty()) {
    if (n.back() == 'C') code |= 0x80;
    if (n.back() == 'T') code |= 0x40;
  }
  return code;
}

uint8_t Conversion_mode_code(const std::string& name) {
  std::string n = First_8(name);
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Name_code& e : mode_table)
    if (n == e.name) return e.code;
  return Mode_none;
}
