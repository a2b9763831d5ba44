// The KV8 formula language: parsing into reverse Polish elements, the
// normalised text, compilation into gateway items and the items read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config_tools/KV8_formulas_calc.h"
#include "config_tools/KV8_formulas_calc_final.h"

namespace {

using namespace kv8_formulas;

// Objects by up address: 1 to 9 (device 2) and 100, 200 analog, 10 and 11
// digital.
// Indexes as the image numbers them: (device << 11) | object.
class Test_objects : public Formula_objects {
 public:
  struct Obj {
    uint16_t index;
    uint32_t up;
    bool digital;
  };
  std::vector<Obj> objs;
  Test_objects() {
    // The shift binds before the or, so a = 1 gives 2 << 11 | 1 = 0x1001: device 2, object 1. The
    // four objects added below sit in devices 0 and 1, for example 0x0810, which is device 1,
    // object 16.
    for (uint32_t a = 1; a <= 9; ++a) objs.push_back({static_cast<uint16_t>(2 << 11 | a), a, false});
    objs.push_back({0x0005, 100, false});
    objs.push_back({0x0806, 200, false});
    objs.push_back({0x0810, 10, true});
    objs.push_back({0x0811, 11, true});
  }
  // A linear search by the address written in formulas. An address outside the table gives
  // nullopt, which is what the "@999" cases rely on.
  std::optional<uint16_t> Find_object_by_up_addr(uint32_t a) const override {
    for (const Obj& o : objs)
      if (o.up == a) return o.index;
    return std::nullopt;
  }
  // The way back from an index to its address, also telling digital from analog. Index 0x7FF is
  // deliberately absent from the table, since the renderer tests use it as an object that does not
  // exist.
  std::optional<Up_address> Up_addr_of_object(uint16_t i) const override {
    for (const Obj& o : objs)
      if (o.index == i) return Up_address{o.up, o.digital};
    return std::nullopt;
  }
};

// Builds an expected item for comparison. The constant field keeps its initial value, so this
// helper suits items that name an object or a register, not those that carry a number.
finalFormulaItem Item(int32_t opcode, int32_t kind, int32_t operand) {
  finalFormulaItem i;
  i.opcode = opcode;
  i.kind = kind;
  i.operand = operand;
  return i;
}

// GoogleTest makes a new fixture for every test, so no parser error text or compiled item list
// carries over from one test to the next.
class KV8_formulas : public ::testing::Test {
 protected:
  // Must stay declared before the parser and the compiler: members are initialised in declaration
  // order, and both of those take this object in their initialisers.
  Test_objects objects;
  Rpn_parser parser{objects};
  Formula_compiler compiler{objects};
  // Shared result buffer: Parse, Render and direct parser calls all write here, so a test that
  // needs two element lists at once brings a second array of its own.
  Rpn_element el[Max_rpn_elements];

  // Elements as a compact reverse Polish text, objects by up address.
  std::string Rpn(const Rpn_element* e, int n) const {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (!s.empty()) s += ' ';
      switch (e[i].kind) {
        case Element_operator: {
          std::string t = Operator_text(e[i].code);
          // Word operators carry blanks in their text, as the rendered " not (@10)" shows. They
          // are stripped here so that a single blank is always the separator between elements.
          t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
          s += t;
          break;
        }
        case Element_integer: s += std::to_string(e[i].code); break;
        // The r suffix keeps a real 2 apart from an integer 2, which could otherwise print alike.
        // The text is dereferenced unchecked, so the number must be one that Real_text can write.
        case Element_real: s += *Real_text(e[i].number) + "r"; break;
        case Element_digital:
          // Codes 1 and 2 are the constants _0 and _1; other codes print as the currency sign,
          // here in its two UTF-8 bytes, followed by the number.
          s += e[i].code == 1 ? "_0" : e[i].code == 2 ? "_1" : "\xC2\xA4" + std::to_string(e[i].code);
          break;
        // Indexes are turned back into up addresses so that expectations read like the formulas.
        // The result is dereferenced unchecked, so the element must name an object of the table.
        case Element_object: s += "@" + std::to_string(objects.Up_addr_of_object(e[i].code)->address); break;
        default: s += "?";
      }
    }
    return s;
  }
  // A refused text gives a count of 0 and comes back as an empty string, leaving the reason in the
  // parser's error text.
  std::string Parse(const std::string& text) {
    const int n = parser.Formula_to_rpn(text, el);
    return n ? Rpn(el, n) : "";
  }
  std::string Render(const std::string& text) {
    const int n = parser.Formula_to_rpn(text, el);
    // This has to be EXPECT rather than ASSERT, because GoogleTest's fatal checks return without a
    // value and cannot be used in a function that returns a string.
    EXPECT_GT(n, 0) << text << ": " << parser.Parse_error_text();
    return parser.Rpn_to_text(el, n);
  }
  uint16_t Index(uint32_t up) const { return *objects.Find_object_by_up_addr(up); }
};

