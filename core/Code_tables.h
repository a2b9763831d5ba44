// The fixed tables that turn the short texts of Objektid (object type, output
// kind, conversion mode) into the byte codes every thread tests, and a type
// code back into its name for display. Every function looks only at the
// first 8 characters of the name (characters, not bytes: a UTF-8 sequence is
// never split). They keep no state and may run on any thread.
#pragma once
#include <cstdint>
#include <string>

// Object type codes (TUUP). The loader stores AI_CLR as AI with the object's
// AI_CLR flag set, so no loaded object carries Type_AI_CLR.
enum : uint8_t {
  Type_unknown = 0,
  Type_AI = 10,
  Type_AI_D = 11,
  Type_AI_CLR = 12,
  Type_BI = 20,
  Type_BI_F = 21,
  Type_BI_BIT_S = 22,
  Type_BI_NGI = 23,
  Type_BI_RO = 24,
  Type_BI_RO_NG = 25,
  Type_BI_SGL = 26,
  Type_BI_DBL = 27,
  Type_BI_SGL_R = 28,
  Type_BI_DBL_R = 29,
  Type_BO_S_SE = 31,
  Type_BO_S_E = 32,
  Type_BO_D_SE = 33,
  Type_BO_D_E = 34,
  Type_BO_D103 = 35,
  Type_BO_TIQO = 39,
  Type_II = 60,
  Type_B_PS = 70,
  Type_BI_ACK = 71,
  Type_AO = 80,
  Type_AO_BOS = 81,
  Type_AO_SE = 82,
  Type_AO_T = 86,
  Type_TIME = 100,
};

// Conversion modes (KONV_TUUP): where a value of the object goes and where a
// command on it goes.
enum : uint8_t {
  Mode_INTERNAL = 0,  // the concentrator's own objects
  Mode_RLV_IEC = 1,
  Mode_IEC_RLV = 2,
  Mode_IEC_IEC = 3,
  Mode_COR_RLV = 4,
  Mode_COR_IEC = 5,
  Mode_DNP_RLV = 6,
  Mode_DNP_IEC = 7,
  Mode_MOD_RLV = 8,
  Mode_MOD_IEC = 9,
  Mode_RST_BI_F = 240,  // a command resets the latched failure indications
  Mode_none = 255,      // an unknown text or an empty column
};

// The type code of a name, compared exactly (case and blanks count); 0 for a
// name not in the table.
uint8_t Object_type_code(const std::string& name);
// The name of a type code for display; code 10 is "AI_CLR" when the flag is
// 1. Code 12 and codes not in the table give "--".
std::string Object_type_name(uint8_t code, uint8_t ai_clr_flag);
// "N_I" 0, "S_P" 1, "L_P" 2, "PRS" 3; any other text gives the number of
// all its decimal digits (others skipped), with bit 0x80 when that number is
// above 0 and the last character is "C", bit 0x40 when it is "T".
int32_t Output_type_code(const std::string& name);
// The mode of a name compared in upper case (blanks are kept, so a blank
// makes the name unknown); 255 for an unknown or empty name.
uint8_t Conversion_mode_code(const std::string& name);

// The code classes the threads test.
inline bool Is_analog_input_code(uint8_t c) { return c >= 10 && c <= 12; }
inline bool Is_digital_input_code(uint8_t c) { return c >= 20 && c <= 29; }
inline bool Is_digital_output_code(uint8_t c) { return c >= 30 && c <= 39; }
inline bool Is_analog_output_code(uint8_t c) { return c >= 80 && c <= 86; }
// The odd modes 1..9 feed the event ring of the IEC upper channels, the even
// modes 2..8 the Ralvo station images.
inline bool Mode_toward_IEC(uint8_t m) { return m >= 1 && m <= 9 && (m & 1) == 1; }
inline bool Mode_toward_Ralvo(uint8_t m) { return m >= 2 && m <= 8 && (m & 1) == 0; }