// The cases fix precedence as well as order: "and" binds tighter than "+", so "@1 + @2 and @3"
// gives @1 @2 @3 and +. Equal operators group to the left, blanks vanish even inside an address
// ("@1 00" is @100), and both comma and point mark decimals.
TEST_F(KV8_formulas, ElementListsInReversePolishOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"@100+@200*2", "@100 @200 2 * +"},
      {"@100*@200+2", "@100 @200 * 2 +"},
      {"not @1 and @2", "@1 not @2 and"},
      {"sqr(@1)*@2", "@1 sqr @2 *"},
      {"@1 + @2 AND @3", "@1 @2 @3 and +"},
      {"@1 + @2 and @3", "@1 @2 @3 and +"},
      {"SQRT(@4)", "@4 sqrt"},
      {"#100", "@100"},
      {"@1 00", "@100"},
      {"_0", "_0"},
      {"_00", "_0"},
      {"_1", "_1"},
      {"_7", "_1"},
      {"\xC2\xA4" "3 or _1", "\xC2\xA4" "3 _1 or"},
      {"@1-@2-@3", "@1 @2 - @3 -"},
      {"1,5*@1", "1.5r @1 *"},
      {"1.5*@1", "1.5r @1 *"},
      // A prefix operator waits for its operand.
      {"not not @1", "@1 not not"},
      {"@2*sqr sin(@1)", "@2 @1 sin sqr *"},
      {"sqr sqr @1", "@1 sqr sqr"},
  };
  for (const auto& [text, rpn] : cases) {
    EXPECT_EQ(Parse(text), rpn) << text << ": " << parser.Parse_error_text();
    // A successful parse must also leave the error text empty, so that callers never see a message
    // from an earlier refusal.
    EXPECT_EQ(parser.Parse_error_text(), "") << text;
  }
}

// Positions count from 1 in the text as typed, blanks included: in "@1 (@2)" the bracket is at 4.
// The invalid element message instead quotes the text with its blanks removed, "$2" for "$ 2". The
// numeric limits are probed from above: 16777216 is one more than the largest 24-bit address.
TEST_F(KV8_formulas, TextsThatAreNotOneExpressionAreRefusedNamingTheTokenAndItsPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"@1+(@2", "No \")\" for the \"(\" at position 4"},
      {"@1)", "No \"(\" for the \")\" at position 3"},
      {"@1@2", "Operator expected at position 3: \"@2\""},
      {"(@1+@2)@3", "Operator expected at position 8: \"@3\""},
      {"@1 (@2)", "Operator expected at position 4: \"(\""},
      {"@1 not @2", "Operator expected at position 4: \"not\""},
      {"-5", "Operand expected at position 1: \"-\""},
      {"@1*/@2", "Operand expected at position 4: \"/\""},
      {"()", "Operand expected at position 2: \")\""},
      {"@1+", "Operand expected at the end of the formula"},
      {"not", "Operand expected at the end of the formula"},
      {"_", "Digits missing after \"_\" at position 1: \"_\""},
      {"@+1", "Object address missing at position 1: \"@\""},
      {"# 5", "@5"},  // blanks go first: this is an object
      {"1.2.3", "Invalid number at position 1: \"1.2.3\""},
      {"@1.5", "An object address is a whole number at position 1: \"@1.5\""},
      {"4294967296", "Integer above 2147483647 at position 1: \"4294967296\""},
      {"@16777216", "Object address above 16777215 at position 1: \"@16777216\""},
      {"\xC2\xA4" "17", "Digital operand above \xC2\xA4" "16 at position 1: \"\xC2\xA4" "17\""},
      {"@999", "KV8 object @999 not found"},
      {"@1 $ 2", "Ivalid element in formula! starting from \"$2\""},
      {"", "Empty formula"},
  };
  for (const auto& [text, message] : cases) {
    const int n = parser.Formula_to_rpn(text, el);
    // The "# 5" row holds an expected element list instead of a message. It is checked as a
    // success and skips the refusal checks below.
    if (std::string(message) == "@5") {
      EXPECT_EQ(Rpn(el, n), "@5");
      continue;
    }
    EXPECT_EQ(n, 0) << text;
    EXPECT_EQ(parser.Parse_error_text(), message) << text;
  }
}

TEST_F(KV8_formulas, ThreeHundredAndOneElementsAtTheMost) {
  // A sum of n operands has n - 1 operators, so 2n - 1 elements: 151 operands give exactly 301,
  // and 152 give 303, the next size this shape can reach.
  auto sum = [](int operands) {
    std::string s = "@1";
    for (int i = 1; i < operands; ++i) s += "+@1";
    return s;
  };
  EXPECT_EQ(parser.Formula_to_rpn(sum(151), el), 301);
  EXPECT_EQ(parser.Formula_to_rpn(sum(152), el), 0);
  EXPECT_EQ(parser.Parse_error_text(), "Formula has more than 301 elements");
}

// Brackets survive where dropping them would regroup the formula: "(@1-@2)-@3" loses them,
// "@1-(@2-@3)" does not. Reals are written with six significant digits, so 1234.56789 becomes
// 1234.57.
TEST_F(KV8_formulas, NormalisedTextsReadBackToTheSameElements) {
  const std::pair<const char*, const char*> cases[] = {
      {"(@1 and @2)+@3", "@1 and @2+@3"},
      {"@1 and (@2+@3)", "@1 and (@2+@3)"},
      {"@1-(@2-@3)", "@1-(@2-@3)"},
      {"(@1-@2)-@3", "@1-@2-@3"},
      {"@1/(@2*@3)", "@1/(@2*@3)"},
      {"0.5", "0.5"},
      {"123.456", "123.456"},
      {"1234.56789", "1234.57"},
      {"#100 + 0.333333333", "@100+0.333333"},
      {"0,0001234567", "0.000123457"},
      {"2.0*@1", "2*@1"},
      // A whole real past the integers keeps its point, or it would not read back.
      {"10000000000.0", "10000000000.0"},
      {"0.0", "0"},
      {"not (not @1)", " not ( not (@1))"},
      {"not not @1", " not ( not (@1))"},
      {"sqr(sqr(@1))", "sqr(sqr(@1))"},
      {"_1 xor \xC2\xA4" "5", "_1 xor \xC2\xA4" "5"},
  };
  for (const auto& [text, rendered] : cases) {
    const std::string r = Render(text);
    EXPECT_EQ(r, rendered) << text;
    // A second array is needed because el still holds the elements of the first text, which are
    // compared with these below.
    Rpn_element again[Max_rpn_elements];
    const int n1 = parser.Formula_to_rpn(text, el);
    const int n2 = parser.Formula_to_rpn(r, again);
    ASSERT_GT(n2, 0) << r << ": " << parser.Parse_error_text();
    // Rendering must settle after one pass: the normalised text, parsed and rendered again, gives
    // itself.
    EXPECT_EQ(parser.Rpn_to_text(again, n2), r) << text;
    // Texts with a decimal mark are left out of the element comparison, since rounding or a whole
    // value may change the element: "2.0*@1" renders as "2*@1", and its 2 then reads back as an
    // integer.
    if (std::string(text).find_first_of(".,") == std::string::npos) {
      EXPECT_EQ(Rpn(again, n2), Rpn(el, n1)) << text;
    }
  }
}

// Elements are built by hand here to reach states that formula text cannot produce, such as a
// negative real: the parser refuses "-5".
TEST_F(KV8_formulas, TheRendererNeverDropsOrInventsAnOperand) {
  auto render = [&](std::vector<Rpn_element> e) { return parser.Rpn_to_text(e.data(), static_cast<int>(e.size())); };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {-1.5f, inf, nan}) {
    const std::string t = render({Coded_element(Element_object, Index(1)), Real_element(bad), Operator_element(Op_add)});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the wording after the prefix is left open.
    EXPECT_EQ(t.rfind("Error: ", 0), 0u) << bad << " " << t;
  }
  EXPECT_EQ(render({Coded_element(Element_object, 0x7FF)}).rfind("Error: Object index 2047 names no object!", 0), 0u);
  // Two operands without an operator would leave one over. That has to be reported, not dropped
  // from the text.
  EXPECT_EQ(render({Coded_element(Element_object, Index(1)), Coded_element(Element_object, Index(2))}).rfind("Error: ", 0),
            0u);
  // The opposite shortage: a prefix operator with no operand, then a binary operator with just
  // one.
  EXPECT_EQ(render({Operator_element(Op_not)}).rfind("Error: Parse error!", 0), 0u);
  EXPECT_EQ(render({Coded_element(Element_object, Index(1)), Operator_element(Op_add)}).rfind("Error: Parse error!", 0),
            0u);
  EXPECT_EQ(render({Real_element(0.0f)}), "0");
}

// ---------------------------------------------------------------------------
// Compilation

TEST_F(KV8_formulas, TheWorkedExampleDownToItsImageWords) {
  // The product is computed first and parked in a register, then @100 is loaded and the register
  // added. This frees the accumulator for the left operand.
  const Compile_result r = compiler.Compile_formula("@100+@200*2");
  EXPECT_EQ(r.error_flag, 0);
  EXPECT_EQ(r.message, "@100+@200*2");
  // Fatal on purpose: the loop below indexes the item list up to 4 and would run past the end of a
  // shorter one.
  ASSERT_EQ(r.item_count, 5);
  // In order: load @200 (index 0x0806), multiply by 2, store, load @100 (index 0x0005), add the
  // register. The constant 2.0 is 0x40000000 as an IEEE float and is split low half first, giving
  // 0x0000 and 0x4000. Every first word ends in 01, like the formula number 1 passed to
  // Encode_item.
  const uint16_t words[5][3] = {{0x0001, 0x0806, 0x0000},
                                {0x4401, 0x0000, 0x4000},
                                {0x8101, 0x0001, 0x0000},
                                {0x0001, 0x0005, 0x0000},
                                {0xC201, 0x0001, 0x0000}};
  for (int i = 0; i < 5; ++i) {
    const Item_words w = Encode_item(compiler.Items()[i], 1);
    EXPECT_EQ(w.w[0], words[i][0]) << i;
    EXPECT_EQ(w.w[1], words[i][1]) << i;
    EXPECT_EQ(w.w[2], words[i][2]) << i;
    int number = 0;
    EXPECT_EQ(Decode_item(w, &number), compiler.Items()[i]) << i;
    EXPECT_EQ(number, 1);
  }
}

// Single operands need no registers. Squaring and negation name their operand in the item itself,
// so no load precedes them, while a binary operation loads its left side first. The constant _1
// travels as register operand 2, its digital code.
TEST_F(KV8_formulas, SmallFormulasCompileToTheirFewItems) {
  struct Case {
    const char* text;
    std::vector<finalFormulaItem> items;
    const char* message;
  };
  const Case cases[] = {
      {"@100", {Item(Gw_load, Item_object, 0x0005)}, "@100"},
      {"_1", {Item(Gw_load_digital, Item_register, 2)}, "_1"},
      {"@10 and @11", {Item(Gw_load_digital, Item_object, 0x0810), Item(Gw_and, Item_object, 0x0811)}, "@10 and @11"},
      {"not @10", {Item(Gw_not, Item_object, 0x0810)}, " not (@10)"},
      {"sqr(@1)", {Item(Gw_sqr, Item_object, Index(1))}, "sqr(@1)"},
  };
  for (const Case& c : cases) {
    const Compile_result r = compiler.Compile_formula(c.text);
    EXPECT_EQ(r.error_flag, 0) << c.text << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.text;
    EXPECT_EQ(compiler.Items(), c.items) << c.text;
    EXPECT_EQ(r.item_count, static_cast<int>(c.items.size())) << c.text;
  }
}

// Both formulas add the same nine operands and differ only in grouping. The right-nested one is
// refused with no items, while in the flat one the running sum is always the left operand of the
// next addition.
TEST_F(KV8_formulas, EightRegistersBoundHowDeepAFormulaNests) {
  const Compile_result deep = compiler.Compile_formula("@1+(@2+(@3+(@4+(@5+(@6+(@7+(@8+@9)))))))");
  EXPECT_EQ(deep.error_flag, 1);
  EXPECT_EQ(deep.message, "Formula too complicated!");
  EXPECT_EQ(deep.item_count, 0);
  const Compile_result flat = compiler.Compile_formula("@1+@2+@3+@4+@5+@6+@7+@8+@9");
  EXPECT_EQ(flat.error_flag, 0);
  EXPECT_EQ(flat.message, "@1+@2+@3+@4+@5+@6+@7+@8+@9");
  EXPECT_GT(flat.item_count, 0);
}

// The sin, sqrt and arctan rows are valid to the parser and are refused only by the compiler, as
// operations the gateway does not have. The other rows pass the parser's own message through
// unchanged.
TEST_F(KV8_formulas, EveryRefusedFormulaSaysWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"@1@2", "Operator expected at position 3: \"@2\""},
      {"-5", "Operand expected at position 1: \"-\""},
      {"@1+(@2", "No \")\" for the \"(\" at position 4"},
      {"sin(@1)", "The gateway cannot compute \"sin\""},
      {"@1*sqrt(@2)", "The gateway cannot compute \"sqrt\""},
      {"arctan(@1)", "The gateway cannot compute \"arctan\""},
      {"@999", "KV8 object @999 not found"},
      {"1.2.3", "Invalid number at position 1: \"1.2.3\""},
  };
  for (const auto& [text, message] : cases) {
    const Compile_result r = compiler.Compile_formula(text);
    EXPECT_EQ(r.error_flag, 1) << text;
    EXPECT_EQ(r.item_count, 0) << text;
    EXPECT_EQ(r.message, message) << text;
    // A failed compilation must leave no partial items behind for a caller to pick up.
    EXPECT_TRUE(compiler.Items().empty()) << text;
  }
  // An empty line is an unused formula, not an error.
  for (const char* blank : {"", "   "}) {
    // The compiler treats blank text differently from the parser, which refuses an empty string
    // with "Empty formula".
    const Compile_result r = compiler.Compile_formula(blank);
    EXPECT_EQ(r.error_flag, 0);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.item_count, 0);
  }
  const Compile_result twice = compiler.Compile_formula("not not @10");
  EXPECT_EQ(twice.error_flag, 0);
  EXPECT_EQ(twice.message, " not ( not (@10))");
}

TEST_F(KV8_formulas, EightHundredItemsAtTheMost) {
  // Items are added directly, without a formula, to reach the limit exactly: 800 calls succeed and
  // the next one must be refused with its error text set.
  for (int i = 0; i < Max_final_items; ++i) ASSERT_TRUE(compiler.Add_final_item(Gw_load, Item_object, 0, 2));
  EXPECT_FALSE(compiler.Add_final_item(Gw_load, Item_object, 0, 2));
  EXPECT_EQ(compiler.Formula_error_text(), "Formula too long!");
}

TEST_F(KV8_formulas, ItemsReadBackFromAGatewayAreCheckedBeforeTheyAreRendered) {
  // Items from a gateway did not pass through the compiler, so each list below breaks one rule the
  // compiler's own output would keep.
  auto text = [&](std::vector<finalFormulaItem> items) {
    return compiler.Final_items_to_text(items.data(), static_cast<int>(items.size()));
  };
  // Registers are numbered 0 to 7, so a store into 9 is refused even though nothing reads it
  // later.
  EXPECT_EQ(text({Item(Gw_load, Item_object, Index(1)), Item(Gw_store, Item_register, 9)}).rfind("Error: Register 9 above 7", 0),
            0u);
  EXPECT_EQ(text({Item(Gw_load, Item_object, Index(1)), Item(Gw_add, Item_register_read, 3)})
                .rfind("Error: Register 3 read before it is stored", 0),
            0u);
  EXPECT_EQ(text({Item(7, Item_object, Index(1))}).rfind("Error: Unknown gateway operation 7", 0), 0u);
  EXPECT_EQ(text({Item(Gw_load, Item_object, 0x7FF)}).rfind("Error: ", 0), 0u);
  std::vector<finalFormulaItem> many(Max_final_items + 1, Item(Gw_load, Item_object, Index(1)));
  EXPECT_EQ(text(many), "Error: More than 800 items!");
  // A register read twice doubles its expression: past 301 elements it is
  // refused, never written past the list.
  std::vector<finalFormulaItem> wide;
  wide.push_back(Item(Gw_load, Item_object, Index(1)));
  // The sum has 101 operands and 100 additions, 201 elements. Adding the stored register to itself
  // needs 201 + 201 + 1 = 403, above the limit of 301, although the item list itself has only 104
  // entries.
  for (int i = 0; i < 100; ++i) wide.push_back(Item(Gw_add, Item_object, Index(2)));
  wide.push_back(Item(Gw_store, Item_register, 0));
  wide.push_back(Item(Gw_load, Item_register_read, 0));
  wide.push_back(Item(Gw_add, Item_register_read, 0));
  EXPECT_EQ(text(wide), "Error: Formula has more than 301 elements!");
}

// ---------------------------------------------------------------------------
// Properties over random well-formed formulas

class Formula_generator {
 public:
  // A fixed seed makes the generator repeatable, so a failing formula comes up again on the next
  // run of the same build.
  explicit Formula_generator(uint32_t seed) : rng_(seed) {}
  // An analog or a digital expression, depth-bounded.
  std::string Analog(int depth) {
    // At depth 0 only the three leaf cases can be picked, which ends the recursion. Above it, one
    // pick in eight is a square and four in eight are binary operations.
    const int pick = depth <= 0 ? Roll(3) : Roll(8);
    switch (pick) {
      case 0: return "@" + std::to_string(1 + Roll(9));
      case 1: return std::to_string(Roll(1000));
      case 2: {
        // Reals of six significant digits or fewer read back exactly.
        // A whole one is written as an integer.
        int m = 1 + Roll(99999);
        // A multiple of 100 would print as a whole real such as "5.00", which renders as "5" and
        // reads back as an integer. Moving 500 to 501 gives "5.01" and keeps the element a real.
        if (m % 100 == 0) ++m;
        return std::to_string(m / 100) + "." + Two_digits(m % 100);
      }
      case 3: return "sqr(" + Analog(depth - 1) + ")";
      default: {
        static const char* ops[] = {"+", "-", "*", "/"};
        const std::string l = Analog(depth - 1), r = Analog(depth - 1);
        return Maybe_paren(l) + ops[Roll(4)] + Maybe_paren(r);
      }
    }
  }
  std::string Digital(int depth) {
    // Same scheme as for analog expressions: at depth 0 only an object, a constant or a digital
    // input can come out.
    const int pick = depth <= 0 ? Roll(3) : Roll(6);
    switch (pick) {
      case 0: return "@" + std::to_string(10 + Roll(2));
      case 1: return Roll(2) ? "_1" : "_0";
      // Gives inputs 3 to 16. Codes 1 and 2 are left out because they are the constants _0 and _1
      // and would be written that way.
      case 2: return "\xC2\xA4" + std::to_string(3 + Roll(14));
      case 3: return "not(" + Digital(depth - 1) + ")";
      default: {
        static const char* ops[] = {" and ", " or ", " xor "};
        return Maybe_paren(Digital(depth - 1)) + ops[Roll(3)] + Maybe_paren(Digital(depth - 1));
      }
    }
  }
  // Returns 0 to n - 1; n must be positive.
  int Roll(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

 private:
  // Leaving the brackets off may regroup the expression: "@1+@2" times "@3" becomes "@1+@2*@3".
  // That does no harm, because the tests take the meaning from the parsed text and not from the
  // generator's tree.
  std::string Maybe_paren(const std::string& s) { return Roll(2) ? "(" + s + ")" : s; }
  static std::string Two_digits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::mt19937 rng_;
};

// The gateway's accumulator machine, from the item table alone.
float Run_items(const std::vector<finalFormulaItem>& items, const std::map<uint16_t, float>& objects,
                const std::map<int, float>& digital_inputs) {
  // The accumulator: loads, squares and negations replace it, binary operations combine it with
  // the item's operand, and its final value is the formula's result.
  float v = 0;
  float reg[Aux_register_count] = {};
  for (const finalFormulaItem& it : items) {
    float x = 0;
    switch (it.kind) {
      case Item_object: x = objects.at(static_cast<uint16_t>(it.operand)); break;
      // The item holds the constant as the bit pattern of a float, so the bytes are copied rather
      // than converted as a number.
      case Item_constant: std::memcpy(&x, &it.constant, sizeof x); break;
      case Item_register:
        // As an operand, register 1 is constant 0 and register 2 is constant 1; higher numbers are
        // digital inputs, and one missing from the map counts as 0.
        x = it.operand == 1 ? 0.0f : it.operand == 2 ? 1.0f : digital_inputs.count(it.operand) ? digital_inputs.at(it.operand) : 0;
        break;
      case Item_register_read: x = reg[it.operand]; break;
    }
    // Digital operations see any value other than 0 as true and yield exactly 0 or 1.
    const bool a = v != 0, b = x != 0;
    switch (it.opcode) {
      case Gw_load: v = x; break;
      case Gw_store:
      // For a store the operand is the destination, one of the auxiliary registers. The x worked
      // out above from the same number is a digital input's value and is not used here.
      case Gw_store_digital: reg[it.operand] = v; break;
      case Gw_add: v = v + x; break;
      case Gw_sub: v = v - x; break;
      case Gw_mul: v = v * x; break;
      case Gw_div: v = v / x; break;
      // Squares the item's operand, not the accumulator, which is why sqr(@1) compiles to a single
      // item.
      case Gw_sqr: v = x * x; break;
      case Gw_load_digital: v = b; break;
      case Gw_and: v = a && b; break;
      case Gw_or: v = a || b; break;
      case Gw_xor: v = a != b; break;
      case Gw_not: v = !b; break;
      default: ADD_FAILURE() << "opcode " << it.opcode;
    }
  }
  return v;
}

// The reference result, computed straight from the parsed elements with a value stack and
// independently of the compiler. The list must be well formed: the stack is read without a check
// for being empty.
float Evaluate_elements(const Rpn_element* e, int n, const std::map<uint16_t, float>& objects,
                        const std::map<int, float>& digital_inputs) {
  std::vector<float> st;
  for (int i = 0; i < n; ++i) {
    switch (e[i].kind) {
      case Element_object: st.push_back(objects.at(static_cast<uint16_t>(e[i].code))); break;
      case Element_integer: st.push_back(static_cast<float>(e[i].code)); break;
      case Element_real: st.push_back(e[i].number); break;
      case Element_digital:
        st.push_back(e[i].code == 1 ? 0.0f : e[i].code == 2 ? 1.0f : digital_inputs.count(e[i].code) ? digital_inputs.at(e[i].code) : 0);
        break;
      case Element_operator: {
        if (Is_prefix_operator(e[i].code)) {
          const float x = st.back();
          // Any prefix operator other than "not" is taken as a square, which holds because the
          // generator writes no other functions.
          st.back() = e[i].code == Op_not ? !(x != 0) : x * x;
          break;
        }
        // The right operand was pushed last, so it comes off first; the result then overwrites the
        // left one. With 5 and 3 on the stack, a subtraction gives 5 - 3 = 2.
        const float r = st.back();
        st.pop_back();
        const float l = st.back();
        const bool a = l != 0, b = r != 0;
        switch (e[i].code) {
          case Op_add: st.back() = l + r; break;
          case Op_sub: st.back() = l - r; break;
          case Op_mul: st.back() = l * r; break;
          case Op_div: st.back() = l / r; break;
          case Op_and: st.back() = a && b; break;
          case Op_or: st.back() = a || b; break;
          case Op_xor: st.back() = a != b; break;
        }
        break;
      }
    }
  }
  return st.back();
}

TEST_F(KV8_formulas, RandomFormulasReadBackStablyThroughTextAndThroughItems) {
  Formula_generator gen(20261219);
  for (int round = 0; round < 400; ++round) {
    // Every third round is digital, the others analog, as the two kinds are generated separately
    // and never mixed.
    const std::string t0 = round % 3 == 0 ? gen.Digital(3) : gen.Analog(3);
    const int n0 = parser.Formula_to_rpn(t0, el);
    ASSERT_GT(n0, 0) << t0 << ": " << parser.Parse_error_text();
    const std::string t1 = parser.Rpn_to_text(el, n0);
    Rpn_element e1[Max_rpn_elements];
    const int n1 = parser.Formula_to_rpn(t1, e1);
    ASSERT_GT(n1, 0) << t1;
    EXPECT_EQ(Rpn(e1, n1), Rpn(el, n0)) << t0 << " -> " << t1;
    EXPECT_EQ(parser.Rpn_to_text(e1, n1), t1) << t0;

    const Compile_result c1 = compiler.Compile_formula(t0);
    if (c1.error_flag) {
      // The one refusal allowed for a generated formula is running out of registers; any other
      // message is a failure.
      EXPECT_EQ(c1.message, "Formula too complicated!") << t0;
      continue;
    }
    // Copied before the second compilation, which replaces the compiler's own list. Compiling the
    // normalised text must then give the same items.
    const std::vector<finalFormulaItem> items1 = compiler.Items();
    // The gateway computes what the formula's own text says.
    EXPECT_EQ(c1.message, t1) << t0;
    const Compile_result c2 = compiler.Compile_formula(c1.message);
    ASSERT_EQ(c2.error_flag, 0) << c1.message;
    EXPECT_EQ(c2.message, c1.message);
    EXPECT_EQ(compiler.Items(), items1) << t0;
  }
}

TEST_F(KV8_formulas, TheOptimisedItemsComputeWhatTheFormulaSays) {
  Formula_generator gen(7);
  // Operand values come from a generator of their own, so changing the number of trials does not
  // change which formulas are tested.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-50, 50);
  for (int round = 0; round < 300; ++round) {
    const std::string t = round % 3 == 0 ? gen.Digital(3) : gen.Analog(3);
    const Compile_result c = compiler.Compile_formula(t);
    if (c.error_flag) continue;  // too deep for eight registers
    const int n = parser.Formula_to_rpn(t, el);
    for (int trial = 0; trial < 5; ++trial) {
      std::map<uint16_t, float> objs;
      // Keyed by image index, the number that both the elements and the compiled items carry.
      // Digital objects get 0 or 1, analog ones a value between -50 and 50.
      for (const auto& o : objects.objs) objs[o.index] = o.digital ? static_cast<float>(rng() % 2) : value(rng);
      std::map<int, float> inputs;
      // Covers exactly the inputs the formula generator can name, 3 to 16.
      for (int d = 3; d <= 16; ++d) inputs[d] = static_cast<float>(rng() % 2);
      const float want = Evaluate_elements(el, n, objs, inputs);
      const float got = Run_items(compiler.Items(), objs, inputs);
      // Generated divisors can be 0, and 0/0 gives NaN, which is not equal even to itself and
      // needs its own check. Infinities do compare equal, and other results must match exactly,
      // without a tolerance.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << t;
      else
        EXPECT_EQ(got, want) << t;
    }
  }
}

}  // namespace
